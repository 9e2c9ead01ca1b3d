#include "market/market_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/time.hpp"
#include "records/dip_results.hpp"

namespace zorv {

std::atomic<int64_t> last_shift_time{0};
namespace {

// ---- Detector constants ----
constexpr double kRunSlack = 0.5;
constexpr double kAlarmSum = 6.0;
constexpr double kMinShift = 0.0015;
constexpr double kMinSigma = 0.001;
constexpr double kFollowSamples = 144.0;

// ---- Fit constants ----
constexpr double kPriorWeight = 20.0;
constexpr size_t kFirstAtPrice = 6;
constexpr double kTopFloor = 0.05;
constexpr double kGridStep = 0.0005;

FillValues empty_tallies_fit() {
  const FillValues zeros{};
  return fit_monotone_buckets(zeros, zeros);
}

struct SharedCurve {
  std::shared_mutex lock;
  FillValues values = empty_tallies_fit();
};

SharedCurve& shared_curve() {
  static SharedCurve* curve = new SharedCurve();  // never destroyed: read by live threads at exit
  return *curve;
}

// A JSON integer within 64 signed bits; any other form is 0.

Json quant_series(std::span<const QuantSample> samples) {
  Json out = Json::array();
  for (const QuantSample& s : samples)
    out.push_back(Json::array({s.at, std::isfinite(s.value) ? Json(s.value) : Json(nullptr)}));
  return out;
}

}  // namespace

// ---- Market-shift detector ----

std::optional<ShiftAlarm> update_shift_detector(ShiftDetector& d, int64_t now, double x) {
  if (saturating_sub(now, d.last_sample_at) < kShiftSampleGapSecs) return std::nullopt;
  d.last_sample_at = now;

  if (d.samples < kShiftWarmupSamples) {
    d.samples += 1;
    const double n = d.samples;
    const double delta = x - d.mean;
    d.mean += delta / n;
    d.variance += ((x - d.mean) * delta - d.variance) / n;
    return std::nullopt;
  }

  if (d.up_sum == 0.0) d.up_run_start = now;
  if (d.down_sum == 0.0) d.down_run_start = now;
  const double diff = x - d.mean;
  const double z = diff / std::max(std::sqrt(d.variance), kMinSigma);
  d.up_sum = std::max(0.0, d.up_sum + z - kRunSlack);
  d.down_sum = std::max(0.0, d.down_sum - z - kRunSlack);
  if (d.samples < std::numeric_limits<uint32_t>::max()) d.samples += 1;

  if (std::fabs(diff) >= kMinShift && !(d.up_sum <= kAlarmSum && d.down_sum <= kAlarmSum)) {
    ShiftAlarm alarm{d.up_sum > kAlarmSum ? d.up_run_start : d.down_run_start, diff};
    d.mean = x;
    d.up_sum = 0.0;
    d.down_sum = 0.0;
    return alarm;
  }
  const double h = diff / kFollowSamples;
  d.mean += h;
  d.variance = (d.variance + h * diff) * (kFollowSamples - 1.0) / kFollowSamples;
  return std::nullopt;
}

std::string shift_alarm_text(const ShiftAlarm& alarm) {
  return fmt::format(
      "market shift {} {:+.4f} detected (from {} UTC) - older fill data now counts {:.0f}%",
      alarm.size > 0.0 ? "UP" : "DOWN", alarm.size, utc_hh_mm(alarm.start_at), 25.0);
}

// ---- Fill curve ----

FillValues fit_monotone_buckets(std::span<const double, kFillOffsets> fill_sum,
                                std::span<const double, kFillOffsets> fill_n) {
  struct Block {
    double value;
    double weight;
    size_t width;
  };
  std::vector<Block> blocks;
  blocks.reserve(kFillOffsets);
  for (size_t i = 0; i < kFillOffsets; ++i) {
    const double prior = i >= kFirstAtPrice ? kPriorWeight : 0.0;
    const double weight = fill_n[i] + kPriorWeight;
    blocks.push_back(Block{(fill_sum[i] + prior) / weight, weight, 1});
    while (blocks.size() >= 2 && blocks[blocks.size() - 2].value > blocks.back().value) {
      const Block b = blocks.back();
      blocks.pop_back();
      Block& a = blocks.back();
      a.value = (a.value * a.weight + b.value * b.weight) / (a.weight + b.weight);
      a.weight += b.weight;
      a.width += b.width;
    }
  }
  FillValues out{};
  size_t i = 0;
  for (const Block& b : blocks)
    for (size_t k = 0; k < b.width; ++k) out[i++] = b.value;
  const double top = std::max(out[kFillOffsets - 1], kTopFloor);
  for (double& v : out) v = std::clamp(v / top, 0.0, 1.0);
  return out;
}

void store_shared_model(const FillValues& curve) {
  SharedCurve& shared = shared_curve();
  std::unique_lock lock(shared.lock);
  shared.values = curve;
}

FillValues shared_fill_curve() {
  SharedCurve& shared = shared_curve();
  std::shared_lock lock(shared.lock);
  return shared.values;
}

double fill_probability_on(const FillValues& curve, bool exact_fill, double candidate,
                           double price) {
  if (exact_fill) return candidate >= price - 1e-9 ? 1.0 : 0.0;
  const double offset = candidate - price;
  // No finite offset means no usable price: never count it as a fill.
  if (std::isnan(offset)) return 0.0;
  if (offset <= kFillOffsetPrices.front()) return curve.front();
  if (offset >= kFillOffsetPrices.back()) return curve.back();
  const double pos = (offset - kFillOffsetPrices.front()) / kGridStep;
  const size_t i = std::min<size_t>(static_cast<size_t>(pos), kFillOffsets - 2);
  const double frac = std::clamp(pos - static_cast<double>(i), 0.0, 1.0);
  return curve[i] + (curve[i + 1] - curve[i]) * frac;
}

double fill_probability(bool exact_fill, double candidate, double price) {
  if (exact_fill) return fill_probability_on(FillValues{}, true, candidate, price);
  return fill_probability_on(shared_fill_curve(), false, candidate, price);
}

// ---- Market history ----

void reserve_market_history(MarketHistory& history, size_t most) {
  std::vector<MarketSample>& s = history.samples;
  if (s.capacity() >= most) return;
  const size_t held = s.size();
  s.reserve(most);
  // Pages of the room are only made resident once written.
  s.resize(most);
  s.resize(held);
}

void push_market_sample(MarketHistory& history, int64_t at, std::optional<double> price) {
  std::vector<MarketSample>& s = history.samples;
  // One sample out, usually, before one in: the kept samples move down in the room they have.
  auto kept = s.begin();
  while (kept != s.end() && saturating_sub(at, kept->at) > kMarketHistorySecs) ++kept;
  s.erase(s.begin(), kept);
  s.push_back(MarketSample{at, price});
}

void warm_shift_detector(ShiftDetector& detector, const MarketHistory& history) {
  for (const MarketSample& s : history.samples)
    if (s.price) (void)update_shift_detector(detector, s.at, *s.price);
}

// ---- Hourly fill table and candidate scoring ----

namespace {

HourlyShares weighted_sums_on(const FillValues& curve, const HourlyFillTable& table,
                              bool exact_fill, double candidate) {
  HourlyShares sums{};
  for (size_t h = 0; h < table.size(); ++h)
    for (const auto& [price, weight] : table[h].pairs)
      sums[h] += weight * fill_probability_on(curve, exact_fill, candidate, price);
  return sums;
}

}  // namespace

HourlyShares fill_weighted_sums(const HourlyFillTable& table, bool exact_fill, double candidate) {
  return weighted_sums_on(shared_fill_curve(), table, exact_fill, candidate);
}

std::vector<HourlyShares> score_price_candidates(std::span<const double> candidates,
                                                 const HourlyFillTable& table, double total_weight,
                                                 bool exact_fill, const TunedParams& tuned) {
  const FillValues curve = shared_fill_curve();
  std::vector<HourlyShares> out;
  out.reserve(candidates.size());
  for (const double candidate : candidates) {
    const HourlyShares sums = weighted_sums_on(curve, table, exact_fill, candidate);
    double all = 0.0;
    for (const double s : sums) all += s;
    const double e = total_weight > 0.0 ? all / total_weight : 0.0;
    HourlyShares shares;
    shares.fill(e);
    if (tuned.by_hour) {
      const double prior = tuned.hour_prior_secs;
      for (size_t h = 0; h < 24; ++h) {
        double s = 0.0;
        double w = 0.0;
        for (uint64_t k = 0; k < tuned.hour_span; ++k) {
          const size_t hour = (h + k) % 24;
          s += sums[hour];
          w += table[hour].weight;
        }
        shares[h] = (s + prior * e) / (w + prior);
      }
    }
    out.push_back(shares);
  }
  return out;
}

// ---- Quant report series ----

Json quant_series_json(std::span<const QuantSample> samples) { return quant_series(samples); }
Json quant_series_json_2(std::span<const QuantSample> samples) { return quant_series(samples); }

double shift_baseline_spread(const ShiftDetector& d) {
  return std::max(std::sqrt(d.variance), 0.001);
}

}  // namespace zorv
