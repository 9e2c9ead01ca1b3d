#include "market/reversion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zorv {

namespace {

constexpr int kSimpsonIntervals = 400;

double passage_integrand(double z) {
  return std::sqrt(2.0 * std::numbers::pi) * std::exp(z * z / 2.0) * normal_cdf(z);
}

// Simpson's rule over [a, b] with 400 intervals; 0 on a width under 1e-15.
double simpson(double a, double b) {
  if (std::fabs(b - a) < 1e-15) return 0.0;
  const double h = (b - a) / kSimpsonIntervals;
  double sum = passage_integrand(a) + passage_integrand(b);
  for (int i = 1; i < kSimpsonIntervals; ++i)
    sum += (i % 2 == 1 ? 4.0 : 2.0) * passage_integrand(a + i * h);
  return sum * h / 3.0;
}

double erfc_approx(double u) {
  const double x = std::fabs(u);
  const double t = 1.0 / (1.0 + 0.5 * x);
  const double r =
      t *
      std::exp(
          -x * x - 1.26551223 +
          t * (1.00002368 +
               t * (0.37409196 +
                    t * (0.09678418 +
                         t * (-0.18628806 +
                              t * (0.27886807 + t * (-1.13520398 +
                                                     t * (1.48851587 + t * (-0.82215223 +
                                                                            t * 0.17087277)))))))));
  return u < 0 ? 2.0 - r : r;
}

}  // namespace

std::optional<OuFit> fit_ou(const std::vector<double>& x, double step) {
  const size_t n = x.size();
  if (n < 48) return std::nullopt;
  const size_t m = n - 1;
  double xbar = 0, ybar = 0;
  for (size_t i = 0; i < m; ++i) {
    xbar += x[i];
    ybar += x[i + 1];
  }
  xbar /= static_cast<double>(m);
  ybar /= static_cast<double>(m);
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < m; ++i) {
    sxx += (x[i] - xbar) * (x[i] - xbar);
    sxy += (x[i + 1] - ybar) * (x[i] - xbar);
  }
  if (!(sxx > 0)) return std::nullopt;
  const double phi = sxy / sxx;
  const double a = ybar - phi * xbar;
  if (!(phi > 0 && phi < 1)) return std::nullopt;
  double ssr = 0;
  for (size_t i = 0; i < m; ++i) {
    const double e = x[i + 1] - a - phi * x[i];
    ssr += e * e;
  }
  const double s2 = ssr / std::max(static_cast<double>(m) - 2.0, 1.0);
  OuFit f;
  f.theta = -std::log(phi) / step;
  f.mu = a / (1.0 - phi);
  f.sigma = std::sqrt(s2 / (1.0 - phi * phi));
  f.half_life = std::log(2.0) / f.theta;
  const double v = s2 / sxx;
  f.df_t = v > 0 ? (phi - 1.0) / std::sqrt(v) : 0.0;
  return f;
}

double normal_cdf(double z) { return 0.5 * erfc_approx(-z / std::sqrt(2.0)); }

double ou_passage_hours(const OuFit& fit, double from, double to) {
  if (from >= to) return 0.0;
  const double s = std::max(fit.sigma, 1e-12);
  const double za = std::clamp((from - fit.mu) / s, -8.0, 6.0);
  const double zb = std::clamp((to - fit.mu) / s, -8.0, 6.0);
  if (std::fabs(zb - za) < 1e-15) return 0.0;
  return simpson(za, zb) / fit.theta;
}

std::optional<RenewalBand> renewal_reward_band(const std::optional<OuFit>& fit, double e,
                                               const std::function<double(double)>& reward,
                                               double cost) {
  if (!fit) return std::nullopt;
  std::optional<RenewalBand> best;
  for (int i = 0;; ++i) {
    const double r = 0.3 + 0.05 * i;
    if (r > 3.000000001) break;
    const double entry = fit->mu - r * fit->sigma;
    const double wait = simpson(0.0, std::min(r, 6.0)) / fit->theta;
    const double exit = entry + e * fit->sigma;
    const double hold = ou_passage_hours(*fit, entry, exit);
    const double objective = (reward(fit->mu - exit) * hold - cost) / std::max(wait + hold, 1e-6);
    if (!best || objective > best->objective) best = RenewalBand{r, objective, wait, hold};
  }
  return best;
}

ConformalBand make_conformal_band(double alpha, double gamma, size_t window) {
  ConformalBand b;
  b.alpha = alpha;
  b.alpha_t = alpha;
  b.gamma = gamma;
  b.window = window;
  return b;
}

std::optional<double> conformal_quantile(const ConformalBand& band) {
  const size_t n = band.scores.size();
  if (n < 20) return std::nullopt;
  if (band.alpha_t <= 0) return 1.5 * *std::max_element(band.scores.begin(), band.scores.end());
  if (band.alpha_t >= 1) return 0.0;
  std::vector<double> sorted(band.scores.begin(), band.scores.end());
  sort_numbers(sorted);
  size_t k = static_cast<size_t>(std::ceil((1.0 - band.alpha_t) * static_cast<double>(n + 1)));
  k = std::min(k, n);
  return sorted[k == 0 ? 0 : k - 1];
}

void conformal_update(ConformalBand& band, double s) {
  if (const std::optional<double> q = conformal_quantile(band)) {
    const double miss = s > *q ? 1.0 : 0.0;
    band.alpha_t = std::clamp(band.alpha_t + band.gamma * (band.alpha - miss), -0.2, 1.0);
    band.hits.push_back(s <= *q);
    while (band.hits.size() > kConformalHits) band.hits.pop_front();
  }
  band.scores.push_back(s);
  while (band.scores.size() > band.window) band.scores.pop_front();
}

std::optional<double> conformal_coverage(const ConformalBand& band) {
  if (band.hits.size() < 20) return std::nullopt;
  const auto hit = std::count(band.hits.begin(), band.hits.end(), true);
  return static_cast<double>(hit) / static_cast<double>(band.hits.size());
}

void sort_numbers(std::vector<double>& values) {
  // A NaN has no place in an order (sorting with it is undefined), so NaNs go last as they came.
  const auto numbers_end =
      std::stable_partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
  std::stable_sort(values.begin(), numbers_end, [](double a, double b) { return a < b; });
}

std::optional<std::pair<double, double>> median_and_p90(const std::vector<double>& values) {
  const size_t n = values.size();
  if (n < 2) return std::nullopt;
  std::vector<double> x = values;
  sort_numbers(x);
  const auto at = [&](double tau) {
    const double r = std::max(tau * static_cast<double>(n - 1), 0.0);
    const size_t i = static_cast<size_t>(std::floor(r));
    if (i + 1 < n)
      return (r - static_cast<double>(i)) * x[i + 1] + (1.0 - (r - static_cast<double>(i))) * x[i];
    return x[i];
  };
  return std::make_pair(at(0.5), at(0.9));
}

}  // namespace zorv
