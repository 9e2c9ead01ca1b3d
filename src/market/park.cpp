#include "market/park.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/money.hpp"
#include "records/dip_results.hpp"

namespace zorv {

namespace {

uint32_t utc_hour_of(int64_t at) {
  int64_t secs = at % 86400;
  if (secs < 0) secs += 86400;
  return static_cast<uint32_t>(secs / 3600);
}

double gap_secs(int64_t from, int64_t to) {
  const double gap = static_cast<double>(to) - static_cast<double>(from);
  return std::clamp(gap, 0.0, kMaxSampleGapSecs);
}

double search_top(double price) { return floor_to_4_decimals(price); }

}  // namespace

ParkContext park_context(const TradingLimits& limits, int64_t shift_time) {
  ParkContext ctx;
  ctx.market_floor = limits.market_floor;
  ctx.min_margin_pct = limits.min_margin_pct;
  ctx.order_limit_ehs = limits.order_limit_ehs;
  ctx.max_limit_ehs = limits.max_limit_ehs;
  ctx.shift_time = shift_time;
  ctx.curve = shared_fill_curve();
  return ctx;
}

ParkContext current_park_context() {
  return park_context(trading_limits(), last_shift_time.load(std::memory_order_relaxed));
}

double floor_to_4_decimals(double price) {
  if (!std::isfinite(price)) return price;
  const double steps = std::floor(price * 10000.0);
  // price × 10000 may land just below a whole step (0.4696 × 10000 = 4695.999...); take the
  // next step when it is still at or below the price.
  const double up = (steps + 1.0) / 10000.0;
  if (up <= price) return up;
  const double down = steps / 10000.0;
  if (down <= price) return down;
  return (steps - 1.0) / 10000.0;
}

double round_to_4_decimals(double price) { return std::round(price * 10000.0) / 10000.0; }

double covered_hours(const MarketHistory& history) {
  const auto& s = history.samples;
  if (s.size() < 2) return 0.0;
  double secs = 0.0;
  for (size_t i = 0; i + 1 < s.size(); ++i) secs += gap_secs(s[i].at, s[i + 1].at);
  return secs / 3600.0;
}

std::vector<double> sample_weights(const MarketHistory& history, int64_t shift_time) {
  const auto& s = history.samples;
  std::vector<double> weights(s.size(), 0.0);
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const double factor = s[i].at < shift_time ? kPreShiftWeight : 1.0;
    weights[i] = gap_secs(s[i].at, s[i + 1].at) * factor;
  }
  return weights;
}

double fill_probability(const MarketHistory& history, double bid, double clearing,
                        const FillValues& curve) {
  return fill_probability_on(curve, history.exact_fill, bid, clearing);
}

double fill_probability(const MarketHistory& history, double bid, double clearing) {
  return fill_probability(history, bid, clearing, shared_fill_curve());
}

namespace {

double fill_share_with(const MarketHistory& history, const std::vector<double>& weights,
                       double price, const FillValues& curve) {
  double filled = 0.0;
  double total = 0.0;
  for (size_t i = 0; i < weights.size(); ++i) {
    const double w = weights[i];
    total += w;
    const auto& clearing = history.samples[i].price;
    if (clearing && w > 0.0)
      filled += w * fill_probability_on(curve, history.exact_fill, price, *clearing);
  }
  return total > 0.0 ? filled / total : 0.0;
}

// The clearing prices of a set of samples with their weights merged per price, in ascending
// order, so a search can sum the fills of one bid without walking every sample: beyond the
// curve's reach (±0.003) the chance is the curve's end value and prefix sums give the weight.
class ClearingTable {
 public:
  ClearingTable(const FillValues& curve, bool exact_fill) : curve_(curve), exact_(exact_fill) {}

  void add(double price, double weight) {
    // The market price holds for many samples in a row: merge runs before the sort.
    if (!raw_.empty() && raw_.back().first == price)
      raw_.back().second += weight;
    else
      raw_.emplace_back(price, weight);
  }

  void finish() {
    std::sort(raw_.begin(), raw_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    prices_.clear();
    weights_.clear();
    for (const auto& [price, weight] : raw_) {
      if (!prices_.empty() && prices_.back() == price) {
        weights_.back() += weight;
      } else {
        prices_.push_back(price);
        weights_.push_back(weight);
      }
    }
    raw_.clear();
    raw_.shrink_to_fit();
    prefix_.assign(weights_.size() + 1, 0.0);
    for (size_t i = 0; i < weights_.size(); ++i) prefix_[i + 1] = prefix_[i] + weights_[i];
  }

  // The sum of weight × fill chance of a bid at x.
  double filled(double x) const {
    // A little beyond the curve's reach, so the flat ends are exact whatever the rounding.
    const double reach = 0.0031;
    const auto lo = std::lower_bound(prices_.begin(), prices_.end(), x - reach) - prices_.begin();
    const auto hi = std::upper_bound(prices_.begin(), prices_.end(), x + reach) - prices_.begin();
    const double below = prefix_[lo];                   // bid far above: the top value
    const double above = prefix_.back() - prefix_[hi];  // bid far below: the bottom value
    double sum = below * (exact_ ? 1.0 : curve_.back()) + above * (exact_ ? 0.0 : curve_.front());
    for (auto i = lo; i < hi; ++i)
      sum += weights_[i] * fill_probability_on(curve_, exact_, x, prices_[i]);
    return sum;
  }

 private:
  const FillValues& curve_;
  bool exact_;
  std::vector<std::pair<double, double>> raw_;
  std::vector<double> prices_;
  std::vector<double> weights_;
  std::vector<double> prefix_;
};

}  // namespace

double fill_share_at_price(const MarketHistory& history, double price, const ParkContext& ctx) {
  return fill_share_with(history, sample_weights(history, ctx.shift_time), price, ctx.curve);
}

double fill_share_at_price(const MarketHistory& history, double price) {
  return fill_share_at_price(history, price, current_park_context());
}

std::vector<double> fill_weighted_sums(
    double candidate, const std::vector<std::vector<std::pair<double, double>>>& groups,
    bool exact_fill, const FillValues& curve) {
  std::vector<double> sums;
  sums.reserve(groups.size());
  for (const auto& group : groups) {
    double sum = 0.0;
    for (const auto& [clearing, weight] : group)
      sum += weight * fill_probability_on(curve, exact_fill, candidate, clearing);
    sums.push_back(sum);
  }
  return sums;
}

std::vector<double> park_candidates(double top, double market_floor) {
  std::vector<double> out;
  if (!std::isfinite(top)) return out;
  const double lowest = std::max(top - kParkSearchDepth, market_floor) - 1e-9;
  for (size_t k = 0; k < kParkMaxCandidates; ++k) {
    const double x = round_to_4_decimals(top - static_cast<double>(k) * kParkStep);
    if (!(x >= lowest)) break;
    out.push_back(x);
  }
  return out;
}

namespace {

bool in_hour_span(uint32_t hour, uint32_t hour_now, const TunedParams& tuned) {
  return (hour + 24 - hour_now % 24) % 24 < tuned.hour_span;
}

// What a search needs besides the candidates: the covered time, the total and span weights and,
// per candidate, the weighted fills over the whole history and over the span's hours.
struct ParkSums {
  double hours = 0;
  bool hour_model = false;
  double total_weight = 0;
  double span_weight = 0;
  std::vector<double> all_filled;
  std::vector<double> span_filled;
};

// The candidate that earns most per unit of speed (a later one only when better by 0.01 sats).
std::optional<ParkEstimate> pick_park_price(const std::vector<double>& candidates,
                                            const ParkSums& sums, double revenue, double band,
                                            const TunedParams& tuned) {
  std::optional<ParkEstimate> kept;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const double x = candidates[k];
    double share = sums.total_weight > 0.0 ? sums.all_filled[k] / sums.total_weight : 0.0;
    if (sums.hour_model)
      share = (share * tuned.hour_prior_secs + sums.span_filled[k]) /
              (sums.span_weight + tuned.hour_prior_secs);
    const double per_unit = (revenue - (1.0 + band) * x) * share * 0.001 * kSatsPerBtcF;
    if (!(per_unit > 0.0)) continue;
    if (!kept) {
      if (share > 0.0) kept = ParkEstimate{x, share, per_unit, sums.hours, sums.hour_model};
    } else if (per_unit > kept->profit_per_unit + 0.01) {
      kept = ParkEstimate{x, share, per_unit, sums.hours, sums.hour_model};
    }
  }
  if (kept) kept->price = round_to_4_decimals(kept->price);
  return kept;
}

}  // namespace

std::optional<ParkEstimate> best_park_price(const MarketHistory& history, double revenue,
                                            double top_price, bool use_hour_model,
                                            uint32_t hour_now, const TunedParams& tuned,
                                            const ParkContext& ctx) {
  ParkSums sums;
  sums.hours = covered_hours(history);
  if (sums.hours < kParkMinCoveredHours) return std::nullopt;
  const std::vector<double> candidates = park_candidates(search_top(top_price), ctx.market_floor);
  const std::vector<double> weights = sample_weights(history, ctx.shift_time);
  sums.hour_model = tuned.by_hour && sums.hours >= kHourModelMinHours && use_hour_model;

  ClearingTable all(ctx.curve, history.exact_fill);
  ClearingTable span(ctx.curve, history.exact_fill);
  for (size_t i = 0; i < weights.size(); ++i) {
    sums.total_weight += weights[i];
    const auto& clearing = history.samples[i].price;
    if (clearing && weights[i] > 0.0) all.add(*clearing, weights[i]);
    if (!sums.hour_model) continue;
    if (in_hour_span(utc_hour_of(history.samples[i].at), hour_now, tuned)) {
      sums.span_weight += weights[i];
      if (clearing && weights[i] > 0.0) span.add(*clearing, weights[i]);
    }
  }
  all.finish();
  span.finish();
  for (double x : candidates) {
    sums.all_filled.push_back(all.filled(x));
    sums.span_filled.push_back(sums.hour_model ? span.filled(x) : 0.0);
  }
  return pick_park_price(candidates, sums, revenue, history.band, tuned);
}

// ---- ParkWindow ----

namespace {

constexpr double kCellsPerUnit = 10000.0;  // candidates sit on this grid
constexpr int64_t kFarCell = int64_t{1} << 50;
constexpr double kMaxCellPrice = 1e9;
// Offsets from a candidate, in cells, where the fill curve's first and last values start.
constexpr int64_t kCurveCells = 30;
constexpr int64_t kGridCells = 5;  // cells per step of the curve's grid

int64_t cell_of(double price) {
  const double c = std::floor(price * kCellsPerUnit);
  if (!(c < static_cast<double>(kFarCell))) return kFarCell;  // also +inf
  if (!(c > -static_cast<double>(kFarCell))) return -kFarCell;
  return static_cast<int64_t>(c);
}

long double offset_in_cell(double price, int64_t cell) {
  if (cell == kFarCell || cell == -kFarCell) return 0;  // never within a candidate's reach
  return static_cast<long double>(price) - static_cast<long double>(cell) / kCellsPerUnit;
}

void add_to(ParkWindow::Cells& cells, int64_t key, double weight, long double offset) {
  ParkWindow::Cell& c = cells[key];
  c.weight += weight;
  c.offset += offset;
  // Erasing an emptied cell also drops the rounding its offset sum gathered.
  if (c.weight == 0.0) cells.erase(key);
}

// The cells between lo and hi (inclusive) laid out densely, with the weight of those outside.
struct DenseCells {
  int64_t lo = 0;
  std::vector<double> weight;
  std::vector<long double> offset;
  double below = 0;  // cells under lo
  double above = 0;  // cells over hi
  // Prefix sums over the dense cells, entry i covering the cells before i: the weight, the
  // weight times the cell's place from lo (both exact), and the offset sum in fifths of the
  // curve's grid step.
  std::vector<double> weights, placed, offsets;

  // Empty when hi_cell is below lo_cell.
  DenseCells(int64_t lo_cell, int64_t hi_cell)
      : lo(lo_cell),
        weight(static_cast<size_t>(std::max<int64_t>(hi_cell - lo_cell + 1, 0)), 0.0),
        offset(weight.size(), 0.0L) {}

  void add(const ParkWindow::Cells& cells) {
    const int64_t hi = lo + static_cast<int64_t>(weight.size()) - 1;
    for (auto it = cells.begin(); it != cells.end() && it->first < lo; ++it)
      below += it->second.weight;
    for (auto it = cells.lower_bound(lo); it != cells.end(); ++it) {
      const auto& [key, c] = *it;
      if (key > hi) {
        above += c.weight;
      } else {
        weight[static_cast<size_t>(key - lo)] += c.weight;
        offset[static_cast<size_t>(key - lo)] += c.offset;
      }
    }
  }

  void finish() {
    const size_t n = weight.size();
    weights.assign(n + 1, 0.0);
    placed.assign(n + 1, 0.0);
    offsets.assign(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
      weights[i + 1] = weights[i] + weight[i];
      placed[i + 1] = placed[i] + weight[i] * static_cast<double>(i);
      // Most cells of the range are empty: skip the wide arithmetic for them.
      const double scaled =
          weight[i] != 0.0 ? static_cast<double>(offset[i] * kCellsPerUnit / kGridCells) : 0.0;
      offsets[i + 1] = offsets[i] + scaled;
    }
  }

  // The sum of weight x fill chance of a bid at the candidate cell m, with the curve straight
  // between its grid points. A price p in cell c lies j = m - c cells below the bid less its
  // offset d in the cell, so within the curve segment s (j from 5s - 29 to 5s - 25) its chance
  // is curve[s] + slope x ((j + 30 - 5s) / 5 - d x 2000): a segment's cells add up through the
  // prefix sums.
  double filled(int64_t m, const FillValues& curve) const {
    // The dense range holds only occupied cells: a place outside it is its nearer end.
    const auto n = static_cast<int64_t>(weight.size());
    const auto index = [&](int64_t cell) {
      return static_cast<size_t>(std::clamp(cell - lo, int64_t{0}, n));
    };
    const auto between = [](const std::vector<double>& sums, size_t from, size_t to) {
      return sums[to] - sums[from];
    };
    const size_t first = index(m - kCurveCells);  // cells from here on are within the curve
    const size_t end = index(m + kCurveCells);    // up to here
    const double low = below + weights[first];
    const double high = above + between(weights, end, weights.size() - 1);
    double sum = low * curve.back() + high * curve.front();
    if (between(weights, first, end) == 0.0) return sum;
    for (int64_t seg = 0; seg + 1 < static_cast<int64_t>(kFillOffsets); ++seg) {
      const size_t from = index(m - kGridCells * seg + kCurveCells - kGridCells);
      const size_t to = index(m - kGridCells * seg + kCurveCells);
      const double w = between(weights, from, to);
      if (w == 0.0) continue;
      const auto s = static_cast<size_t>(seg);
      const double slope = curve[s + 1] - curve[s];
      // The sum of weight x (j + 30 - 5s) over the segment, from each cell's place.
      const double steps = static_cast<double>(m + kCurveCells - kGridCells * seg - lo) * w -
                           between(placed, from, to);
      sum += w * curve[s] + slope * (steps / kGridCells - between(offsets, from, to));
    }
    return sum;
  }
};

}  // namespace

ParkWindow::ParkWindow(double band, bool exact_fill, int64_t shift_time)
    : band_(band), exact_fill_(exact_fill), shift_time_(shift_time) {}

void ParkWindow::count(const Entry& e, double sign) {
  const double w = sign * e.weight;
  covered_secs_ += sign * e.gap;
  total_weight_ += w;
  const uint32_t hour = utc_hour_of(e.sample.at);
  hour_weight_[hour] += w;
  const auto& price = e.sample.price;
  // A price that is not a number never fills.
  if (!price || !(e.weight > 0.0) || std::isnan(*price)) return;
  const int64_t key = cell_of(*price);
  const long double offset = static_cast<long double>(w) * offset_in_cell(*price, key);
  add_to(all_, key, w, offset);
  add_to(by_hour_[hour], key, w, offset);
}

void ParkWindow::push(int64_t at, std::optional<double> price) {
  if (!samples_.empty()) {
    Entry& last = samples_.back();
    last.gap = gap_secs(last.sample.at, at);
    last.weight = last.gap * (last.sample.at < shift_time_ ? kPreShiftWeight : 1.0);
    count(last, 1.0);
  }
  samples_.push_back(Entry{MarketSample{at, price}});
  while (!samples_.empty() && saturating_sub(at, samples_.front().sample.at) > kMarketHistorySecs) {
    count(samples_.front(), -1.0);
    samples_.pop_front();
  }
}

MarketHistory ParkWindow::history() const {
  MarketHistory h;
  h.band = band_;
  h.exact_fill = exact_fill_;
  for (const Entry& e : samples_) h.samples.push_back(e.sample);
  return h;
}

std::vector<std::optional<ParkEstimate>> best_park_prices(const ParkWindow& window, double revenue,
                                                          double top_price, bool use_hour_model,
                                                          uint32_t hour_now,
                                                          const std::vector<TunedParams>& tuned,
                                                          const ParkContext& ctx) {
  std::vector<std::optional<ParkEstimate>> out(tuned.size());
  // A step rule has no slope to sum per cell, and a top far beyond any market leaves the cell
  // numbers' range: there the history's search serves, exactly.
  if (window.exact_fill_ || std::fabs(search_top(top_price)) >= kMaxCellPrice) {
    ParkContext own = ctx;
    own.shift_time = window.shift_time_;
    const MarketHistory history = window.history();
    for (size_t k = 0; k < tuned.size(); ++k)
      out[k] =
          best_park_price(history, revenue, top_price, use_hour_model, hour_now, tuned[k], own);
    return out;
  }
  const double hours = window.covered_hours();
  if (hours < kParkMinCoveredHours) return out;
  const std::vector<double> candidates = park_candidates(search_top(top_price), ctx.market_floor);
  if (candidates.empty()) return out;

  std::vector<int64_t> cells;
  for (double x : candidates) cells.push_back(std::llround(x * kCellsPerUnit));
  const auto [lowest, highest] = std::minmax_element(cells.begin(), cells.end());
  // Every cell a candidate's curve reaches that holds weight (the span's cells are among them).
  int64_t lo = *lowest - kCurveCells;
  int64_t hi = *highest + kCurveCells - 1;
  if (window.all_.empty()) {
    hi = lo - 1;
  } else {
    lo = std::max(lo, window.all_.begin()->first);
    hi = std::min(hi, window.all_.rbegin()->first);
  }
  DenseCells all(lo, hi);
  all.add(window.all_);
  all.finish();
  std::vector<double> all_filled;
  for (int64_t m : cells) all_filled.push_back(all.filled(m, ctx.curve));

  // Settings with the same span share its sums.
  std::map<uint64_t, std::pair<double, std::vector<double>>> spans;
  for (size_t k = 0; k < tuned.size(); ++k) {
    ParkSums sums;
    sums.hours = hours;
    sums.hour_model = tuned[k].by_hour && hours >= kHourModelMinHours && use_hour_model;
    sums.total_weight = window.total_weight_;
    sums.all_filled = all_filled;
    if (sums.hour_model) {
      auto [at, fresh] = spans.try_emplace(tuned[k].hour_span);
      auto& [span_weight, span_filled] = at->second;
      if (fresh) {
        DenseCells span(lo, hi);
        for (uint32_t h = 0; h < 24; ++h) {
          if (!in_hour_span(h, hour_now, tuned[k])) continue;
          span_weight += window.hour_weight_[h];
          span.add(window.by_hour_[h]);
        }
        span.finish();
        for (int64_t m : cells) span_filled.push_back(span.filled(m, ctx.curve));
      }
      sums.span_weight = span_weight;
      sums.span_filled = span_filled;
    } else {
      sums.span_filled.assign(candidates.size(), 0.0);
    }
    out[k] = pick_park_price(candidates, sums, revenue, window.band_, tuned[k]);
  }
  return out;
}

std::optional<ParkEstimate> best_park_price(const ParkWindow& window, double revenue,
                                            double top_price, bool use_hour_model,
                                            uint32_t hour_now, const TunedParams& tuned,
                                            const ParkContext& ctx) {
  return best_park_prices(window, revenue, top_price, use_hour_model, hour_now, {tuned}, ctx)
      .front();
}

std::optional<ParkEstimate> best_park_price(const MarketHistory& history, double revenue,
                                            double top_price, bool use_hour_model,
                                            uint32_t hour_now, const TunedParams& tuned) {
  return best_park_price(history, revenue, top_price, use_hour_model, hour_now, tuned,
                         current_park_context());
}

std::optional<ParkEstimate> tuned_best_park_price(const MarketHistory& history, double revenue,
                                                  double top_price, bool use_hour_model,
                                                  uint32_t hour_now) {
  return best_park_price(history, revenue, top_price, use_hour_model, hour_now, tuned_params());
}

namespace {

// score_price_candidates against the context's curve (one call sees one curve throughout), with
// each hour's pairs merged per clearing price.
std::vector<HourlyShares> score_candidates(const FillValues& curve,
                                           const std::vector<double>& candidates,
                                           const HourlyFillTable& table, double total,
                                           bool exact_fill, const TunedParams& tuned) {
  std::vector<ClearingTable> hours;
  hours.reserve(24);
  for (size_t h = 0; h < 24; ++h) {
    hours.emplace_back(curve, exact_fill);
    for (const auto& [clearing, weight] : table[h].pairs) hours.back().add(clearing, weight);
    hours.back().finish();
  }
  std::vector<HourlyShares> out;
  out.reserve(candidates.size());
  for (double c : candidates) {
    HourlyShares sums{};
    double all = 0.0;
    for (size_t h = 0; h < 24; ++h) {
      sums[h] = hours[h].filled(c);
      all += sums[h];
    }
    const double e = total > 0.0 ? all / total : 0.0;
    HourlyShares shares;
    shares.fill(e);
    if (tuned.by_hour) {
      for (size_t h = 0; h < 24; ++h) {
        double s = 0.0;
        double w = 0.0;
        for (uint64_t k = 0; k < tuned.hour_span; ++k) {
          s += sums[(h + k) % 24];
          w += table[(h + k) % 24].weight;
        }
        shares[h] = (s + tuned.hour_prior_secs * e) / (w + tuned.hour_prior_secs);
      }
    }
    out.push_back(shares);
  }
  return out;
}

}  // namespace

std::vector<HourlyShares> hourly_candidate_shares(const MarketHistory& history,
                                                  const std::vector<double>& candidates,
                                                  const TunedParams& tuned,
                                                  const ParkContext& ctx) {
  const std::vector<double> weights = sample_weights(history, ctx.shift_time);
  HourlyFillTable table{};
  double total = 0.0;
  for (size_t i = 0; i < weights.size(); ++i) {
    HourlyFill& bucket = table[utc_hour_of(history.samples[i].at)];
    bucket.weight += weights[i];
    if (history.samples[i].price) bucket.pairs.emplace_back(*history.samples[i].price, weights[i]);
  }
  for (const HourlyFill& bucket : table) total += bucket.weight;
  return score_candidates(ctx.curve, candidates, table, total, history.exact_fill, tuned);
}

}  // namespace zorv
