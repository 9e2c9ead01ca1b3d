#include "market/park.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nicehash/park_plan.hpp"

namespace zorv {
namespace {

constexpr int64_t kDay0 = 1'700'006'400;  // a UTC midnight

FillValues step_curve() {
  const FillValues zeros{};
  return fit_monotone_buckets(zeros, zeros);
}

ParkContext test_ctx(double floor = 0.4) {
  ParkContext ctx;
  ctx.market_floor = floor;
  ctx.min_margin_pct = 1.0;
  ctx.order_limit_ehs = 0.001;
  ctx.max_limit_ehs = 0.005;
  ctx.shift_time = 0;
  ctx.curve = step_curve();
  return ctx;
}

// Samples every gap seconds covering the hours, all at one clearing price.
MarketHistory flat_history(double hours, double price, int64_t gap = 30, int64_t start = kDay0) {
  MarketHistory h;
  const auto n = static_cast<int64_t>(std::llround(hours * 3600.0 / static_cast<double>(gap)));
  for (int64_t i = 0; i <= n; ++i) h.samples.push_back(MarketSample{start + i * gap, price});
  return h;
}

TEST(ParkStatsTest, CoveredHoursCountsGapsUpTo300Seconds) {
  struct Case {
    std::vector<int64_t> times;
    double hours;
  };
  const std::vector<Case> cases = {
      {{}, 0.0},
      {{kDay0}, 0.0},
      {{kDay0, kDay0 + 30}, 30.0 / 3600},
      {{kDay0, kDay0 + 1000, kDay0 + 1030}, 330.0 / 3600},  // the long gap adds 300 s
      {{kDay0 + 60, kDay0}, 0.0},                           // out of order adds nothing
  };
  for (const auto& c : cases) {
    MarketHistory h;
    for (int64_t t : c.times) h.samples.push_back(MarketSample{t, 0.45});
    EXPECT_DOUBLE_EQ(covered_hours(h), c.hours) << c.times.size();
  }
}

TEST(ParkStatsTest, BothSearchesNeedTwentyFourHours) {
  const ParkContext ctx = test_ctx();
  const TunedParams tuned;
  ParkParams p;
  p.budget_btc = 1;
  p.horizon_h = 24;
  p.revenue_now = p.revenue_after = 0.5;
  p.price_now = p.price_after = 0.46;
  p.hours_to_retarget = std::numeric_limits<double>::infinity();

  const MarketHistory short_history = flat_history(23.9, 0.45);
  EXPECT_NEAR(covered_hours(short_history), 23.9, 1e-9);
  EXPECT_FALSE(best_park_price(short_history, 0.5, 0.46, true, 0, tuned, ctx));
  EXPECT_FALSE(choose_park_price(short_history, p, tuned, ctx));

  const MarketHistory day = flat_history(24.0, 0.45);
  EXPECT_TRUE(best_park_price(day, 0.5, 0.46, true, 0, tuned, ctx));
  EXPECT_TRUE(choose_park_price(day, p, tuned, ctx));

  // Long gaps add only 300 s each: 280 samples an hour apart cover 23.25 hours.
  const MarketHistory sparse = flat_history(279.0, 0.45, 3600);
  EXPECT_DOUBLE_EQ(covered_hours(sparse), 279.0 * 300 / 3600);
  EXPECT_FALSE(best_park_price(sparse, 0.5, 0.46, true, 0, tuned, ctx));
}

TEST(ParkStatsTest, SampleBeforeTheShiftWeighsAQuarter) {
  MarketHistory h;
  h.samples = {{kDay0, 0.45}, {kDay0 + 60, 0.45}, {kDay0 + 120, 0.45}, {kDay0 + 180, 0.45}};
  const auto plain = sample_weights(h, 0);
  EXPECT_EQ(plain, (std::vector<double>{60, 60, 60, 0}));
  const auto shifted = sample_weights(h, kDay0 + 100);
  EXPECT_EQ(shifted, (std::vector<double>{15, 15, 60, 0}));

  // The pre-shift samples clear high, the later one low: the share leans to the later one.
  h.samples[0].price = h.samples[1].price = 0.47;
  ParkContext ctx = test_ctx();
  EXPECT_NEAR(fill_share_at_price(h, 0.46, ctx), 60.0 / 180, 1e-12);
  ctx.shift_time = kDay0 + 100;
  EXPECT_NEAR(fill_share_at_price(h, 0.46, ctx), 60.0 / 90, 1e-12);
}

TEST(ParkStatsTest, SamplesWithoutPriceAddWeightButNoFill) {
  MarketHistory h;
  h.samples = {{kDay0, 0.45}, {kDay0 + 30, std::nullopt}, {kDay0 + 60, 0.45}};
  EXPECT_DOUBLE_EQ(fill_share_at_price(h, 0.46, test_ctx()), 0.5);
  MarketHistory single;
  single.samples = {{kDay0, 0.45}};
  EXPECT_DOUBLE_EQ(fill_share_at_price(single, 0.46, test_ctx()), 0.0);
}

TEST(ParkStatsTest, FillProbabilityTable) {
  struct Case {
    bool exact;
    double bid;
    double clearing;
    double expected;
  };
  const std::vector<Case> cases = {
      {true, 0.45, 0.45, 1.0},     {true, 0.4499, 0.45, 0.0},  {true, 0.46, 0.45, 1.0},
      {false, 0.44975, 0.45, 0.5}, {false, 0.4495, 0.45, 0.0}, {false, 0.449, 0.45, 0.0},
      {false, 0.45, 0.45, 1.0},    {false, 0.46, 0.45, 1.0},   {false, 0.440, 0.45, 0.0},
  };
  const FillValues curve = step_curve();
  for (const auto& c : cases) {
    MarketHistory h;
    h.exact_fill = c.exact;
    EXPECT_NEAR(fill_probability(h, c.bid, c.clearing, curve), c.expected, 1e-9)
        << c.exact << " " << c.bid;
  }
}

TEST(ParkStatsTest, FillWeightedSumsPerGroup) {
  const std::vector<std::vector<std::pair<double, double>>> groups = {
      {{0.45, 10}, {0.47, 5}}, {}, {{0.44, 2}}};
  EXPECT_EQ(fill_weighted_sums(0.45, groups, false, step_curve()), (std::vector<double>{10, 0, 2}));
}

TEST(ParkStatsTest, MarginSpeedTable) {
  struct Case {
    double revenue;
    double price;
    double share;
    double sigma;
    std::optional<double> cap;
    double expected;
  };
  const std::vector<Case> cases = {
      {0.5, 0.45, 1, 0.05, std::nullopt, 0.001},  // no cap: the smallest speed
      {0.0, 0.45, 1, 0.05, 0.04, 0.001},          // no revenue
      {0.5, 0.0, 1, 0.05, 0.04, 0.001},           // no price
      {0.5, 0.45, 1, 0.05, 0.04, 0.0037},         // margin 6.87 % of a 10 % band
      {0.9, 0.45, 1, 0.05, 0.04, 0.005},          // full share, the largest speed
      {0.9, 0.45, 1, 0.05, 0.012, 0.003},         // a quarter of the cap
      {0.9, 0.45, 1, 0.05, 0.002, 0.001},         // cap below the smallest speed
      {0.46, 0.45, 1, 0.05, 0.04, 0.001},         // margin below the minimum
      {0.5, 0.45, 0.01, 0.05, 0.04, 0.001},       // delivery share floored at 0.05
  };
  const ParkContext ctx = test_ctx();
  for (const auto& c : cases)
    EXPECT_NEAR(margin_speed(c.revenue, c.price, c.share, c.sigma, c.cap, ctx), c.expected, 1e-12)
        << c.revenue << " " << c.price << " " << c.cap.value_or(-1);
}

TEST(ParkStatsTest, CandidatesFromTheTopDown) {
  const auto all = park_candidates(1.2345, 0.0);
  ASSERT_EQ(all.size(), 61u);
  EXPECT_DOUBLE_EQ(all.front(), 1.2345);
  EXPECT_DOUBLE_EQ(all[1], 1.2340);
  EXPECT_DOUBLE_EQ(all.back(), 1.2045);

  EXPECT_EQ(park_candidates(0.4100, 0.4).size(), 21u);  // stops at the floor
  EXPECT_TRUE(park_candidates(0.45, 0.5).empty());      // floor above the top
  EXPECT_EQ(floor_to_4_decimals(0.4696), 0.4696);
  EXPECT_EQ(floor_to_4_decimals(0.46968006857778627), 0.4696);
  EXPECT_EQ(floor_to_4_decimals(1.2345), 1.2345);
}

TEST(ParkSearchTest, FloorAboveTopGivesNone) {
  const MarketHistory day = flat_history(30, 0.45);
  ParkParams p;
  p.budget_btc = 1;
  p.horizon_h = 24;
  p.revenue_now = p.revenue_after = 0.5;
  p.price_now = p.price_after = 0.46;
  p.hours_to_retarget = std::numeric_limits<double>::infinity();
  const ParkContext ctx = test_ctx(0.47);
  EXPECT_FALSE(best_park_price(day, 0.5, 0.46, false, 0, TunedParams{}, ctx));
  EXPECT_FALSE(choose_park_price(day, p, TunedParams{}, ctx));
}

TEST(ParkSearchTest, BestPriceIsTheCheapestThatStillFills) {
  const MarketHistory day = flat_history(30, 0.45);
  const auto best = best_park_price(day, 0.5, 0.461, false, 0, TunedParams{}, test_ctx());
  ASSERT_TRUE(best);
  EXPECT_DOUBLE_EQ(best->price, 0.45);
  EXPECT_NEAR(best->fill_share, 1.0, 1e-9);
  EXPECT_NEAR(best->profit_per_unit, (0.5 - 1.03 * 0.45) * 1e5, 1e-6);
  EXPECT_NEAR(best->covered_hours, 30, 1e-9);
  EXPECT_FALSE(best->hour_model);
}

TEST(ParkSearchTest, HourModelOnlyWithFortyEightHours) {
  struct Case {
    double hours;
    bool asked;
    bool by_hour;
    bool used;
  };
  const std::vector<Case> cases = {
      {47.9, true, true, false}, {48.0, true, true, true}, {60, false, true, false},
      {60, true, false, false},  {30, true, true, false},
  };
  for (const auto& c : cases) {
    TunedParams tuned;
    tuned.by_hour = c.by_hour;
    const auto best =
        best_park_price(flat_history(c.hours, 0.45), 0.5, 0.46, c.asked, 5, tuned, test_ctx());
    ASSERT_TRUE(best) << c.hours;
    EXPECT_EQ(best->hour_model, c.used) << c.hours << " " << c.asked << " " << c.by_hour;
  }
}

TEST(ParkSearchTest, HourModelPoolsTheSpanHours) {
  // Clearing at 0.46 in hours 5..7 UTC, at 0.45 otherwise, over three days.
  MarketHistory h;
  for (int64_t t = kDay0; t <= kDay0 + 3 * 86400; t += 60) {
    const int64_t hour = (t % 86400) / 3600;
    h.samples.push_back(MarketSample{t, (hour >= 5 && hour < 8) ? 0.46 : 0.45});
  }
  TunedParams tuned;  // span 3, prior 10800 s
  const ParkContext ctx = test_ctx();
  const double overall = fill_share_at_price(h, 0.45, ctx);
  const auto at_five = best_park_price(h, 0.5, 0.45, true, 5, tuned, ctx);
  ASSERT_TRUE(at_five);
  ASSERT_TRUE(at_five->hour_model);
  // In hours 5..7 a bid at 0.45 never fills; the prior pulls toward the day's share.
  double span_weight = 0;
  const auto weights = sample_weights(h, 0);
  for (size_t i = 0; i < weights.size(); ++i) {
    const int64_t hour = (h.samples[i].at % 86400) / 3600;
    if (hour >= 5 && hour < 8) span_weight += weights[i];
  }
  EXPECT_NEAR(at_five->fill_share, overall * 10800 / (span_weight + 10800), 1e-9);
  const auto at_ten = best_park_price(h, 0.5, 0.45, true, 10, tuned, ctx);
  ASSERT_TRUE(at_ten);
  EXPECT_GT(at_ten->fill_share, overall);
}

TEST(ParkSearchTest, LowerPriceMustEarnMoreThanACent) {
  // Half the time the market clears at 0.4600, half at 0.4590.
  MarketHistory h;
  for (int64_t i = 0; i <= 2 * 30 * 120; ++i)
    h.samples.push_back(MarketSample{kDay0 + i * 30, (i % 2) ? 0.4590 : 0.4600});
  const ParkContext ctx = test_ctx();
  const double s = fill_share_at_price(h, 0.4590, ctx);
  ASSERT_NEAR(fill_share_at_price(h, 0.4600, ctx), 1.0, 1e-9);
  // The revenue at which both prices earn the same per unit.
  const double even = 1.03 * (0.4600 - s * 0.4590) / (1 - s);
  struct Case {
    double lower_earns_more;  // profit per unit
    double expected;
  };
  for (const Case c : {Case{0.005, 0.4600}, Case{0.02, 0.4590}}) {
    const double revenue = even - c.lower_earns_more / (1e5 * (1 - s));
    const auto best = best_park_price(h, revenue, 0.4600, false, 0, TunedParams{}, ctx);
    ASSERT_TRUE(best);
    EXPECT_DOUBLE_EQ(best->price, c.expected) << c.lower_earns_more;
  }
}

ParkParams plan_params(double budget, double horizon) {
  ParkParams p;
  p.budget_btc = budget;
  p.horizon_h = horizon;
  p.hour_now = 0;
  p.revenue_now = p.revenue_after = 1.03 * 0.45 * 1.1;  // pays up to a cost weight of 0.1
  p.hours_to_retarget = std::numeric_limits<double>::infinity();
  p.price_now = p.price_after = 0.46;
  p.delivery_share = 1.0;
  p.sigma = 0.01;
  return p;
}

TEST(ParkSearchTest, ChoiceWithAmpleBudgetHasNoCostWeight) {
  const MarketHistory day = flat_history(30, 0.45);
  const auto choice = choose_park_price(day, plan_params(1.0, 24), TunedParams{}, test_ctx());
  ASSERT_TRUE(choice);
  EXPECT_DOUBLE_EQ(choice->price, 0.45);
  EXPECT_EQ(choice->cost_weight, 0.0);
  EXPECT_NEAR(choice->planned_spend, 24 * 1.03 * 0.45 * 0.001 / 24, 1e-12);
  const double margin = 1.03 * 0.45 * 1.1 - 1.03 * 0.45;
  EXPECT_NEAR(choice->planned_profit, 24 * 0.001 * margin / 24 * 1e8, 1e-6);
  EXPECT_NEAR(choice->fill_share_now, 1.0, 1e-9);
  EXPECT_NEAR(choice->profit_rate_now, margin * 1e5, 1e-6);
}

TEST(ParkSearchTest, TinyBudgetTakesTheLowEndOfTheBisection) {
  const MarketHistory day = flat_history(30, 0.45);
  const auto choice = choose_park_price(day, plan_params(1e-9, 24), TunedParams{}, test_ctx());
  ASSERT_TRUE(choice);
  // At 0.25 nothing pays, so the plan at the low end (just under 0.1) is taken.
  EXPECT_GT(choice->cost_weight, 0.09);
  EXPECT_LT(choice->cost_weight, 0.1);
  EXPECT_DOUBLE_EQ(choice->planned_spend, 1e-9);
  EXPECT_DOUBLE_EQ(choice->price, 0.45);
}

TEST(ParkSearchTest, HorizonTable) {
  const MarketHistory day = flat_history(30, 0.45);
  struct Case {
    double horizon;
    double budget;
    std::optional<double> hours_planned;
  };
  const std::vector<Case> cases = {
      {500, 10, 240},          {240, 10, 240},        {24.7, 10, 24},         {1, 10, 1},
      {0.5, 10, std::nullopt}, {24, 0, std::nullopt}, {24, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto choice =
        choose_park_price(day, plan_params(c.budget, c.horizon), TunedParams{}, test_ctx());
    ASSERT_EQ(choice.has_value(), c.hours_planned.has_value()) << c.horizon;
    if (choice) {
      EXPECT_NEAR(choice->planned_spend, *c.hours_planned * 1.03 * 0.45 * 0.001 / 24, 1e-12)
          << c.horizon;
    }
  }
}

TEST(ParkSearchTest, NothingPaysInTheFirstHourGivesNone) {
  const MarketHistory day = flat_history(30, 0.45);
  ParkParams p = plan_params(1.0, 24);
  p.revenue_now = p.revenue_after = 0.40;
  EXPECT_FALSE(choose_park_price(day, p, TunedParams{}, test_ctx()));
}

TEST(ParkSearchTest, AfterTheRetargetThePlanUsesTheLaterCap) {
  const MarketHistory day = flat_history(30, 0.45);
  ParkParams p = plan_params(1.0, 10);
  p.hours_to_retarget = 4;
  p.price_after = 0.44;  // nothing fills below 0.45: hours 4..9 buy nothing
  const auto choice = choose_park_price(day, p, TunedParams{}, test_ctx());
  ASSERT_TRUE(choice);
  EXPECT_NEAR(choice->planned_spend, 4 * 1.03 * 0.45 * 0.001 / 24, 1e-12);
}

}  // namespace
}  // namespace zorv
