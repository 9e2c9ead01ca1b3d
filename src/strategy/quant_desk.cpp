#include "strategy/quant_desk.hpp"

#include <algorithm>
#include <cmath>

namespace zorv {

namespace {

Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json opt(const std::optional<double>& v) { return v ? num(*v) : Json(nullptr); }

Json kalman_json(const QuantModel& m) {
  if (!m.delivery) return nullptr;
  const KalmanDelivery& k = *m.delivery;
  Json o = Json::object();
  o["band"] = opt(conformal_quantile(k.band));
  o["coverage"] = opt(conformal_coverage(k.band));
  o["hours"] = m.delivery_hours;
  o["nis"] = k.count >= 6 ? num(k.innovation_sum / k.count) : Json(nullptr);
  o["sd"] = num(std::sqrt(std::max(k.variance, 0.0)));
  o["x"] = num(k.level);
  return o;
}

Json bocpd_json(const QuantModel& m) {
  if (!m.changepoints) return nullptr;
  const ChangePointModel& cp = *m.changepoints;
  const size_t k = std::min<size_t>(cp.run_probs.size(), 37);
  size_t best = 0;
  for (size_t i = 1; i < cp.run_probs.size(); ++i)
    if (cp.run_probs[i] > cp.run_probs[best]) best = i;
  Json o = Json::object();
  o["level"] = num(likeliest_run_level(cp));
  o["p1h"] = num(changepoint_posterior(cp));
  o["p6h"] = k == 0 ? Json(0.0) : num(run_probability(cp, 0, k - 1));
  o["run_h"] = num(static_cast<double>(best) / 6.0);
  return o;
}

Json ou_json(const QuantModel& m) {
  if (!m.fast_fit) return nullptr;
  const OuFit& f = *m.fast_fit;
  Json o = Json::object();
  o["df_t"] = num(f.df_t);
  o["half_life_h"] = num(f.half_life);
  o["mu"] = num(f.mu);
  o["s"] = num(f.sigma);
  o["sig"] = f.df_t < kRevertsBelowDfT;
  o["slow_half_life_h"] = m.slow_fit ? num(m.slow_fit->half_life) : Json(nullptr);
  o["slow_sig"] = m.slow_fit ? Json(m.slow_fit->df_t < kRevertsBelowDfT) : Json(nullptr);
  o["z"] = m.week.empty() ? Json(nullptr) : num(reversion_sd(f, m.week.back().second));
  return o;
}

Json forecast_json(const QuantModel& m) {
  const std::optional<ForecastBand> b = forecast_band(m);
  if (!b) return nullptr;
  Json o = Json::object();
  o["coverage"] = opt(conformal_coverage(m.forecast_band));
  o["hi"] = num(b->high);
  o["lo"] = num(b->low);
  o["mid"] = num(b->mid);
  o["n"] = m.scored;
  o["skill"] = m.scored > 29 && m.baseline_loss > 0 ? num(1.0 - m.forecast_loss / m.baseline_loss)
                                                    : Json(nullptr);
  return o;
}

}  // namespace

std::optional<ForecastBand> forecast_band(const QuantModel& m) {
  if (m.pending.empty()) return std::nullopt;
  const std::optional<double> q = conformal_quantile(m.forecast_band);
  if (!q) return std::nullopt;
  const PendingForecast& f = m.pending.back();
  const double u = std::max(m.scale, 0.0003);
  return ForecastBand{.mid = f.price + f.mid * u,
                      .low = f.price + (f.low - *q) * u,
                      .high = f.price + (f.high + *q) * u};
}

double reversion_sd(const OuFit& f, double price) {
  return (price - f.mu) / std::max(f.sigma, 1e-12);
}

DeliveryErrorBand delivery_error_band(const QuantModel& m) {
  if (!m.delivery) return {std::sqrt(KalmanDelivery{}.variance), false};
  const double sd = std::sqrt(std::max(m.delivery->variance, 0.0));
  return {sd, m.delivery_hours >= 12 && std::isfinite(sd)};
}

Json quant_desk_json(const QuantModel& m) {
  Json o = Json::object();
  o["bocpd"] = bocpd_json(m);
  o["forecast"] = forecast_json(m);
  o["kalman"] = kalman_json(m);
  o["ou"] = ou_json(m);
  o["samples"] = m.week.size();
  return o;
}

}  // namespace zorv
