#include "venues/braiins/braiins_decide.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv {
namespace {

const std::string kDisarmed =
    "AUTO disarmed: the Braiins market no longer earns ZORV's margin, or its data is stale";

BraiinsBid bid_at(double price, std::string state = "BID_STATUS_ACTIVE") {
  return BraiinsBid{"b1", price, 100000, 50000, std::move(state), 1};
}

// Money checks pass, AUTO armed, nothing raised or cut lately.
BidDecisionInput ready() {
  BidDecisionInput in;
  in.bid_price = 0.5;
  in.max_profitable_price = 0.6;
  in.available_sat = 1'000'000;
  in.budget_sat = 50'000;
  in.daily_cap_sat = 100'000;
  in.secs_since_cut = 100'000;
  in.price_ceiling = 0.55;
  in.can_act = true;
  in.armed = true;
  in.rules.read_at = 1;
  in.rules.status = "SPOT_INSTRUMENT_STATUS_ACTIVE";
  return in;
}

std::string describe(const BidAction& a) {
  if (const auto* w = std::get_if<BidWait>(&a)) return "Wait(" + w->reason + ")";
  if (const auto* c = std::get_if<BidCreate>(&a))
    return "Create(" + std::to_string(c->price) + ", " + std::to_string(c->amount_sat) + ")";
  if (const auto* p = std::get_if<BidChangePrice>(&a))
    return "ChangePrice(" + std::to_string(p->price) + ")";
  return "Cancel(" + std::get<BidCancel>(a).reason + ")";
}

TEST(BraiinsDecide, TheRulesInTheirOrder) {
  struct Case {
    const char* name;
    void (*set)(BidDecisionInput&);
    BidAction want;
  };
  const Case cases[] = {
      {"kill with an active bid",
       [](BidDecisionInput& in) {
         in.kill_tripped = true;
         in.current_bid = bid_at(0.5);
       },
       BidCancel{"kill switch tripped"}},
      {"kill with a cancelling bid",
       [](BidDecisionInput& in) {
         in.kill_tripped = true;
         in.current_bid = bid_at(0.5, "BID_STATUS_PENDING_CANCEL");
       },
       BidWait{"kill switch tripped"}},
      {"kill without a bid wins over can_act",
       [](BidDecisionInput& in) {
         in.kill_tripped = true;
         in.can_act = false;
       },
       BidWait{"kill switch tripped"}},
      {"watch only leaves the bid",
       [](BidDecisionInput& in) {
         in.can_act = false;
         in.current_bid = bid_at(0.9);
       },
       BidWait{"watch only"}},
      {"disarmed cancels",
       [](BidDecisionInput& in) {
         in.armed = false;
         in.current_bid = bid_at(0.5);
       },
       BidCancel{kDisarmed}},
      {"not yet judged since the start keeps the bid",
       [](BidDecisionInput& in) {
         in.armed = false;
         in.auto_judged = false;
         in.current_bid = bid_at(0.5);
       },
       BidWait{"keeping bid b1 until ZORV has read the Braiins market afresh since its start"}},
      {"not yet judged without a bid places nothing",
       [](BidDecisionInput& in) {
         in.armed = false;
         in.auto_judged = false;
       },
       BidWait{"AUTO waiting: no profitable price on Braiins"}},
      {"a cancelling bid is still the one bid",
       [](BidDecisionInput& in) { in.current_bid = bid_at(0.5, "BID_STATUS_PENDING_CANCEL"); },
       BidWait{"Braiins is still ending bid b1: nothing new until it has ended"}},
      {"disarmed without a bid", [](BidDecisionInput& in) { in.armed = false; },
       BidWait{"AUTO waiting: no profitable price on Braiins"}},
      {"no maximum yet", [](BidDecisionInput& in) { in.max_profitable_price.reset(); },
       BidWait{"still learning the Braiins market"}},
      {"the smallest of three", [](BidDecisionInput&) {}, BidCreate{0.5, 50'000}},
      {"on the grid", [](BidDecisionInput& in) { in.bid_price = 0.4567891234; },
       BidCreate{0.45678, 50'000}},
      {"just under the next step", [](BidDecisionInput& in) { in.bid_price = 0.456789999; },
       BidCreate{0.45678, 50'000}},
      {"float error under the grid", [](BidDecisionInput& in) { in.bid_price = 0.4567799999999; },
       BidCreate{0.45678, 50'000}},
      {"above the maximum, cut lately",
       [](BidDecisionInput& in) {
         in.current_bid = bid_at(0.50);
         in.max_profitable_price = 0.48;
         in.bid_price = 0.47;
         in.secs_since_cut = 599;
       },
       BidCancel{"price 0.50000 is above the profitable maximum 0.48000"}},
      {"above the maximum, cut long ago",
       [](BidDecisionInput& in) {
         in.current_bid = bid_at(0.50);
         in.max_profitable_price = 0.48;
         in.bid_price = 0.47;
         in.secs_since_cut = 600;
       },
       BidChangePrice{0.47}},
      {"above the maximum, its cut refused",
       [](BidDecisionInput& in) {
         in.current_bid = bid_at(0.50);
         in.max_profitable_price = 0.48;
         in.bid_price = 0.47;
         in.secs_since_cut = 5000;
         in.cut_refused = true;
       },
       BidCancel{"price 0.50000 is above the profitable maximum 0.48000"}},
      {"a raise of at most 0.001",
       [](BidDecisionInput& in) {
         in.current_bid = bid_at(0.40);
         in.bid_price = 0.45;
         in.max_profitable_price = 0.5;
         in.raises_last_hour = 3;
       },
       BidChangePrice{0.401}},
      {"raise limit",
       [](BidDecisionInput& in) {
         in.current_bid = bid_at(0.40);
         in.bid_price = 0.45;
         in.max_profitable_price = 0.5;
         in.raises_last_hour = 4;
       },
       BidWait{"raise limit for this hour reached"}},
      {"a cut too soon",
       [](BidDecisionInput& in) {
         in.current_bid = bid_at(0.45);
         in.bid_price = 0.44;
         in.max_profitable_price = 0.5;
         in.secs_since_cut = 300;
       },
       BidWait{"bid at target"}},
      {"a cut",
       [](BidDecisionInput& in) {
         in.current_bid = bid_at(0.45);
         in.bid_price = 0.44;
         in.max_profitable_price = 0.5;
         in.secs_since_cut = 600;
       },
       BidChangePrice{0.44}},
      {"at target", [](BidDecisionInput& in) { in.current_bid = bid_at(0.5); },
       BidWait{"bid at target"}},
      {"budget under the minimum", [](BidDecisionInput& in) { in.budget_sat = 9'999; },
       BidWait{"ZORV_BRAIINS_BUDGET_SAT must be at least 10000 sats"}},
      {"budget at the minimum", [](BidDecisionInput& in) { in.budget_sat = 10'000; },
       BidCreate{0.5, 10'000}},
      {"the market's own minimum",
       [](BidDecisionInput& in) {
         in.budget_sat = 20'000;
         in.rules.min_amount_sat = 25'000;
       },
       BidWait{"ZORV_BRAIINS_BUDGET_SAT must be at least 25000 sats"}},
      {"over the daily cap",
       [](BidDecisionInput& in) {
         in.committed_sat = 90'000;
         in.budget_sat = 20'000;
         in.daily_cap_sat = 100'000;
       },
       BidWait{"daily Braiins spend cap reached"}},
      {"at the daily cap",
       [](BidDecisionInput& in) {
         in.committed_sat = 90'000;
         in.budget_sat = 20'000;
         in.daily_cap_sat = 110'000;
       },
       BidCreate{0.5, 20'000}},
      {"balance one short", [](BidDecisionInput& in) { in.available_sat = 49'999; },
       BidWait{"Braiins balance 49999 sats is below the 50000 sat budget"}},
      {"balance equal", [](BidDecisionInput& in) { in.available_sat = 50'000; },
       BidCreate{0.5, 50'000}},
      {"under one tick", [](BidDecisionInput& in) { in.bid_price = 0.0000099; },
       BidWait{"no profitable price"}},
      {"the market's grid",
       [](BidDecisionInput& in) {
         in.bid_price = 0.4567891234;
         in.rules.tick_sat = 5000;
       },
       BidCreate{0.45675, 50'000}},
      {"the market's cut interval",
       [](BidDecisionInput& in) {
         in.current_bid = bid_at(0.45);
         in.bid_price = 0.44;
         in.max_profitable_price = 0.5;
         in.secs_since_cut = 700;
         in.rules.decrease_secs = 900;
       },
       BidWait{"bid at target"}},
      {"too short for the market's minimum duration",
       [](BidDecisionInput& in) { in.rules.min_duration_secs = 86401; },
       BidWait{"a 50000 sat bid at 0.50000 and 1 PH/s lasts 86400 s, under Braiins' "
               "minimum of 86401 s"}},
      {"as long as the market's minimum duration",
       [](BidDecisionInput& in) { in.rules.min_duration_secs = 86400; }, BidCreate{0.5, 50'000}},
      {"settings never read", [](BidDecisionInput& in) { in.rules = BraiinsSpotRules{}; },
       BidWait{"waiting for Braiins' market settings before a first bid"}},
      {"no raise before the settings read",
       [](BidDecisionInput& in) {
         in.rules = BraiinsSpotRules{};
         in.current_bid = bid_at(0.40);
       },
       BidWait{"no raise until Braiins' market settings read"}},
      {"a cut without the settings",
       [](BidDecisionInput& in) {
         in.rules = BraiinsSpotRules{};
         in.current_bid = bid_at(0.52);
       },
       BidChangePrice{0.5}},
      {"the market's highest price caps the bid",
       [](BidDecisionInput& in) { in.rules.max_price_sat = 40'000'000; }, BidCreate{0.4, 50'000}},
      {"the market's highest price cuts a bid above it",
       [](BidDecisionInput& in) {
         in.rules.max_price_sat = 40'000'000;
         in.current_bid = bid_at(0.5);
       },
       BidChangePrice{0.4}},
      {"a cut stops at the market's lowest price",
       [](BidDecisionInput& in) {
         in.rules.min_price_sat = 46'000'000;
         in.bid_price = 0.44;
         in.current_bid = bid_at(0.47);
       },
       BidChangePrice{0.46}},
      {"a bid above the maximum that cannot be cut into the market's range",
       [](BidDecisionInput& in) {
         in.rules.min_price_sat = 58'000'000;
         in.current_bid = bid_at(0.57);
       },
       BidCancel{"price 0.57000 is above the profitable maximum 0.55000"}},
      // Braiins may refuse it then: the pass sends it again every tick.
      {"a cancel within the grace period goes at once",
       [](BidDecisionInput& in) {
         in.kill_tripped = true;
         in.current_bid = bid_at(0.5);
         in.rules.grace_secs = 60;
       },
       BidCancel{"kill switch tripped"}},
  };
  for (const Case& c : cases) {
    BidDecisionInput in = ready();
    c.set(in);
    EXPECT_EQ(describe(decide_braiins_bid(in)), describe(c.want)) << c.name;
  }
}

TEST(BraiinsDecide, TheDisarmedReasonIsItsOwnLength) { EXPECT_EQ(kDisarmed.size(), 85u); }

TEST(BraiinsDecide, PriceSatRoundsHalfAway) {
  EXPECT_EQ(braiins_price_sat(0.45678), 45'678'000);
  EXPECT_EQ(braiins_price_sat(0.000000005), 1);
  EXPECT_EQ(braiins_price_sat(std::nan("")), 0);
}

}  // namespace
}  // namespace zorv
