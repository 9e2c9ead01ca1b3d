#include "strategy/quant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "strategy/delivery.hpp"
#include "market/reversion.hpp"

namespace zorv {
namespace {

constexpr int64_t kT0 = 1'700'000'000;

// A price that wobbles around 0.45.
double wobble(int i) { return 0.45 + 0.002 * std::sin(i * 0.7) + 0.001 * ((i * 37) % 5 - 2); }

TEST(QuantModel, SamplesAreTakenSixHundredSecondsApart) {
  QuantModel m;
  EXPECT_TRUE(update_quant_model(m, kT0, 0.45));
  EXPECT_FALSE(update_quant_model(m, kT0 + 599, 0.45));
  EXPECT_TRUE(update_quant_model(m, kT0 + 600, 0.46));
  EXPECT_FALSE(update_quant_model(m, kT0 - 10, 0.46));  // backwards
  EXPECT_EQ(m.samples, 2u);
  for (double bad : {0.0, -0.1, std::nan("")}) {
    const uint64_t samples = m.samples;
    const double level = m.level;
    EXPECT_FALSE(update_quant_model(m, kT0 + 5000, bad)) << bad;
    EXPECT_EQ(m.samples, samples);
    EXPECT_EQ(m.level, level);
    EXPECT_EQ(m.last_sample_time, kT0 + 600);
  }
}

TEST(QuantModel, LongGapRestartsOnlyTheForecast) {
  QuantModel m;
  int64_t t = kT0;
  for (int i = 0; i < 40; ++i, t += 600) ASSERT_TRUE(update_quant_model(m, t, wobble(i)));
  ASSERT_TRUE(m.changepoints);
  const size_t runs = m.changepoints->run_probs.size();
  const size_t week = m.week.size();
  t += 7201 - 600;
  ASSERT_TRUE(update_quant_model(m, t, 0.5));
  EXPECT_EQ(m.samples, 1u);
  EXPECT_EQ(m.level, 0.5);
  EXPECT_EQ(m.scale, 0);
  EXPECT_EQ(m.recent.size(), 1u);
  EXPECT_TRUE(m.pending.empty());
  ASSERT_TRUE(m.changepoints);
  EXPECT_EQ(m.changepoints->run_probs.size(), runs + 1);
  EXPECT_EQ(m.week.size(), week + 1);
}

TEST(QuantModel, ChangePointModelStartsOnTheTwentyFourthPrice) {
  QuantModel m;
  for (int i = 0; i < 23; ++i) update_quant_model(m, kT0 + 600 * i, wobble(i));
  EXPECT_FALSE(m.changepoints);
  EXPECT_EQ(m.warmup.size(), 23u);
  update_quant_model(m, kT0 + 600 * 23, wobble(23));
  ASSERT_TRUE(m.changepoints);
  EXPECT_TRUE(m.warmup.empty());
  EXPECT_EQ(m.changepoints->run_probs.size(), 25u);  // 24 prices processed
  const double sum =
      std::accumulate(m.changepoints->run_probs.begin(), m.changepoints->run_probs.end(), 0.0);
  EXPECT_NEAR(sum, 1.0, 1e-9);
}

TEST(QuantModel, RunListStopsAt432SummingToOne) {
  ChangePointModel cp = new_changepoint_model(0.45, 0.001, 288, 432);
  for (int i = 0; i < 500; ++i) update_changepoints(cp, wobble(i));
  EXPECT_EQ(cp.run_probs.size(), 432u);
  EXPECT_EQ(cp.means.size(), 432u);
  EXPECT_NEAR(std::accumulate(cp.run_probs.begin(), cp.run_probs.end(), 0.0), 1.0, 1e-9);
  EXPECT_EQ(new_changepoint_model(1, 1, 1, 3).cap, 8u);
  EXPECT_EQ(new_changepoint_model(1, 1, 1, 3).hazard, 0.5);
}

TEST(QuantModel, ChangeIsDetected) {
  ChangePointModel cp = new_changepoint_model(0.45, 0.001, 288, 432);
  for (int i = 0; i < 100; ++i) update_changepoints(cp, 0.45 + 0.0005 * std::sin(i));
  EXPECT_LT(changepoint_posterior(cp), 0.3);
  for (int i = 0; i < 4; ++i) update_changepoints(cp, 0.48 + 0.0005 * std::sin(i));
  EXPECT_GT(changepoint_posterior(cp), 0.9);
  EXPECT_NEAR(likeliest_run_level(cp), 0.48, 0.01);
}

TEST(QuantModel, PredictionsAreSortedIntoLowMiddleHigh) {
  QuantModel m;
  for (int i = 0; i < 12; ++i) update_quant_model(m, kT0 + 600 * i, wobble(i));
  EXPECT_TRUE(m.pending.empty());  // no forecast before 13 prices
  m.weights = {};
  m.weights[0][0] = 0.4;
  m.weights[1][0] = -0.2;
  m.weights[2][0] = 0.1;
  update_quant_model(m, kT0 + 600 * 12, wobble(12));
  ASSERT_EQ(m.pending.size(), 1u);
  EXPECT_DOUBLE_EQ(m.pending.back().low, -0.2);
  EXPECT_DOUBLE_EQ(m.pending.back().mid, 0.1);
  EXPECT_DOUBLE_EQ(m.pending.back().high, 0.4);
  EXPECT_EQ(m.pending.back().issued_at, 13u);
  // Resolved exactly three samples later.
  update_quant_model(m, kT0 + 600 * 13, wobble(13));
  update_quant_model(m, kT0 + 600 * 14, wobble(14));
  EXPECT_EQ(m.pending.front().issued_at, 13u);
  update_quant_model(m, kT0 + 600 * 15, wobble(15));
  EXPECT_EQ(m.pending.front().issued_at, 14u);
  EXPECT_TRUE(m.forecast_band.scores.empty());  // no scoring while samples <= 30
}

TEST(QuantModel, ScoringStartsAfterThirtySamples) {
  QuantModel m;
  for (int i = 0; i < 80; ++i) update_quant_model(m, kT0 + 600 * i, wobble(i));
  EXPECT_FALSE(m.forecast_band.scores.empty());
  EXPECT_GT(m.scored, 0u);
}

TEST(QuantMaths, LogGamma) {
  EXPECT_NEAR(log_gamma(1), 0, 1e-12);
  EXPECT_NEAR(log_gamma(5), std::log(24.0), 1e-12);
  EXPECT_NEAR(log_gamma(0.25), std::lgamma(0.25), 1e-10);
}

TEST(QuantMaths, FitOu) {
  std::vector<double> rising;
  for (int i = 0; i < 60; ++i) rising.push_back(0.4 + 0.001 * i);
  EXPECT_FALSE(fit_ou(rising, 1.0));
  std::vector<double> reverting;
  double x = 0.46;
  for (int i = 0; i < 200; ++i) {
    x = 0.45 + 0.7 * (x - 0.45) + 0.001 * std::sin(i * 1.9);
    reverting.push_back(x);
  }
  std::vector<double> first47(reverting.begin(), reverting.begin() + 47);
  EXPECT_FALSE(fit_ou(first47, 1.0 / 6.0));
  const auto fit = fit_ou(reverting, 1.0 / 6.0);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->mu, 0.45, 0.001);
  EXPECT_GT(fit->theta, 0);
  EXPECT_NEAR(fit->half_life, std::log(2.0) / fit->theta, 1e-12);
  EXPECT_LT(fit->df_t, kRevertsBelowDfT);
  EXPECT_EQ(ou_passage_hours(*fit, 0.45, 0.44), 0);
  EXPECT_GT(ou_passage_hours(*fit, 0.44, 0.45), 0);
  OuFit slow = *fit;
  slow.theta /= 100;
  EXPECT_GT(ou_passage_hours(slow, 0.44, 0.45), 99 * ou_passage_hours(*fit, 0.44, 0.45));
  const auto band = renewal_reward_band(
      fit, 1.0, [](double) { return 1.0; }, 0.0);
  ASSERT_TRUE(band);
  EXPECT_GE(band->depth, 0.3);
  EXPECT_LE(band->depth, 3.0 + 1e-9);
  EXPECT_FALSE(renewal_reward_band(
      std::nullopt, 1.0, [](double) { return 1.0; }, 0.0));
}

TEST(QuantMaths, NormalCdf) {
  EXPECT_NEAR(normal_cdf(0), 0.5, 1e-7);
  EXPECT_NEAR(normal_cdf(1.96), 0.975, 1e-4);
  EXPECT_NEAR(normal_cdf(-1.96), 0.025, 1e-4);
}

TEST(QuantMaths, ConformalQuantile) {
  ConformalBand b = make_conformal_band(0.2, 0.0, 600);
  for (int i = 1; i <= 19; ++i) b.scores.push_back(i);
  EXPECT_FALSE(conformal_quantile(b));
  b.scores.push_back(20);
  EXPECT_EQ(conformal_quantile(b), 17);
  b.alpha_t = 0;
  EXPECT_EQ(conformal_quantile(b), 30);
  b.alpha_t = 1;
  EXPECT_EQ(conformal_quantile(b), 0);
}

TEST(QuantMaths, ConformalUpdateSteps) {
  ConformalBand fixed = make_conformal_band(0.2, 0.0, 600);
  for (int i = 0; i < 30; ++i) conformal_update(fixed, i);
  EXPECT_EQ(fixed.alpha_t, 0.2);
  ConformalBand b = make_conformal_band(0.2, 0.005, 600);
  for (int i = 1; i <= 20; ++i) conformal_update(b, i);
  EXPECT_TRUE(b.hits.empty());
  conformal_update(b, 100);  // a miss: 0.005 x (0.2 - 1)
  EXPECT_NEAR(b.alpha_t, 0.196, 1e-12);
  conformal_update(b, 0);  // a hit: 0.005 x 0.2
  EXPECT_NEAR(b.alpha_t, 0.197, 1e-12);
  for (int i = 0; i < 700; ++i) conformal_update(b, 1000 + i);
  EXPECT_EQ(b.hits.size(), 500u);
  EXPECT_EQ(b.scores.size(), 600u);
  EXPECT_GE(b.alpha_t, -0.2);
}

TEST(QuantMaths, MedianAndP90) {
  const auto two = median_and_p90({1, 2});
  ASSERT_TRUE(two);
  EXPECT_DOUBLE_EQ(two->first, 1.5);
  EXPECT_DOUBLE_EQ(two->second, 1.9);
  EXPECT_FALSE(median_and_p90({5}));
}

TEST(QuantMaths, DeliverySeries) {
  EXPECT_TRUE(hourly_delivery_series({{0, 0, 0}, {3600, 0, 0}}, 1).empty());
  // Billed 1000 sats an hour, credited twice or four times that.
  std::vector<DeliverySample> s;
  for (int h = 0; h <= 6; ++h) s.push_back({h * 3600.0, h * 0.00002, h * 0.00001});
  auto hours = hourly_delivery_series(s, 0);
  ASSERT_FALSE(hours.empty());
  EXPECT_DOUBLE_EQ(hours[0].end, 3600);
  EXPECT_NEAR(hours[0].ratio, 2, 1e-9);
  for (auto& x : s) x[1] *= 2;
  EXPECT_NEAR(hourly_delivery_series(s, 0)[0].ratio, 3, 1e-9);
  EXPECT_DOUBLE_EQ(hourly_delivery_series(s, 2)[0].end, 3 * 3600);
  std::vector<DeliverySample> thin;
  for (int h = 0; h <= 6; ++h) thin.push_back({h * 3600.0, h * 0.00000049, h * 0.00000049});
  EXPECT_TRUE(hourly_delivery_series(thin, 0).empty());  // 49 sats an hour
}

TEST(QuantMaths, KalmanDelivery) {
  const KalmanDelivery one = kalman_delivery({{3600, 1.0, 1000}});
  EXPECT_DOUBLE_EQ(one.level, 1.0);
  EXPECT_DOUBLE_EQ(one.observation_noise, 0.05625);
  EXPECT_EQ(one.count, 1u);
  std::vector<DeliveryHour> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({3600.0 * (i + 1), 0.9, 1000});
  EXPECT_TRUE(kalman_delivery(nine).band.scores.empty());
  nine.push_back({36000, 0.9, 1000});
  EXPECT_EQ(kalman_delivery(nine).band.scores.size(), 1u);
}

TEST(QuantMaths, DeliveryFilterInTheModel) {
  QuantModel m;
  std::vector<DeliverySample> s;
  for (int h = 0; h <= 4; ++h) s.push_back({h * 3600.0, h * 0.00001, h * 0.00001});
  run_delivery_filter(m, s, 0, 99);
  EXPECT_FALSE(m.delivery);
  EXPECT_EQ(m.delivery_hours, 4u);
  EXPECT_EQ(m.last_delivery_time, 99);
  for (int h = 5; h <= 8; ++h) s.push_back({h * 3600.0, h * 0.00001, h * 0.00001});
  run_delivery_filter(m, s, 0, 100);
  ASSERT_TRUE(m.delivery);
  EXPECT_EQ(m.delivery_hours, 8u);
}

TEST(QuantMaths, ReversionVerdict) {
  QuantModel m;
  EXPECT_EQ(reversion_verdict(m, 0.44).verdict, Verdict::kUndecided);
  m.fast_fit = OuFit{6.0, 0.45, 0.004, std::log(2.0) / 6.0, -2.85};
  m.changepoints = new_changepoint_model(0.45, 0.001, 288, 432);
  m.changepoints->run_probs = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0};
  EXPECT_EQ(reversion_verdict(m, 0.44).verdict, Verdict::kUndecided);
  m.fast_fit->df_t = -3;
  const ReversionVerdict yes = reversion_verdict(m, 0.446);
  EXPECT_EQ(yes.verdict, Verdict::kYes);
  EXPECT_GT(yes.minutes, 0);
  EXPECT_EQ(reversion_verdict(m, 0.451).verdict, Verdict::kNo);  // above the mean
  EXPECT_EQ(reversion_verdict(m, 0.439).verdict, Verdict::kNo);  // 2.75 sd under
  m.changepoints->run_probs = {0.0, 0.0, 0.6, 0.4};
  EXPECT_EQ(reversion_verdict(m, 0.446).verdict, Verdict::kNo);
  m.changepoints->run_probs = {0.3, 0.3, 0.0, 0.4};
  EXPECT_EQ(reversion_verdict(m, 0.446).verdict, Verdict::kNo);
}

}  // namespace
}  // namespace zorv
