// Mean-reversion fits and the adaptive conformal band: the Ornstein-Uhlenbeck fit of an evenly
// spaced price series with its Dickey-Fuller statistic, first-passage times, the renewal-reward
// optimum of a dip depth, and the band that widens forecasts by their recent misses. Plain
// arithmetic on the caller's data; thread-safe.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace zorv {

// Below this Dickey-Fuller t statistic a series is taken to revert (5 % with a constant).
inline constexpr double kRevertsBelowDfT = -2.86;

struct OuFit {
  double theta = 0;      // per hour
  double mu = 0;         // long-run mean
  double sigma = 0;      // stationary standard deviation
  double half_life = 0;  // hours
  double df_t = 0;
};

// Values oldest first, `step_hours` apart; absent under 48 values, on a flat series or when the
// lag slope is not inside (0, 1).
std::optional<OuFit> fit_ou(const std::vector<double>& values, double step_hours);
double normal_cdf(double z);
// Expected hours for the fitted process to climb from `from` to `to` (0 when from >= to).
double ou_passage_hours(const OuFit& fit, double from, double to);

struct RenewalBand {
  double depth = 0;  // sd units
  double objective = 0;
  double wait_hours = 0;
  double hold_hours = 0;
};
// The dip depth (0.3 .. 3 sd) with the best reward per hour of a wait-then-hold cycle.
std::optional<RenewalBand> renewal_reward_band(const std::optional<OuFit>& fit, double exit_sd,
                                               const std::function<double(double)>& reward_rate,
                                               double cost);

struct ConformalBand {
  std::deque<double> scores;
  std::deque<bool> hits;
  double alpha = 0.2;    // target miss level
  double alpha_t = 0.2;  // adaptive miss level
  double gamma = 0.005;  // step
  size_t window = 600;
};
inline constexpr size_t kConformalHits = 500;

ConformalBand make_conformal_band(double alpha, double gamma, size_t window);
// Absent under 20 scores.
std::optional<double> conformal_quantile(const ConformalBand& band);
void conformal_update(ConformalBand& band, double score);
// Share of hits among the held marks; absent under 20 marks.
std::optional<double> conformal_coverage(const ConformalBand& band);

// Ascending and stable; values that are not numbers go last, in their order.
void sort_numbers(std::vector<double>& values);
// Median and 90th percentile by linear interpolation; absent under 2 values.
std::optional<std::pair<double, double>> median_and_p90(const std::vector<double>& values);

}  // namespace zorv
