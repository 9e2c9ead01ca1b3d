#include "strategy/quant.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "nicehash/ladder_record.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

constexpr std::array<double, 3> kTaus = {0.1, 0.5, 0.9};
constexpr double kMinScale = 0.0003;

double pinball(double tau, double u) { return u >= 0 ? tau * u : (tau - 1.0) * u; }

double dot(const std::array<double, 6>& w, const std::array<double, 6>& x) {
  double s = 0;
  for (size_t i = 0; i < 6; ++i) s += w[i] * x[i];
  return s;
}

// The forecast part back to its start after a long gap.
void reset_forecast(QuantModel& m) {
  const QuantModel fresh;
  m.forecast_band = fresh.forecast_band;
  m.pending.clear();
  m.recent.clear();
  m.baseline_band = fresh.baseline_band;
  m.weights = fresh.weights;
  m.learning_rate = fresh.learning_rate;
  m.level = 0;
  m.scale = 0;
  m.forecast_loss = 0;
  m.baseline_loss = 0;
  m.samples = 0;
  m.scored = 0;
}

void resolve_forecasts(QuantModel& m, double p) {
  while (!m.pending.empty() && m.samples >= m.pending.front().issued_at + 3) {
    const PendingForecast f = m.pending.front();
    m.pending.pop_front();
    const double y = (p - f.price) / std::max(m.scale, kMinScale);
    if (m.samples > 30) {
      const double score = std::max(f.low - y, y - f.high);
      const std::optional<double> q = conformal_quantile(m.forecast_band);
      conformal_update(m.forecast_band, score);
      const std::optional<double> b = conformal_quantile(m.baseline_band);
      if (q) {
        const double bb = b.value_or(1.0);
        const double low = f.low - *q, high = f.high + *q;
        m.forecast_loss += pinball(0.9, y - high) + pinball(0.5, y - f.mid) + pinball(0.1, y - low);
        m.baseline_loss += pinball(0.5, y) + pinball(0.1, y + bb) + pinball(0.9, y - bb);
        if (m.scored < UINT32_MAX) ++m.scored;
      }
      conformal_update(m.baseline_band, std::fabs(y));
    }
    for (size_t k = 0; k < kTaus.size(); ++k) {
      std::array<double, 6>& w = m.weights[k];
      const double pred = dot(w, f.x);
      const double g = y < pred ? kTaus[k] - 1.0 : kTaus[k];
      for (size_t i = 0; i < 6; ++i) w[i] += m.learning_rate * g * f.x[i];
    }
  }
}

void issue_forecast(QuantModel& m, int64_t t, double p) {
  const size_t n = m.recent.size();
  if (n <= 12) return;
  const double s = std::max(m.scale, kMinScale);
  const double p3 = m.recent[n - 1 - 3];
  const double p12 = m.recent[n - 1 - 12];
  const double h = static_cast<double>(floor_mod(t, 86400)) / 3600.0;
  PendingForecast f;
  f.x = {1.0,
         std::clamp(0.25 * (p - m.level) / s, -3.0, 3.0),
         std::clamp(0.5 * (p - p3) / s, -3.0, 3.0),
         std::clamp(0.25 * (p - p12) / s, -3.0, 3.0),
         std::sin(2.0 * std::numbers::pi * h / 24.0),
         std::cos(2.0 * std::numbers::pi * h / 24.0)};
  std::array<double, 3> preds = {dot(m.weights[0], f.x), dot(m.weights[1], f.x),
                                 dot(m.weights[2], f.x)};
  std::sort(preds.begin(), preds.end());
  f.low = preds[0];
  f.mid = preds[1];
  f.high = preds[2];
  f.issued_at = m.samples;
  f.price = p;
  m.pending.push_back(f);
}

std::vector<double> hourly_means(const QuantModel& m) {
  std::vector<double> out;
  int64_t hour = 0;
  double sum = 0;
  size_t count = 0;
  for (const auto& [time, price] : m.week) {
    const int64_t h = floor_div(time, 3600);
    if (count > 0 && h != hour) {
      out.push_back(sum / static_cast<double>(count));
      sum = 0;
      count = 0;
    }
    hour = h;
    sum += price;
    ++count;
  }
  return out;  // the last group, the hour in progress, is left out
}

}  // namespace

double log_gamma(double x) {
  static constexpr std::array<double, 9> c = {
      0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
      771.32342877765313,   -176.61502916214059,   12.507343278686905,
      -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
  if (x < 0.5)
    return std::log(std::numbers::pi / std::sin(std::numbers::pi * x)) - log_gamma(1 - x);
  const double y = x - 1.0;
  const double t = y + 7.5;
  double a = c[0];
  for (size_t k = 1; k < c.size(); ++k) a += c[k] / (y + static_cast<double>(k));
  return 0.5 * std::log(2.0 * std::numbers::pi) + (y + 0.5) * std::log(t) - t + std::log(a);
}

ChangePointModel new_changepoint_model(double first, double sigma, double lambda, size_t cap) {
  ChangePointModel m;
  m.prior_kappa = 0.5;
  m.prior_alpha = 2.0;
  m.prior_beta = 2.0 * sigma * sigma;
  m.run_probs = {1.0};
  m.means = {first};
  m.kappas = {m.prior_kappa};
  m.alphas = {m.prior_alpha};
  m.betas = {m.prior_beta};
  m.level_avg = first;
  m.hazard = 1.0 / std::max(lambda, 2.0);
  m.cap = std::max<size_t>(cap, 8);
  return m;
}

void update_changepoints(ChangePointModel& m, double x) {
  const size_t n = m.run_probs.size();
  std::vector<double> g(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double nu = 2.0 * m.alphas[i];
    const double s2 = m.betas[i] * (m.kappas[i] + 1.0) / (m.alphas[i] * m.kappas[i]);
    const double d = x - m.means[i];
    const double pi_i = std::exp(log_gamma((nu + 1.0) / 2.0) - log_gamma(nu / 2.0) -
                                 0.5 * std::log(nu * std::numbers::pi * s2) -
                                 ((nu + 1.0) / 2.0) * std::log(1.0 + d * d / (nu * s2)));
    g[i + 1] = m.run_probs[i] * pi_i * (1.0 - m.hazard);
    g[0] += m.run_probs[i] * pi_i * m.hazard;
  }
  const double z = std::accumulate(g.begin(), g.end(), 0.0);
  if (!(z > 0) || !std::isfinite(z)) {
    m = new_changepoint_model(x, std::sqrt(m.prior_beta / m.prior_alpha), 1.0 / m.hazard, m.cap);
    return;
  }
  for (double& v : g) v /= z;

  std::vector<double> means(n + 1), kappas(n + 1), alphas(n + 1), betas(n + 1);
  means[0] = m.level_avg;
  kappas[0] = m.prior_kappa;
  alphas[0] = m.prior_alpha;
  betas[0] = m.prior_beta;
  m.level_avg += (x - m.level_avg) / 36.0;
  for (size_t i = 0; i < n; ++i) {
    const double k = m.kappas[i];
    const double d = x - m.means[i];
    means[i + 1] = (k * m.means[i] + x) / (k + 1.0);
    kappas[i + 1] = k + 1.0;
    alphas[i + 1] = m.alphas[i] + 0.5;
    betas[i + 1] = m.betas[i] + k * d * d / (2.0 * (k + 1.0));
  }
  if (n >= m.cap) {
    double tail = 0;
    for (size_t i = m.cap; i <= n; ++i) tail += g[i];
    g[m.cap - 1] += tail;
    g.resize(m.cap);
    means.resize(m.cap);
    kappas.resize(m.cap);
    alphas.resize(m.cap);
    betas.resize(m.cap);
  }
  m.run_probs = std::move(g);
  m.means = std::move(means);
  m.kappas = std::move(kappas);
  m.alphas = std::move(alphas);
  m.betas = std::move(betas);
}

double likeliest_run_level(const ChangePointModel& m) {
  if (m.run_probs.empty()) return std::nan("");
  size_t best = 0;
  for (size_t i = 1; i < m.run_probs.size(); ++i)
    if (m.run_probs[i] > m.run_probs[best]) best = i;
  return best < m.means.size() ? m.means[best] : std::nan("");
}

double run_probability(const ChangePointModel& m, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i <= to && i < m.run_probs.size(); ++i) s += m.run_probs[i];
  return std::clamp(s, 0.0, 1.0);
}

std::vector<double> abs_step_changes(const std::vector<double>& values) {
  std::vector<double> out;
  for (size_t i = 1; i < values.size(); ++i) out.push_back(std::fabs(values[i] - values[i - 1]));
  return out;
}

std::vector<double> last_day_prices(const QuantModel& m, int64_t t) {
  std::vector<double> out;
  for (const auto& [time, price] : m.week)
    if (t - time <= 86400) out.push_back(price);
  return out;
}

bool update_quant_model(QuantModel& m, int64_t t, double p) {
  if (!(p > 0)) return false;
  if (t - m.last_sample_time < kQuantSampleGapSecs) return false;
  if (m.last_sample_time > 0 && t - m.last_sample_time > kQuantResetGapSecs) reset_forecast(m);
  m.last_sample_time = t;
  m.week.emplace_back(t, p);
  while (!m.week.empty() && t - m.week.front().first > kQuantWeekSecs) m.week.pop_front();
  ++m.samples;

  if (!m.recent.empty()) {
    const double d = std::fabs(p - m.recent.back());
    m.scale = m.scale == 0 ? d : 0.02 * d + 0.98 * m.scale;
    m.level += (p - m.level) / 144.0;
  } else {
    m.level = p;
  }
  m.recent.push_back(p);
  while (m.recent.size() > kQuantRecentPrices) m.recent.pop_front();

  resolve_forecasts(m, p);
  issue_forecast(m, t, p);

  if (!m.changepoints) {
    m.warmup.push_back(p);
    if (m.warmup.size() >= kChangepointWarmup) {
      std::vector<double> steps = abs_step_changes(m.warmup);
      const double median = median_of(steps).value_or(0.0);
      const double sigma = 1.5 * std::max(0.0005, 1.4826 * median / std::sqrt(2.0));
      ChangePointModel cp = new_changepoint_model(m.warmup.front(), sigma, 288, 432);
      for (double v : m.warmup) update_changepoints(cp, v);
      m.changepoints = std::move(cp);
      m.warmup.clear();
    }
  } else {
    update_changepoints(*m.changepoints, p);
  }

  if (t - m.last_fit_time >= 3600) {
    m.last_fit_time = t;
    m.fast_fit = fit_ou(last_day_prices(m, t), 1.0 / 6.0);
    m.slow_fit = fit_ou(hourly_means(m), 1.0);
  }
  return true;
}

void run_delivery_filter(QuantModel& model, const std::vector<DeliverySample>& samples,
                         int lag_hours, int64_t now) {
  const std::vector<DeliveryHour> hours = hourly_delivery_series(samples, lag_hours);
  if (hours.size() >= 6)
    model.delivery = kalman_delivery(hours);
  else
    model.delivery.reset();
  model.delivery_hours = hours.size();
  model.last_delivery_time = now;
}

void replay_quant_model(QuantModel& model, const MarketHistory& history) {
  for (const MarketSample& s : history.samples)
    if (s.price) update_quant_model(model, s.at, *s.price);
}

ReversionVerdict reversion_verdict(const QuantModel& m, double p) {
  ReversionVerdict v;
  if (!m.fast_fit || !m.changepoints || !(m.fast_fit->df_t < kRevertsBelowDfT)) return v;
  const OuFit& f = *m.fast_fit;
  const double c = changepoint_posterior(*m.changepoints);
  const double d = std::max(f.mu - p, 0.0);
  v.minutes = 60.0 * ou_passage_hours(f, p, f.mu - d / 2.0);
  if (c > 0.5 || run_probability(*m.changepoints, 0, 1) > 0.5) {
    v.verdict = Verdict::kNo;
    return v;
  }
  const double z = (p - f.mu) / std::max(f.sigma, 1e-12);
  v.verdict = (z > -2.5 && z < 0) ? Verdict::kYes : Verdict::kNo;
  return v;
}

}  // namespace zorv
