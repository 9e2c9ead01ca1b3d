// Where to park a bid below the market: fill statistics over the market history (one sample of
// the lowest supported price about every 30 s), the best price per unit of speed, and the fill
// shares by hour of day that the profit guard's plan (nicehash/park_plan.hpp) weighs.
//
// Pure computations over their arguments. The overloads without a ParkContext read the
// process-wide values (trading limits, tuned parameters, the fill curve and the time of the last
// market shift) once per call; the rest take them explicitly. Safe from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "core/settings.hpp"
#include "market/market_memory.hpp"

namespace zorv {

inline constexpr double kParkStep = 0.0005;       // BTC/EH/day between candidates
inline constexpr double kParkSearchDepth = 0.03;  // how far below the top the search looks
inline constexpr size_t kParkMaxCandidates = 61;
inline constexpr double kParkMinCoveredHours = 24.0;
inline constexpr double kHourModelMinHours = 48.0;
inline constexpr double kMaxSampleGapSecs = 300.0;
inline constexpr double kPreShiftWeight = 0.25;

// The process-wide values the searches depend on, read once.
struct ParkContext {
  double market_floor = 0.4;
  double min_margin_pct = 1.0;
  double order_limit_ehs = 0.001;  // smallest order speed
  double max_limit_ehs = 0.005;    // largest order speed
  int64_t shift_time = 0;          // Unix seconds of the latest market shift, 0 = none
  FillValues curve{};
  friend bool operator==(const ParkContext&, const ParkContext&) = default;
};
// The same with explicit limits and shift time, and the shared fill curve.
ParkContext park_context(const TradingLimits& limits, int64_t shift_time);
// From trading_limits(), last_shift_time and shared_fill_curve().
ParkContext current_park_context();

struct ParkEstimate {
  double price = 0;  // 4 decimals
  double fill_share = 0;
  double profit_per_unit = 0;
  double covered_hours = 0;
  bool hour_model = false;
};

// Largest multiple of 0.0001 at or below the price (exactly, despite binary fractions).
double floor_to_4_decimals(double price);
// Nearest multiple of 0.0001, halves away from zero.
double round_to_4_decimals(double price);

// Hours of history covered: the gaps between samples, each held to 0..300 s.
double covered_hours(const MarketHistory& history);

// Weight of each sample: the gap to the next one (0..300 s), a quarter before the latest shift;
// the last sample weighs nothing.
std::vector<double> sample_weights(const MarketHistory& history, int64_t shift_time);

// The chance a bid fills when the market clears at that price (the history's exact-fill flag
// picks the rule).
double fill_probability(const MarketHistory& history, double bid, double clearing);
double fill_probability(const MarketHistory& history, double bid, double clearing,
                        const FillValues& curve);

// Weighted share of the history in which a bid at the price would have filled; 0 without weight.
double fill_share_at_price(const MarketHistory& history, double price);
double fill_share_at_price(const MarketHistory& history, double price, const ParkContext& ctx);

// Per group: the sum of weight × fill_probability of the candidate against each clearing price.
std::vector<double> fill_weighted_sums(
    double candidate, const std::vector<std::vector<std::pair<double, double>>>& groups,
    bool exact_fill, const FillValues& curve);

// Per candidate, its fill share for each UTC hour of day against the context's curve: the share
// over all samples, or with the tuned hour model each hour's span pulled towards it.
std::vector<HourlyShares> hourly_candidate_shares(const MarketHistory& history,
                                                  const std::vector<double>& candidates,
                                                  const TunedParams& tuned, const ParkContext& ctx);

// The candidate prices of a search from the top down: 0.0005 apart, 4 decimals, at most 61,
// none below the floor or more than 0.03 below the top.
std::vector<double> park_candidates(double top, double market_floor);

// Price that maximises the expected profit per unit of speed; none under 24 h of history.
std::optional<ParkEstimate> best_park_price(const MarketHistory& history, double revenue,
                                            double top_price, bool use_hour_model,
                                            uint32_t hour_now, const TunedParams& tuned);
std::optional<ParkEstimate> best_park_price(const MarketHistory& history, double revenue,
                                            double top_price, bool use_hour_model,
                                            uint32_t hour_now, const TunedParams& tuned,
                                            const ParkContext& ctx);
// best_park_price with the process-wide TunedParams.
std::optional<ParkEstimate> tuned_best_park_price(const MarketHistory& history, double revenue,
                                                  double top_price, bool use_hour_model,
                                                  uint32_t hour_now);

// A market history for a replay that searches every few samples: it keeps the search's sums as
// samples come and go (covered time, weights per hour of day, and per 0.0001 price cell the
// weight and its offset within the cell), so a search costs the price cells near the candidates
// rather than the week of samples. Weights are those of sample_weights for its shift time.
class ParkWindow {
 public:
  ParkWindow(double band, bool exact_fill, int64_t shift_time);
  // Appends a sample and drops those older than seven days, as push_market_sample does.
  void push(int64_t at, std::optional<double> price);

  double covered_hours() const { return covered_secs_ / 3600.0; }
  // The same samples as a MarketHistory.
  MarketHistory history() const;

  struct Cell {
    double weight = 0;       // exact: whole seconds, quartered before the shift
    long double offset = 0;  // sum of weight x (price - the cell's low edge)
  };
  using Cells = std::map<int64_t, Cell>;

 private:
  friend std::vector<std::optional<ParkEstimate>> best_park_prices(const ParkWindow&, double,
                                                                   double, bool, uint32_t,
                                                                   const std::vector<TunedParams>&,
                                                                   const ParkContext&);
  struct Entry {
    MarketSample sample;
    double gap = 0;     // to the next sample, 0..300 s
    double weight = 0;  // the gap, a quarter before the shift
  };
  void count(const Entry& e, double sign);

  double band_;
  bool exact_fill_;
  int64_t shift_time_;
  std::deque<Entry> samples_;
  double covered_secs_ = 0;
  double total_weight_ = 0;
  std::array<double, 24> hour_weight_{};
  Cells all_;
  std::array<Cells, 24> by_hour_;
};

// best_park_price over a window, with its shift time in place of the context's. With the fill
// curve the shares agree with the history's search to rounding; with exact fills, bit for bit.
std::optional<ParkEstimate> best_park_price(const ParkWindow& window, double revenue,
                                            double top_price, bool use_hour_model,
                                            uint32_t hour_now, const TunedParams& tuned,
                                            const ParkContext& ctx);
// The same for several settings at once, one result each in their order: the sums they share
// are worked out once.
std::vector<std::optional<ParkEstimate>> best_park_prices(const ParkWindow& window, double revenue,
                                                          double top_price, bool use_hour_model,
                                                          uint32_t hour_now,
                                                          const std::vector<TunedParams>& tuned,
                                                          const ParkContext& ctx);

}  // namespace zorv
