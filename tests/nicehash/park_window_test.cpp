// The replay's park search over a ParkWindow against the search as it was before the window
// kept its sums (the oracle below, which rebuilt everything from the samples at every call).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "market/park.hpp"

namespace zorv {
namespace {

constexpr int64_t kDay0 = 1'700'006'400;  // a UTC midnight

// ---- The oracle: the search as it stood, rebuilding its tables from the samples ----

class OracleTable {
 public:
  OracleTable(const FillValues& curve, bool exact) : curve_(curve), exact_(exact) {}
  void add(double price, double weight) {
    if (!raw_.empty() && raw_.back().first == price)
      raw_.back().second += weight;
    else
      raw_.emplace_back(price, weight);
  }
  void finish() {
    std::sort(raw_.begin(), raw_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [price, weight] : raw_) {
      if (!prices_.empty() && prices_.back() == price) {
        weights_.back() += weight;
      } else {
        prices_.push_back(price);
        weights_.push_back(weight);
      }
    }
    prefix_.assign(weights_.size() + 1, 0.0);
    for (size_t i = 0; i < weights_.size(); ++i) prefix_[i + 1] = prefix_[i] + weights_[i];
  }
  double filled(double x) const {
    const double reach = 0.0031;
    const auto lo = std::lower_bound(prices_.begin(), prices_.end(), x - reach) - prices_.begin();
    const auto hi = std::upper_bound(prices_.begin(), prices_.end(), x + reach) - prices_.begin();
    const double below = prefix_[lo];
    const double above = prefix_.back() - prefix_[hi];
    double sum = below * (exact_ ? 1.0 : curve_.back()) + above * (exact_ ? 0.0 : curve_.front());
    for (auto i = lo; i < hi; ++i)
      sum += weights_[i] * fill_probability_on(curve_, exact_, x, prices_[i]);
    return sum;
  }

 private:
  const FillValues& curve_;
  bool exact_;
  std::vector<std::pair<double, double>> raw_;
  std::vector<double> prices_, weights_, prefix_;
};

std::optional<ParkEstimate> oracle_best_park_price(const MarketHistory& history, double revenue,
                                                   double top_price, bool use_hour_model,
                                                   uint32_t hour_now, const TunedParams& tuned,
                                                   const ParkContext& ctx) {
  const double hours = covered_hours(history);
  if (hours < kParkMinCoveredHours) return std::nullopt;
  const double top = floor_to_4_decimals(top_price);
  const std::vector<double> weights = sample_weights(history, ctx.shift_time);
  const bool hour_model = tuned.by_hour && hours >= kHourModelMinHours && use_hour_model;
  OracleTable all(ctx.curve, history.exact_fill);
  OracleTable span(ctx.curve, history.exact_fill);
  double total_weight = 0.0;
  double span_weight = 0.0;
  for (size_t i = 0; i < weights.size(); ++i) {
    total_weight += weights[i];
    const auto& clearing = history.samples[i].price;
    if (clearing && weights[i] > 0.0) all.add(*clearing, weights[i]);
    if (!hour_model) continue;
    const int64_t at = history.samples[i].at;
    const auto hour = static_cast<uint32_t>(((at % 86400) + 86400) % 86400 / 3600);
    if ((hour + 24 - hour_now % 24) % 24 < tuned.hour_span) {
      span_weight += weights[i];
      if (clearing && weights[i] > 0.0) span.add(*clearing, weights[i]);
    }
  }
  all.finish();
  span.finish();
  std::optional<ParkEstimate> kept;
  for (double x : park_candidates(top, ctx.market_floor)) {
    double share = total_weight > 0.0 ? all.filled(x) / total_weight : 0.0;
    if (hour_model)
      share =
          (share * tuned.hour_prior_secs + span.filled(x)) / (span_weight + tuned.hour_prior_secs);
    const double per_unit = (revenue - (1.0 + history.band) * x) * share * 0.001 * 1e8;
    if (!(per_unit > 0.0)) continue;
    if (!kept) {
      if (share > 0.0) kept = ParkEstimate{x, share, per_unit, hours, hour_model};
    } else if (per_unit > kept->profit_per_unit + 0.01) {
      kept = ParkEstimate{x, share, per_unit, hours, hour_model};
    }
  }
  if (kept) kept->price = round_to_4_decimals(kept->price);
  return kept;
}

// ---- Histories ----

struct Lcg {
  uint64_t state;
  // Uniform in [0, 1).
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

enum class Prices { kFlat, kWalk4, kSine6, kFarAbove, kFarBelow, kTwoLevels };

struct Case {
  std::string name;
  Prices prices;
  double days;
  int64_t gap;           // seconds between samples
  double missing;        // share of samples without a price
  double long_gaps;      // share of gaps stretched to 20 min
  double backwards;      // share of samples stamped 40 s before the one before
  int64_t shift_offset;  // seconds after the start, 0 for none
  bool exact_fill;
  FillValues curve;
};

FillValues step_curve() {
  const FillValues zeros{};
  return fit_monotone_buckets(zeros, zeros);
}

FillValues learned_curve() {
  FillValues sum{}, n{};
  for (size_t i = 0; i < kFillOffsets; ++i) {
    n[i] = 40;
    sum[i] = 40.0 * static_cast<double>(i) / 12.0;
  }
  sum[3] = 2;  // a dent the fit smooths out
  return fit_monotone_buckets(sum, n);
}

double price_at(const Case& c, int64_t t, Lcg& rng, double& walk) {
  switch (c.prices) {
    case Prices::kFlat:
      return 0.45;
    case Prices::kWalk4:
      walk = std::clamp(walk + (rng.next() - 0.5) * 0.0006, 0.43, 0.47);
      return std::round(walk * 10000) / 10000;
    case Prices::kSine6:
      return std::round((0.44 + 0.003 * std::sin(static_cast<double>(t) / 3000.0)) * 1e6) / 1e6;
    case Prices::kFarAbove:
      return 0.6 + rng.next() * 0.01;
    case Prices::kFarBelow:
      return 0.2 + rng.next() * 0.01;
    case Prices::kTwoLevels:
      return rng.next() < 0.5 ? 0.4590 : 0.4600;
  }
  return 0.45;
}

bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

bool close(double a, double b) { return std::fabs(a - b) <= 1e-11 * std::max(1.0, std::fabs(b)); }

TEST(ParkWindowTest, SearchMatchesTheRebuiltSearchOnVariedHistories) {
  const std::vector<Case> cases = {
      {"flat day and a half", Prices::kFlat, 1.5, 30, 0, 0, 0, 0, false, step_curve()},
      {"walk, three days", Prices::kWalk4, 3, 30, 0.02, 0, 0, 0, false, step_curve()},
      {"walk, learned curve", Prices::kWalk4, 3, 45, 0.05, 0.01, 0, 0, false, learned_curve()},
      {"six decimals over nine days", Prices::kSine6, 9, 60, 0.01, 0, 0, 0, false, step_curve()},
      {"gaps and stamps out of order", Prices::kWalk4, 4, 50, 0.02, 0.05, 0.03, 0, false,
       learned_curve()},
      {"a shift half way", Prices::kWalk4, 4, 30, 0, 0, 0, 2 * 86400, false, learned_curve()},
      {"market far above", Prices::kFarAbove, 2.5, 60, 0, 0, 0, 0, false, learned_curve()},
      {"market far below", Prices::kFarBelow, 2.5, 60, 0, 0, 0, 0, false, learned_curve()},
      {"two levels", Prices::kTwoLevels, 2.2, 30, 0, 0, 0, 0, false, learned_curve()},
      {"exact fills, walk", Prices::kWalk4, 3, 30, 0.02, 0.02, 0.01, 86400, true, step_curve()},
      {"exact fills, six decimals", Prices::kSine6, 8, 90, 0, 0, 0, 0, true, step_curve()},
  };
  struct Search {
    double revenue;
    double top;
    bool use_hour_model;
    TunedParams tuned;
  };
  const std::vector<Search> searches = {
      {0.485, 0.466, true, TunedParams{3, 10800, true}},
      {0.485, 0.466, false, TunedParams{3, 10800, true}},
      {0.47, 0.452, true, TunedParams{1, 3600, true}},
      {0.47, 0.4518, true, TunedParams{6, 43200, true}},
      {0.5, 0.47, true, TunedParams{12, 900, true}},
      {0.46, 0.4599, true, TunedParams{3, 10800, false}},
      {2e20, 1e20, true, TunedParams{3, 10800, true}},  // a top beyond any market
  };
  for (const Case& c : cases) {
    ParkContext ctx;
    ctx.curve = c.curve;
    ctx.shift_time = c.shift_offset ? kDay0 + c.shift_offset : 0;
    ParkWindow window(0.03, c.exact_fill, ctx.shift_time);
    MarketHistory history;
    history.exact_fill = c.exact_fill;
    Lcg rng{std::hash<std::string>{}(c.name)};
    double walk = 0.45;
    int64_t t = kDay0;
    const auto end = kDay0 + static_cast<int64_t>(c.days * 86400);
    size_t pushed = 0, compared = 0, found = 0;
    while (t < end) {
      std::optional<double> price = price_at(c, t, rng, walk);
      if (rng.next() < c.missing) price.reset();
      const int64_t stamp = rng.next() < c.backwards ? t - 40 : t;
      window.push(stamp, price);
      push_market_sample(history, stamp, price);
      t += rng.next() < c.long_gaps ? 1200 : c.gap;
      if (++pushed % 151 != 0) continue;
      ASSERT_TRUE(same_bits(window.covered_hours(), covered_hours(history))) << c.name;
      const uint32_t hour = static_cast<uint32_t>((t % 86400) / 3600);
      // Several settings at once give what each gives alone, bit for bit.
      std::vector<TunedParams> settings;
      for (const Search& s : searches) settings.push_back(s.tuned);
      const auto together = best_park_prices(window, 0.485, 0.466, true, hour, settings, ctx);
      ASSERT_EQ(together.size(), settings.size());
      for (size_t k = 0; k < settings.size(); ++k) {
        const auto alone = best_park_price(window, 0.485, 0.466, true, hour, settings[k], ctx);
        ASSERT_EQ(together[k].has_value(), alone.has_value()) << c.name << " setting " << k;
        if (!alone) continue;
        EXPECT_TRUE(same_bits(together[k]->price, alone->price) &&
                    same_bits(together[k]->fill_share, alone->fill_share) &&
                    same_bits(together[k]->profit_per_unit, alone->profit_per_unit))
            << c.name << " setting " << k;
      }
      for (const Search& s : searches) {
        const auto want =
            oracle_best_park_price(history, s.revenue, s.top, s.use_hour_model, hour, s.tuned, ctx);
        const auto got =
            best_park_price(window, s.revenue, s.top, s.use_hour_model, hour, s.tuned, ctx);
        // The live engine's search over the history is the oracle's, bit for bit.
        const auto live =
            best_park_price(history, s.revenue, s.top, s.use_hour_model, hour, s.tuned, ctx);
        const std::string where = c.name + " after " + std::to_string(pushed) + " samples, top " +
                                  std::to_string(s.top) + ", span " +
                                  std::to_string(s.tuned.hour_span);
        ++compared;
        ASSERT_EQ(got.has_value(), want.has_value()) << where;
        ASSERT_EQ(live.has_value(), want.has_value()) << where;
        if (!want) continue;
        ++found;
        EXPECT_TRUE(same_bits(live->price, want->price) &&
                    same_bits(live->fill_share, want->fill_share) &&
                    same_bits(live->profit_per_unit, want->profit_per_unit))
            << where;
        EXPECT_TRUE(same_bits(got->price, want->price)) << where;
        EXPECT_TRUE(same_bits(got->covered_hours, want->covered_hours)) << where;
        EXPECT_EQ(got->hour_model, want->hour_model) << where;
        if (c.exact_fill) {
          EXPECT_TRUE(same_bits(got->fill_share, want->fill_share)) << where;
          EXPECT_TRUE(same_bits(got->profit_per_unit, want->profit_per_unit)) << where;
        } else {
          EXPECT_TRUE(close(got->fill_share, want->fill_share))
              << where << ": " << got->fill_share << " vs " << want->fill_share;
          EXPECT_TRUE(close(got->profit_per_unit, want->profit_per_unit))
              << where << ": " << got->profit_per_unit << " vs " << want->profit_per_unit;
        }
      }
    }
    // Every case reaches a day of history, and all but the far-off markets find prices.
    EXPECT_GT(compared, 0u) << c.name;
    if (c.prices != Prices::kFarAbove) {
      EXPECT_GT(found, 0u) << c.name;
    }
  }
}

TEST(ParkWindowTest, DropsSamplesOlderThanSevenDaysLikeTheHistory) {
  ParkWindow window(0.03, false, 0);
  MarketHistory history;
  for (int64_t t = kDay0; t <= kDay0 + 9 * 86400; t += 300) {
    window.push(t, 0.45);
    push_market_sample(history, t, 0.45);
  }
  EXPECT_EQ(window.history().samples, history.samples);
  EXPECT_EQ(window.covered_hours(), covered_hours(history));
  EXPECT_EQ(window.covered_hours(), 7 * 24.0);
}

}  // namespace
}  // namespace zorv
