#include "market/market_memory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::TempDir;
using test::write_text;

constexpr int64_t kT = 20454LL * 86400;  // 2026-01-01 00:00 UTC
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Shift detector ----

// Warms a detector with 36 samples of one price, 600 s apart, starting at kT.
ShiftDetector warmed(double price, int64_t& now) {
  ShiftDetector d;
  now = kT;
  for (int i = 0; i < 36; ++i, now += 600) EXPECT_FALSE(update_shift_detector(d, now, price));
  return d;
}

TEST(ShiftDetector, TakesAtMostOneSampleEveryTenMinutes) {
  ShiftDetector d;
  for (int k = 0; k < 10; ++k) update_shift_detector(d, kT + k * 599, 0.5);
  EXPECT_EQ(d.samples, 5u);
  EXPECT_EQ(d.last_sample_at, kT + 8 * 599);
}

TEST(ShiftDetector, WarmUpKeepsTheMeanAndVariance) {
  ShiftDetector d;
  int64_t now = kT;
  for (int i = 0; i < 36; ++i, now += 600)
    EXPECT_FALSE(update_shift_detector(d, now, i % 2 ? 0.51 : 0.49));
  EXPECT_EQ(d.samples, 36u);
  EXPECT_NEAR(d.mean, 0.5, 1e-12);
  EXPECT_NEAR(d.variance, 0.0001, 1e-12);
  EXPECT_EQ(d.up_sum, 0.0);
  EXPECT_EQ(d.down_sum, 0.0);
}

TEST(ShiftDetector, JumpAfterWarmUpAlarmsAtOnce) {
  struct Case {
    double jump;
    const char* text;
  };
  for (const Case c : {Case{0.01,
                            "market shift UP +0.0100 detected (from 06:00 UTC) - older fill "
                            "data now counts 25%"},
                       Case{-0.01,
                            "market shift DOWN -0.0100 detected (from 06:00 UTC) - older "
                            "fill data now counts 25%"}}) {
    int64_t now = 0;
    ShiftDetector d = warmed(0.5, now);
    ASSERT_EQ(now, kT + 6 * 3600);
    const auto alarm = update_shift_detector(d, now, 0.5 + c.jump);
    ASSERT_TRUE(alarm) << c.jump;
    EXPECT_EQ(alarm->start_at, now);
    EXPECT_NEAR(alarm->size, c.jump, 1e-12);
    EXPECT_EQ(shift_alarm_text(*alarm), c.text);
    // The level jumps; the variance and the count stay.
    EXPECT_EQ(d.mean, 0.5 + c.jump);
    EXPECT_EQ(d.up_sum, 0.0);
    EXPECT_EQ(d.down_sum, 0.0);
    EXPECT_EQ(d.variance, 0.0);
    EXPECT_EQ(d.samples, 37u);
  }
}

TEST(ShiftDetector, LastingSmallStepNeverAlarms) {
  int64_t now = 0;
  ShiftDetector d = warmed(0.5, now);
  double highest_sum = 0.0;
  for (int i = 0; i < 3000; ++i, now += 600) {
    ASSERT_FALSE(update_shift_detector(d, now, 0.501)) << i;
    highest_sum = std::max(highest_sum, d.up_sum);
  }
  EXPECT_GT(highest_sum, 6.0);
  EXPECT_NEAR(d.mean, 0.501, 1e-6);
}

TEST(ShiftDetector, ModerateStepAlarmsOnceTheSumPassesSix) {
  int64_t now = 0;
  ShiftDetector d = warmed(0.5, now);
  const int64_t first = now;
  // z stays near 2 (sigma floor 0.001), so the sum gains about 1.5 a sample.
  for (int i = 0; i < 4; ++i, now += 600) ASSERT_FALSE(update_shift_detector(d, now, 0.502));
  EXPECT_EQ(d.up_run_start, first);
  const auto alarm = update_shift_detector(d, now, 0.502);
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->start_at, first);
  EXPECT_GT(alarm->size, 0.0015);
  EXPECT_LT(alarm->size, 0.002);
  EXPECT_EQ(shift_alarm_text(*alarm).substr(0, 36), "market shift UP +0.0019 detected (fr");
}

TEST(ShiftDetector, WarmingFromHistoryDropsAlarms) {
  MarketHistory h;
  for (int i = 0; i < 36; ++i) h.samples.push_back({kT + i * 600, 0.5});
  h.samples.push_back({kT + 36 * 600, std::nullopt});
  h.samples.push_back({kT + 37 * 600, 0.6});
  ShiftDetector d;
  warm_shift_detector(d, h);
  EXPECT_EQ(d.samples, 37u);
  EXPECT_EQ(d.mean, 0.6);
  EXPECT_EQ(d.last_sample_at, kT + 37 * 600);
}

// ---- Fit ----

TEST(FillFit, MonotoneBucketsWithTheirPrior) {
  struct Case {
    const char* name;
    FillValues sum;
    FillValues n;
    FillValues expected;
  };
  FillValues big_n{};
  for (size_t i = 6; i < 13; ++i) big_n[i] = 1e6;
  const double tiny = 20.0 / 1'000'020.0 / 0.05;
  const std::vector<Case> cases = {
      {"empty", {}, {}, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
      {"pooled low end", {72}, {80}, {0.36, 0.36, 0.36, 0.36, 0.36, 0.36, 1, 1, 1, 1, 1, 1, 1}},
      {"violator in the middle",
       {0, 0, 0, 20},
       {0, 0, 0, 20},
       {0, 0, 0, 0.25, 0.25, 0.25, 1, 1, 1, 1, 1, 1, 1}},
      {"top below the floor",
       {},
       big_n,
       {0, 0, 0, 0, 0, 0, tiny, tiny, tiny, tiny, tiny, tiny, tiny}},
      {"scaled by the top",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -10},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20},
       {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    const FillValues got = fit_monotone_buckets(c.sum, c.n);
    for (size_t i = 0; i < 13; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << c.name << " " << i;
  }
}

// ---- Fill curve and probability ----

class FillCurveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FillValues ramp{};
    for (size_t i = 0; i < 13; ++i) ramp[i] = static_cast<double>(i) / 12.0;
    store_shared_model(ramp);
  }
  void TearDown() override {
    const FillValues zeros{};
    store_shared_model(fit_monotone_buckets(zeros, zeros));
  }
};

TEST_F(FillCurveTest, ReadsTheStoredCurve) {
  struct Case {
    double offset;
    double expected;
  };
  const double p = 0.45;
  for (const Case c : {Case{-0.01, 0.0}, Case{-0.003, 0.0}, Case{-0.00275, 0.5 / 12},
                       Case{0.0, 0.5}, Case{0.00025, 6.5 / 12}, Case{0.0029, 11.8 / 12},
                       Case{0.003, 1.0}, Case{0.5, 1.0}, Case{kNaN, 0.0}})
    EXPECT_NEAR(fill_probability(false, p + c.offset, p), c.expected, 1e-9) << c.offset;
  EXPECT_EQ(shared_fill_curve()[12], 1.0);
}

TEST_F(FillCurveTest, ExactFillIgnoresTheCurve) {
  EXPECT_EQ(fill_probability(true, 0.45 - 5e-10, 0.45), 1.0);
  EXPECT_EQ(fill_probability(true, 0.45 - 2e-9, 0.45), 0.0);
  EXPECT_EQ(fill_probability(true, 0.46, 0.45), 1.0);
  EXPECT_EQ(fill_probability(true, kNaN, 0.45), 0.0);
}

TEST_F(FillCurveTest, WeightedSumsPerHour) {
  HourlyFillTable table;
  table[3].pairs = {{0.45, 10.0}, {0.4475, 4.0}};
  const HourlyShares sums = fill_weighted_sums(table, false, 0.45);
  EXPECT_NEAR(sums[3], 10.0 * 0.5 + 4.0 * (11.0 / 12.0), 1e-9);
  EXPECT_EQ(sums[0], 0.0);
}

// ---- Candidate scoring ----

TEST(ScoreCandidates, DayShareAndPooledHours) {
  HourlyFillTable table;
  // Exact fill: a pair counts its whole weight when the candidate is at or above its price.
  table[23] = {10.0, {{0.40, 6.0}, {0.50, 4.0}}};
  table[0] = {5.0, {{0.40, 5.0}}};
  table[1] = {5.0, {{0.50, 5.0}}};
  table[2] = {20.0, {{0.40, 20.0}}};
  const double total = 40.0;
  const std::vector<double> candidates = {0.45, 0.55, 0.30};

  TunedParams off{.hour_span = 3, .hour_prior_secs = 10.0, .by_hour = false};
  auto flat = score_price_candidates(candidates, table, total, true, off);
  ASSERT_EQ(flat.size(), 3u);
  for (const double v : flat[0]) EXPECT_NEAR(v, 31.0 / 40.0, 1e-12);
  for (const double v : flat[1]) EXPECT_NEAR(v, 1.0, 1e-12);
  for (const double v : flat[2]) EXPECT_EQ(v, 0.0);

  TunedParams on{.hour_span = 3, .hour_prior_secs = 10.0, .by_hour = true};
  auto pooled = score_price_candidates(candidates, table, total, true, on);
  const double e = 31.0 / 40.0;
  // Hour 23 pools 23, 0 and 1.
  EXPECT_NEAR(pooled[0][23], (6.0 + 5.0 + 0.0 + 10.0 * e) / (10.0 + 5.0 + 5.0 + 10.0), 1e-12);
  EXPECT_NEAR(pooled[0][0], (5.0 + 0.0 + 20.0 + 10.0 * e) / (30.0 + 10.0), 1e-12);
  EXPECT_NEAR(pooled[0][10], e, 1e-12);  // hours without weight keep the day's share

  // No weight at all: every share is 0.
  auto none = score_price_candidates(candidates, HourlyFillTable{}, 0.0, true, on);
  for (const double v : none[0]) EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(score_price_candidates({}, table, total, true, on).empty());
}

// ---- Lowest supported price of a snapshot ----

TEST(MarketHistory, PushDropsSamplesOlderThanSevenDays) {
  MarketHistory h;
  push_market_sample(h, kT, 0.4);
  push_market_sample(h, kT + 1, std::nullopt);
  push_market_sample(h, kT + 604800, 0.5);
  EXPECT_EQ(h.samples.size(), 3u);
  push_market_sample(h, kT + 604801, 0.6);
  ASSERT_EQ(h.samples.size(), 3u);
  EXPECT_EQ(h.samples.front().at, kT + 1);
}

// A window given its week's room at the start fills and rolls on over eight days at its gap in
// that room, and holds what a window without the room holds.
TEST(MarketHistory, ReservedRoomHoldsAWeekAtItsGap) {
  for (const int64_t gap : {int64_t{30}, int64_t{60}}) {
    SCOPED_TRACE(gap);
    MarketHistory plain, roomy;
    push_market_sample(roomy, kT - gap, 0.3);
    reserve_market_history(roomy, market_week_samples(gap));
    ASSERT_EQ(roomy.samples.size(), 1u);
    EXPECT_EQ(roomy.samples[0], (MarketSample{kT - gap, 0.3}));
    push_market_sample(plain, kT - gap, 0.3);
    const MarketSample* room = roomy.samples.data();
    for (int64_t t = kT; t <= kT + 8 * 86400; t += gap) {
      const std::optional<double> price =
          t % 7 ? std::optional<double>(0.4 + t % 11 * 0.001) : std::nullopt;
      push_market_sample(plain, t, price);
      push_market_sample(roomy, t, price);
    }
    EXPECT_EQ(roomy.samples.data(), room);
    EXPECT_EQ(roomy.samples.size(), market_week_samples(gap));
    EXPECT_EQ(roomy.samples, plain.samples);
  }
}

// ---- Quant series ----

TEST(QuantSeries, OneArrayPerSample) {
  const std::vector<QuantSample> samples = {{-5, 0.5}, {7, kNaN}, {8, 2.0}};
  EXPECT_EQ(write_json(quant_series_json(samples)), "[[-5,0.5],[7,null],[8,2.0]]");
  EXPECT_EQ(write_json(quant_series_json_2(samples)), "[[-5,0.5],[7,null],[8,2.0]]");
  EXPECT_EQ(write_json(quant_series_json({})), "[]");
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {}  // namespace
}  // namespace zorv
