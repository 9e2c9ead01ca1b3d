// The Braiins and MiningRigRentals blocks' small rules.
#include "venues/venue_comparison.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

// Builds a market whose history and park are both filled, so a test can knock out one of them and
// leave the other intact.
BraiinsMarket braiins_with_day(double sats_day_ph) {
  BraiinsMarket b;
  // The inclusive bound matters: 289 samples run from 0 to 86400 seconds, a full 24 hours, whereas
  // stopping before the bound would end at 86100.
  for (int64_t t = 0; t <= 24 * 3600; t += 300) b.history.samples.push_back({t, 0.4});
  b.park = BraiinsPark{0.39, 0.5, std::nullopt, sats_day_ph};
  return b;
}

TEST(VenueRecords, AlgorithmLabels) {
  EXPECT_EQ(mrr_algo_label("sha256"), "SHA-256");
  EXPECT_EQ(mrr_algo_label("sha256ab"), "Asicboost");
  // Matching is case-sensitive, and an unmatched name falls back to "other".
  EXPECT_EQ(mrr_algo_label("SHA256"), "other");
}

TEST(VenueRecords, ParkedPriceComparison) {
  struct Case {
    bool park;
    double nh;
    double hours;
    double braiins;
    std::optional<std::string> expected;
  };
  // Rows fill Case by position. The 23.9 row repeats the first row's prices, so only the shorter
  // hours can silence it.
  const std::vector<Case> cases = {
      {true, 200, 24, 300,
       "Braiins has paid more at your parked price (+300 vs +200 sats/day per PH/s): new deposits "
       "would earn more there"},
      {true, 300, 24, 200,
       "NiceHash pays more at your parked price (+300 vs +200 sats/day per PH/s): keep funding "
       "NiceHash"},
      {true, 200, 24, 240, std::nullopt},   // not 1.2 times
      {true, 100, 24, 140, std::nullopt},   // 1.4 times but only 40 apart
      {false, 200, 24, 300, std::nullopt},  // no NiceHash park
      {true, 200, 23.9, 300, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parked_price_comparison(c.park, c.nh, c.hours, braiins_with_day(c.braiins)),
              c.expected)
        << c.nh << " vs " << c.braiins;
  // Prices of 200 and 300 produced a message above, so an empty result here comes from the
  // history.
  BraiinsMarket young = braiins_with_day(300);
  // Keeps times 0 to 2700, just 45 minutes.
  young.history.samples.resize(10);
  EXPECT_EQ(parked_price_comparison(true, 200, 24, young), std::nullopt);
  BraiinsMarket no_park = braiins_with_day(300);
  no_park.park.reset();
  EXPECT_EQ(parked_price_comparison(true, 200, 24, no_park), std::nullopt);
}

}  // namespace
}  // namespace zorv
