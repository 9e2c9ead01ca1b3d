#include <gtest/gtest.h>

#include "gpu/clore/clore_venue.hpp"
#include "support/env_guard.hpp"

namespace zorv {
namespace {

TEST(ForkGate, ReadyOnlyMarksCloreOffers) {
  std::vector<CloreOffer> offers(3);
  offers[0].model = "RTX 4090";
  offers[0].ok = true;
  offers[0].verdict = "profitable";
  offers[1].model = "RTX 5090";
  offers[1].ok = true;
  offers[1].verdict = "profitable";
  offers[2].model = "RTX 3080";
  offers[2].verdict = "too expensive";
  std::vector<CloreOffer> untouched = offers;
  mark_fork_skipped_offers(untouched, "PRL", false);
  EXPECT_TRUE(untouched[0].ok);
  mark_fork_skipped_offers(offers, "PRL", true);
  EXPECT_FALSE(offers[0].ok);
  EXPECT_TRUE(offers[0].verdict.starts_with("skipped: RTX 4090 stops mining Pearl"));
  EXPECT_TRUE(offers[1].ok);
  EXPECT_EQ(offers[1].verdict, "profitable");
  EXPECT_TRUE(offers[2].verdict.starts_with("skipped: RTX 3080"));
}

}  // namespace
}  // namespace zorv
