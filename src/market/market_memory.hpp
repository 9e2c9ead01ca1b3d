// What the engine remembers of the market: a detector of lasting moves of the price level, the
// fill curve fitted from the engine's fill tallies, the market history filled at start from the
// last seven days of order-book recordings, and the per-hour scoring of candidate park prices.
//
// Everything here runs on the main loop's task except the process-wide FillCurve, which sits
// behind a read-write lock: store_shared_model replaces it whole while fill_probability reads.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "platform/json.hpp"

namespace zorv {

// ---- Market-shift detector ----

// Unix seconds of the last level shift; the start-up sets it from the record, the engine cycle
// on a shift alarm.
extern std::atomic<int64_t> last_shift_time;

inline constexpr int64_t kShiftSampleGapSecs = 600;
inline constexpr uint32_t kShiftWarmupSamples = 36;

struct ShiftDetector {
  double mean = 0;
  double variance = 0;
  double up_sum = 0;    // never negative
  double down_sum = 0;  // never negative
  int64_t last_sample_at = 0;
  int64_t up_run_start = 0;
  int64_t down_run_start = 0;
  uint32_t samples = 0;
};

// The spread around the detector's baseline, never below 0.001.
double shift_baseline_spread(const ShiftDetector& detector);

struct ShiftAlarm {
  int64_t start_at = 0;  // when the run that raised the alarm began
  double size = 0;       // the sample minus the old level; positive for a move up
  friend bool operator==(const ShiftAlarm&, const ShiftAlarm&) = default;
};

// Takes at most one sample every 600 s; none, or an alarm when the level moved for good.
std::optional<ShiftAlarm> update_shift_detector(ShiftDetector& detector, int64_t now, double x);
// The "regime" notice text of an alarm.
std::string shift_alarm_text(const ShiftAlarm& alarm);

// ---- Fill curve ----

inline constexpr size_t kFillOffsets = 13;
using FillValues = std::array<double, kFillOffsets>;
// The price offsets of the curve from the lowest supported price, BTC per EH per day.
inline constexpr FillValues kFillOffsetPrices = {-0.003,  -0.0025, -0.002, -0.0015, -0.001,
                                                 -0.0005, 0.0,     0.0005, 0.001,   0.0015,
                                                 0.002,   0.0025,  0.003};

// The 13 curve values from fills observed and observations per offset: a prior of 20
// observations (no fills below the price, all fills at and above it), made non-decreasing and
// scaled so the top offset reads 1 once its fitted value reaches 0.05.
FillValues fit_monotone_buckets(std::span<const double, kFillOffsets> fill_sum,
                                std::span<const double, kFillOffsets> fill_n);

// Replaces the process-wide FillCurve whole. Until the first store it holds the fit of empty
// tallies.
void store_shared_model(const FillValues& curve);
// A copy of the process-wide FillCurve.
FillValues shared_fill_curve();

// The chance (0..1) that a bid at candidate fills against the lowest supported price: with
// exact_fill, 1 at or above the price (1e-9 slack) else 0; otherwise the FillCurve at the offset
// candidate - price, flat beyond the ends and straight-line between grid points.
double fill_probability(bool exact_fill, double candidate, double price);
// The same against a given curve.
double fill_probability_on(const FillValues& curve, bool exact_fill, double candidate,
                           double price);

// ---- Market history ----

inline constexpr int64_t kMarketHistorySecs = 604'800;

struct MarketSample {
  int64_t at = 0;               // Unix seconds
  std::optional<double> price;  // the lowest supported price of that moment
  friend bool operator==(const MarketSample&, const MarketSample&) = default;
};

struct MarketHistory {
  std::vector<MarketSample> samples;  // oldest first
  double band = 0.03;
  bool exact_fill = false;  // count a bid as filled exactly when at or above the price
};

// The samples seven days hold at one every gap_secs, the start and the end both kept.
constexpr size_t market_week_samples(int64_t gap_secs) {
  return static_cast<size_t>(kMarketHistorySecs / gap_secs) + 1;
}

// Takes room for at least `most` samples and writes it once, so a week's window that fills at
// its sampling gap raises resident memory at the start and not a little every sample for a week.
// The samples held stay as they are; a history that outgrows the room still grows.
void reserve_market_history(MarketHistory& history, size_t most);

// Appends a sample and drops those older than seven days.
void push_market_sample(MarketHistory& history, int64_t at, std::optional<double> price);
// Passes every priced sample of the history through the detector in order; alarms are dropped.
void warm_shift_detector(ShiftDetector& detector, const MarketHistory& history);

// ---- Hourly fill table and candidate scoring ----

struct HourlyFill {
  double weight = 0;                             // the hour's total weight
  std::vector<std::pair<double, double>> pairs;  // (price, weight)
};
// One entry per UTC hour.
using HourlyFillTable = std::array<HourlyFill, 24>;
using HourlyShares = std::array<double, 24>;

// Per UTC hour: the sum over the hour's pairs of weight x fill_probability(candidate, price).
HourlyShares fill_weighted_sums(const HourlyFillTable& table, bool exact_fill, double candidate);
// For each candidate, 24 expected fill shares (one per UTC hour): the day's share, pooled with
// the neighbouring hours of the tuned span when the by-hour model is on.
std::vector<HourlyShares> score_price_candidates(std::span<const double> candidates,
                                                 const HourlyFillTable& table, double total_weight,
                                                 bool exact_fill, const TunedParams& tuned);

// ---- Quant report series ----

struct QuantSample {
  int64_t at = 0;  // Unix seconds
  double value = 0;
};

// One [time, value] array per sample (value null when not finite).
Json quant_series_json(std::span<const QuantSample> samples);
Json quant_series_json_2(std::span<const QuantSample> samples);

}  // namespace zorv
