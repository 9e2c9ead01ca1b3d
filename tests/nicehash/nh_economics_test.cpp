#include "nicehash/nh_economics.hpp"

#include <gtest/gtest.h>

#include "nicehash/own_orders.hpp"

namespace zorv {
namespace {

// The factor is the same double as the fee written out, so no figure moves by a last bit.
TEST(NhEconomics, FeeFactorIsThreePercentExactly) {
  EXPECT_EQ(kNhFeePercent, 3);
  EXPECT_EQ(kNhFeeFactor, 1.03);
  EXPECT_EQ(nh_with_fee(0.45), 0.45 * 1.03);
}

// At the break-even bid a delivered unit costs exactly what it earns, on both sides of the share
// floor; the profitable bid is the break-even less the margin.
TEST(NhEconomics, BreakEvenAtTheFeeAndTheShareFloor) {
  struct Case {
    const char* name;
    double income;
    double share;
    double breakeven;
  };
  const Case cases[] = {
      {"full delivery", 0.5, 1.0, 0.5 / 1.03},
      {"half delivered", 0.5, 0.5, 0.25 / 1.03},
      {"at the floor", 0.5, 0.05, 0.025 / 1.03},
      {"below the floor counts the floor", 0.5, 0.01, 0.025 / 1.03},
      {"nothing delivered counts the floor", 0.5, 0.0, 0.025 / 1.03},
  };
  for (const Case& c : cases) {
    const double bid = nh_breakeven_bid(c.income, c.share);
    EXPECT_NEAR(bid, c.breakeven, 1e-15) << c.name;
    const double cost = nh_delivered_cost(bid, c.share);
    EXPECT_NEAR(cost, c.income, 1e-15) << c.name;
    EXPECT_NEAR(nh_margin_pct(c.income, cost), 0.0, 1e-12) << c.name;
    EXPECT_NEAR(nh_profitable_bid(c.income, c.share, 0.0), bid, 1e-15) << c.name;
    EXPECT_NEAR(nh_profitable_bid(c.income, c.share, 10.0), bid / 1.1, 1e-15) << c.name;
  }
}

TEST(NhEconomics, NetIncomeAgainstTheCostOfABid) {
  struct Case {
    double income;
    double bid;
    double share;
    double margin_pct;
  };
  const Case cases[] = {
      {0.515, 0.5, 1.0, 0.0},
      {0.618, 0.5, 1.0, 20.0},
      {0.515, 0.25, 0.5, 0.0},
      {0.412, 0.5, 1.0, -20.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(nh_margin_pct(c.income, nh_delivered_cost(c.bid, c.share)), c.margin_pct, 1e-9)
        << c.income << " at " << c.bid << " with " << c.share;
}

TEST(NhEconomics, HoursLeftAtTheSpendWithTheFee) {
  NhOwnOrder order;
  order.price = 0.5;
  order.accepted_speed = 0.001;
  order.available_amount = 0.000515;
  EXPECT_NEAR(nh_spend_per_hour(order), 0.001 * 0.5 * 1.03 / 24, 1e-18);
  ASSERT_TRUE(nh_hours_left(order));
  EXPECT_NEAR(*nh_hours_left(order), 24.0, 1e-9);
  order.accepted_speed = 0;  // parked: spends nothing, so no end in sight
  EXPECT_FALSE(nh_hours_left(order));
}

}  // namespace
}  // namespace zorv
