// The quant model: the statistical memory of the NiceHash market. One sample at most every
// 600 s feeds a Bayesian online change-point detector over the clearing price, a 30-minute
// quantile forecast learned online and widened by conformal bands, and two hourly
// Ornstein-Uhlenbeck fits; the decide step stores the hourly delivery filter here. Owned by the
// engine state (or a replay command); plain data, no locking.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "market/market_memory.hpp"
#include "strategy/delivery.hpp"
#include "market/reversion.hpp"

namespace zorv {

inline constexpr int64_t kQuantSampleGapSecs = 600;
inline constexpr int64_t kQuantResetGapSecs = 7200;
inline constexpr int64_t kQuantWeekSecs = 604800;
inline constexpr size_t kQuantRecentPrices = 200;
inline constexpr size_t kChangepointWarmup = 24;

struct ChangePointModel {
  std::vector<double> run_probs{1.0};
  std::vector<double> means;
  std::vector<double> kappas;
  std::vector<double> alphas;
  std::vector<double> betas;
  double prior_kappa = 0.5;
  double prior_alpha = 2.0;
  double prior_beta = 0;
  double level_avg = 0;
  double hazard = 0;
  size_t cap = 8;
};

struct PendingForecast {
  std::array<double, 6> x{};
  uint64_t issued_at = 0;  // sample count
  double low = 0, mid = 0, high = 0;
  double price = 0;
};

struct QuantModel {
  std::optional<OuFit> fast_fit;
  std::optional<OuFit> slow_fit;
  ConformalBand forecast_band = make_conformal_band(0.2, 0.005, 600);
  std::deque<PendingForecast> pending;
  std::deque<double> recent;
  ConformalBand baseline_band = make_conformal_band(0.2, 0.0, 600);
  std::array<std::array<double, 6>, 3> weights{};  // quantile levels 0.1, 0.5, 0.9
  double learning_rate = 0.02;
  double level = 0;
  double scale = 0;
  double forecast_loss = 0;
  double baseline_loss = 0;
  uint64_t samples = 0;
  uint32_t scored = 0;
  std::deque<std::pair<int64_t, double>> week;
  std::vector<double> warmup;
  std::optional<ChangePointModel> changepoints;
  std::optional<KalmanDelivery> delivery;
  uint64_t delivery_hours = 0;
  int64_t last_sample_time = 0;
  int64_t last_fit_time = 0;
  int64_t last_delivery_time = 0;
};

// One sample; true when taken (a positive price at least 600 s after the last one).
bool update_quant_model(QuantModel& model, int64_t t, double price);

// The hourly delivery filter over the learned samples, stored with at least 6 hours (cleared
// under that), the hour count recorded either way.
void run_delivery_filter(QuantModel& model, const std::vector<DeliverySample>& samples,
                         int lag_hours, int64_t now);

// Every priced sample of the history, oldest first.
void replay_quant_model(QuantModel& model, const MarketHistory& history);

ChangePointModel new_changepoint_model(double first, double sigma, double lambda, size_t cap);
void update_changepoints(ChangePointModel& model, double x);
// Mean of the likeliest run length; NaN when it has none.
double likeliest_run_level(const ChangePointModel& model);
double log_gamma(double x);
// clamp(R[from] + ... + R[to], 0, 1); indexes past the end count 0.
double run_probability(const ChangePointModel& model, size_t from, size_t to);
// The probability the level changed 2 to 8 samples ago.
inline double changepoint_posterior(const ChangePointModel& m) { return run_probability(m, 2, 8); }

// The 23 absolute steps between consecutive values.
std::vector<double> abs_step_changes(const std::vector<double>& values);
// Week-series prices of the last 86,400 s before t, oldest first.
std::vector<double> last_day_prices(const QuantModel& model, int64_t t);

enum class Verdict { kUndecided, kYes, kNo };
struct ReversionVerdict {
  Verdict verdict = Verdict::kUndecided;
  double minutes = 0;
};
// Whether a dip to `price` is noise the fast fit expects to revert, and how fast.
ReversionVerdict reversion_verdict(const QuantModel& model, double price);

}  // namespace zorv
