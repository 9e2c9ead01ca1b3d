// The OctaSpace block's rows from a published OctaSpace record.
#include "present/octa_section.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gpu/octa/octa_pass.hpp"
#include "present/snapshot_blocks.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'800'000'000;

OctaNodeOffer offer(std::string node, std::optional<double> margin, uint32_t gpus = 1) {
  OctaNodeOffer o;
  o.node = std::move(node);
  o.margin = margin;
  o.model = "RTX 4090";
  o.models = {GpuModelGroup{"RTX 4090", gpus}};
  o.gpus = gpus;
  o.usd_hour = 1.25;
  o.min_rent_minutes = 30;
  return o;
}

GpuVenueState published() {
  GpuVenueState s;
  OctaState& o = s.octa_state;
  for (int i = 0; i < 12; ++i) o.offers.push_back(offer("m-" + std::to_string(i), 0.1 * (i % 3)));
  for (int i = 0; i < 3; ++i) o.offers.push_back(offer("x-" + std::to_string(i), std::nullopt));
  o.offers_at = kNow - 7;
  OctaSession held;
  held.id = "s-1";
  held.node = "m-2";
  held.model = "RTX 4090";
  held.models = {GpuModelGroup{"RTX 4090", 2}};
  held.gpus = 2;
  held.status = "ready";
  held.ready_since = kNow - 119;
  held.real_margin = 0.25;
  o.sessions = {held};
  mirror_octa_market(s);
  return s;
}

TEST(OctaSection, OffersBestAndMachines) {
  const GpuVenueState s = published();
  const RentalSection r = octa_rental_section(s, kNow);
  EXPECT_EQ(r.free_total, 15);
  ASSERT_EQ(r.offers.size(), 8u);
  // Highest margin first, equal margins in list order; the held node is not rentable.
  EXPECT_EQ(r.offers[0]["machine"], "m-2");
  EXPECT_EQ(r.offers[0]["rentable"], false);
  EXPECT_EQ(r.offers[1]["machine"], "m-5");
  EXPECT_EQ(r.offers[1]["rentable"], true);
  EXPECT_EQ(r.offers[1]["min_rent_min"], 30.0);
  EXPECT_NEAR(r.offers[1]["margin_pct"].get<double>(), 20.0, 1e-9);
  // Of equal margins the later one is the best.
  EXPECT_EQ(r.best["machine"], "m-11");
  EXPECT_EQ(r.best["model"], "RTX 4090");
  EXPECT_EQ(r.read_age, 7);
  ASSERT_EQ(r.machines.size(), 1u);
  const Json& m = r.machines[0];
  EXPECT_EQ(m["model"], "RTX 4090");  // one group of two cards: the name alone
  EXPECT_EQ(m["minutes"], 1);
  EXPECT_EQ(m["hashrate"], nullptr);
  EXPECT_NEAR(m["pay_margin_pct"].get<double>(), 25.0, 1e-9);
}

TEST(OctaSection, NoOffersAndTheDayFigures) {
  GpuVenueState s;
  OctaState& o = s.octa_state;
  o.books = VenueDayBooks{kNow / 86'400 - 1, 5, 1.5, 0, 0};
  o.balance_day = kNow / 86'400;
  o.balance_day_total = 12;
  o.balance_latest = 10;
  const RentalSection r = octa_rental_section(s, kNow);
  EXPECT_TRUE(r.offers.empty());
  EXPECT_TRUE(r.best.is_null());
  EXPECT_EQ(r.free_total, 0);
  EXPECT_EQ(r.read_age, std::nullopt);
  EXPECT_EQ(r.cost_usd, 2.0);
  EXPECT_EQ(r.credit_usd, 1.5);
  // A full timed list shows its 8 newest, newest first.
  for (int i = 0; i < 25; ++i) octa_note_event(o, kNow + i, "e" + std::to_string(i), false);
  const Json events = octa_rental_section(s, kNow).events;
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0]["msg"], "e24");
}

}  // namespace
}  // namespace zorv
