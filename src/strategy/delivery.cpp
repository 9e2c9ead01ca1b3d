#include "strategy/delivery.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace zorv {

namespace {

// The running total (column 1 or 2) at time t: linear between the earliest enclosing pair, the
// last total after the last sample, none before the first.
std::optional<double> total_at(const std::vector<DeliverySample>& s, size_t column, double t) {
  if (s.empty() || t < s.front()[0]) return std::nullopt;
  if (t >= s.back()[0]) return s.back()[column];
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const double t0 = s[i][0], t1 = s[i + 1][0];
    if (t0 <= t && t <= t1) {
      if (t1 == t0) return s[i][column];
      const double f = (t - t0) / (t1 - t0);
      return s[i][column] + f * (s[i + 1][column] - s[i][column]);
    }
  }
  return s.back()[column];
}

}  // namespace

std::vector<DeliveryHour> hourly_delivery_series(const std::vector<DeliverySample>& s, int lag) {
  std::vector<DeliveryHour> out;
  if (s.size() < 3) return out;
  const double t0 = s.front()[0];
  const double tn = s.back()[0];
  const double lag_secs = 3600.0 * lag;
  for (double e = t0 + (lag + 1) * 3600.0; e <= tn + 1; e += 3600.0) {
    const auto credit_now = total_at(s, 1, e);
    const auto credit_before = total_at(s, 1, e - 3600.0);
    const auto billed_now = total_at(s, 2, e - lag_secs);
    const auto billed_before = total_at(s, 2, e - 3600.0 - lag_secs);
    if (!credit_now || !credit_before || !billed_now || !billed_before) continue;
    const double billed_sats = (*billed_now - *billed_before) * 100000000.0;
    if (!(billed_sats >= 50)) continue;
    const double ratio =
        std::clamp((*credit_now - *credit_before) * 100000000.0 / billed_sats, 0.0, 3.0);
    out.push_back(DeliveryHour{e, ratio, billed_sats});
  }
  return out;
}

KalmanDelivery kalman_delivery(const std::vector<DeliveryHour>& h) {
  KalmanDelivery k;
  double level = 1, p = 0.0225, r = 0.0625, sum = 0;
  std::vector<double> levels;
  levels.reserve(h.size());
  for (size_t i = 0; i < h.size(); ++i) {
    if (i == 0)
      p += 0.000016;
    else
      p += 0.000016 * std::max((h[i].end - h[i - 1].end) / 3600.0, 0.0);
    const double w = std::max(h[i].billed_sats / 1000.0, 0.05);
    const double nu = h[i].ratio - level;
    const double s = r / w + p;
    r = std::clamp(0.9 * r + 0.1 * std::max(0.0, (nu * nu - p) * w), 0.0004, 1.0);
    const double gain = p / s;
    level += gain * nu;
    p *= (1.0 - gain);
    sum += nu * nu / s;
    levels.push_back(level);
  }
  const size_t n = h.size();
  for (size_t j = 3; j + 6 < n; ++j) {
    double billed = 0, weighted = 0;
    for (size_t i = j + 1; i <= j + 6; ++i) {
      billed += h[i].billed_sats;
      weighted += h[i].billed_sats * h[i].ratio;
    }
    if (billed > 0) conformal_update(k.band, std::fabs(weighted / billed - levels[j]));
  }
  k.level = level;
  k.variance = p;
  k.observation_noise = r;
  k.innovation_sum = sum;
  k.count = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
  return k;
}

}  // namespace zorv
