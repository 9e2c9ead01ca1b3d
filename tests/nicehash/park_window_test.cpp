// The replay's park search over a ParkWindow against the search over the whole history, and that
// against fixed expected outputs, taken once from the search as it stood when it rebuilt
// everything from the samples at every call: for each history the number of searches and of
// prices found, a digest of every estimate bit for bit, and the last check's estimates written
// out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "market/park.hpp"
#include "support/output_digest.hpp"

namespace zorv {
namespace {

constexpr int64_t kDay0 = 1'700'006'400;  // a UTC midnight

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

// An estimate's bits, as the digest of a history's estimates reads them.
std::string estimate_bits(const std::optional<ParkEstimate>& e) {
  if (!e) return "none;";
  const auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
  return fmt::format("{:016x} {:016x} {:016x} {:016x} {};", bits(e->price), bits(e->fill_share),
                     bits(e->profit_per_unit), bits(e->covered_hours), e->hour_model ? 1 : 0);
}

void expect_same(const std::optional<ParkEstimate>& got, const std::optional<ParkEstimate>& want,
                 const std::string& where) {
  ASSERT_EQ(got.has_value(), want.has_value()) << where;
  if (!want) return;
  EXPECT_TRUE(same_bits(got->price, want->price)) << where << ": " << got->price;
  EXPECT_TRUE(same_bits(got->fill_share, want->fill_share)) << where << ": " << got->fill_share;
  EXPECT_TRUE(same_bits(got->profit_per_unit, want->profit_per_unit))
      << where << ": " << got->profit_per_unit;
  EXPECT_TRUE(same_bits(got->covered_hours, want->covered_hours))
      << where << ": " << got->covered_hours;
  EXPECT_EQ(got->hour_model, want->hour_model) << where;
}

// What the searches over one history gave.
struct Outcome {
  size_t compared;                                  // searches
  size_t found;                                     // of them with a price
  std::string_view digest;                          // of every estimate_bits in turn
  std::array<std::optional<ParkEstimate>, 7> last;  // the last check's, search by search
};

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
  // Case by case, as the search gave them when it rebuilt its tables from the samples at every
  // call.
  const Outcome outcomes[] = {
      // flat day and a half
      {196,
       54,
       "491710a88c62860b",
       {ParkEstimate{0.45000000000000001, 1, 2149.9999999999964, 35.225000000000001, false},
        ParkEstimate{0.45000000000000001, 1, 2149.9999999999964, 35.225000000000001, false},
        ParkEstimate{0.45000000000000001, 1, 649.999999999995, 35.225000000000001, false},
        ParkEstimate{0.45029999999999998, 1, 619.10000000000025, 35.225000000000001, false},
        ParkEstimate{0.45000000000000001, 1, 3649.9999999999977, 35.225000000000001, false},
        std::nullopt, ParkEstimate{1e+20, 1, 9.7000000000000004e+24, 35.225000000000001, false}}},
      // walk, three days
      {399,
       228,
       "992271962e460896",
       {ParkEstimate{0.45700000000000002, 0.79675333197355913, 1138.5605113902136,
                     71.716666666666669, true},
        ParkEstimate{0.45850000000000002, 0.69374854752498361, 884.18252382058824,
                     71.716666666666669, false},
        ParkEstimate{0.45200000000000001, 0.23307703771172356, 103.48620474400397,
                     71.716666666666669, true},
        ParkEstimate{0.45179999999999998, 0.12281668647615278, 57.060632536820378,
                     71.716666666666669, true},
        ParkEstimate{0.45800000000000002, 0.7683846022463805, 2171.4548859482675,
                     71.716666666666669, true},
        std::nullopt,
        ParkEstimate{1e+20, 0.9751437103162337, 9.4588939900674672e+24, 71.716666666666669, true}}},
      // walk, learned curve
      {217,
       133,
       "d00981f8d72772a5",
       {ParkEstimate{0.45000000000000001, 0.9280919423963474, 1995.3976761521435,
                     61.049999999999997, true},
        ParkEstimate{0.44850000000000001, 0.92259122759122758, 2126.1114839839825,
                     61.049999999999997, false},
        ParkEstimate{0.436, 0.42532856568464872, 889.78735941228251, 61.049999999999997, true},
        ParkEstimate{0.43680000000000002, 0.40920939976246906, 822.34720976265578,
                     61.049999999999997, true},
        ParkEstimate{0.44900000000000001, 0.92041038468865033, 3454.3001737365003,
                     61.049999999999997, true},
        ParkEstimate{0.43640000000000001, 0.43046569296569342, 452.33335016835139,
                     61.049999999999997, false},
        ParkEstimate{1e+20, 0.96519907291821805, 9.3624310073067153e+24, 61.049999999999997,
                     true}}},
      // six decimals over nine days
      {595,
       532,
       "3fee44b859ab4bb7",
       {ParkEstimate{0.443, 0.989719742063492, 2841.4853794642813, 168, true},
        ParkEstimate{0.443, 0.98998015873015877, 2842.2330357142819, 168, false},
        ParkEstimate{0.443, 0.98416418650793658, 1349.2890997023756, 168, true},
        ParkEstimate{0.44280000000000003, 0.9585620811287533, 1333.9349920987661, 168, true},
        ParkEstimate{0.443, 0.9902768946352033, 4328.5003064504708, 168, true},
        ParkEstimate{0.44290000000000002, 0.97915674603174896, 373.35246726190695, 168, false},
        ParkEstimate{1e+20, 0.989719742063492, 9.6002814980158722e+24, 168, true}}},
      // gaps and stamps out of order
      {161,
       98,
       "b20e136ec675a67f",
       {ParkEstimate{0.45450000000000002, 0.89975680494334742, 1517.4398515369521,
                     58.469444444444441, true},
        ParkEstimate{0.45400000000000001, 0.90902840462202061, 1579.8913672330675,
                     58.469444444444441, false},
        ParkEstimate{0.45150000000000001, 0.55112924892875548, 273.08454284419457,
                     58.469444444444441, true},
        ParkEstimate{0.45079999999999998, 0.58361190324897239, 331.25811628411429,
                     58.469444444444441, true},
        ParkEstimate{0.45450000000000002, 0.93846412162096426, 2990.4159235452007,
                     58.469444444444441, true},
        ParkEstimate{0.44490000000000002, 0.16944484034607246, 29.70368051266658,
                     58.469444444444441, false},
        ParkEstimate{1e+20, 0.97979458549086818, 9.5040074792614225e+24, 58.469444444444441,
                     true}}},
      // a shift half way
      {532,
       399,
       "8de4d055a703cfcd",
       {ParkEstimate{0.44650000000000001, 0.80304880037269988, 2016.0540133356624, 95.625, true},
        ParkEstimate{0.44400000000000001, 0.76972466806429052, 2130.5978812019548, 95.625, false},
        ParkEstimate{0.44450000000000001, 0.76117378989051987, 925.96791540181607, 95.625, true},
        ParkEstimate{0.44379999999999997, 0.70168497029228583, 904.19125271864016, 95.625, true},
        ParkEstimate{0.44650000000000001, 0.80065667423956677, 3211.0335920377829, 95.625, true},
        ParkEstimate{0.44040000000000001, 0.54422913269663908, 347.6535699666133, 95.625, false},
        ParkEstimate{1e+20, 1, 9.7000000000000004e+24, 95.625, true}}},
      // market far above
      {161,
       14,
       "459c6919e4d2b647",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        ParkEstimate{1e+20, 1, 9.7000000000000004e+24, 57.866666666666667, true}}},
      // market far below
      {161,
       98,
       "e9266929d3988d24",
       {ParkEstimate{0.436, 1, 3591.9999999999955, 57.866666666666667, true},
        ParkEstimate{0.436, 1, 3591.9999999999955, 57.866666666666667, false},
        ParkEstimate{0.42199999999999999, 1, 3533.9999999999982, 57.866666666666667, true},
        ParkEstimate{0.42180000000000001, 1, 3554.5999999999967, 57.866666666666667, true},
        ParkEstimate{0.44, 1, 4680.0000000000009, 57.866666666666667, true},
        ParkEstimate{0.4299, 1, 1720.3000000000025, 57.866666666666667, false},
        ParkEstimate{1e+20, 1, 9.7000000000000004e+24, 57.866666666666667, true}}},
      // two levels
      {287,
       88,
       "71d60dd9bee4d731",
       {ParkEstimate{0.46200000000000002, 0.94616905871243173, 864.7985196631555,
                     51.583333333333336, true},
        ParkEstimate{0.46200000000000002, 0.94532399928199617, 864.02613534373745,
                     51.583333333333336, false},
        std::nullopt, std::nullopt,
        ParkEstimate{0.46300000000000002, 1, 2310.9999999999964, 51.583333333333336, true},
        std::nullopt, ParkEstimate{1e+20, 1, 9.7000000000000004e+24, 51.583333333333336, true}}},
      // exact fills, walk
      {224,
       119,
       "82bb007eaeb01e24",
       {ParkEstimate{0.44450000000000001, 0.8854122211445199, 2405.2222987390883,
                     47.419444444444444, false},
        ParkEstimate{0.44450000000000001, 0.8854122211445199, 2405.2222987390883,
                     47.419444444444444, false},
        ParkEstimate{0.44350000000000001, 0.83621726479146463, 1103.3886808923342,
                     47.419444444444444, false},
        ParkEstimate{0.44330000000000003, 0.81893307468477206, 1097.4522133850583,
                     47.419444444444444, false},
        ParkEstimate{0.44450000000000001, 0.8854122211445199, 3733.3406304558694,
                     47.419444444444444, false},
        ParkEstimate{0.44090000000000001, 0.5732492725509214, 336.66929776915714,
                     47.419444444444444, false},
        ParkEstimate{1e+20, 0.98007759456838017, 9.5067526673132879e+24, 47.419444444444444,
                     false}}},
      // exact fills, six decimals
      {350,
       308,
       "42d7ba0a53d46319",
       {ParkEstimate{0.443, 1, 2870.9999999999959, 168, true},
        ParkEstimate{0.443, 1, 2870.9999999999959, 168, false},
        ParkEstimate{0.443, 1, 1370.9999999999945, 168, true},
        ParkEstimate{0.44330000000000003, 1, 1340.0999999999942, 168, true},
        ParkEstimate{0.443, 1, 4370.9999999999973, 168, true},
        ParkEstimate{0.44290000000000002, 0.91800595238095239, 350.03566964285818, 168, false},
        ParkEstimate{1e+20, 1, 9.7000000000000004e+24, 168, true}}},
  };
  ASSERT_EQ(std::size(outcomes), cases.size());
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const Outcome& want_case = outcomes[n];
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
    std::string seen;                               // estimate_bits of every search in turn
    std::vector<std::optional<ParkEstimate>> last;  // the last check's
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
      last.clear();
      for (const Search& s : searches) {
        const auto got =
            best_park_price(window, s.revenue, s.top, s.use_hour_model, hour, s.tuned, ctx);
        // The live engine's search over the history, which the fixed outputs check bit for bit.
        const auto want =
            best_park_price(history, s.revenue, s.top, s.use_hour_model, hour, s.tuned, ctx);
        const std::string where = c.name + " after " + std::to_string(pushed) + " samples, top " +
                                  std::to_string(s.top) + ", span " +
                                  std::to_string(s.tuned.hour_span);
        ++compared;
        seen += estimate_bits(want);
        last.push_back(want);
        ASSERT_EQ(got.has_value(), want.has_value()) << where;
        if (!want) continue;
        ++found;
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
    EXPECT_EQ(compared, want_case.compared) << c.name;
    EXPECT_EQ(found, want_case.found) << c.name;
    EXPECT_EQ(test::short_digest(seen), want_case.digest) << c.name;
    ASSERT_EQ(last.size(), want_case.last.size()) << c.name;
    for (size_t k = 0; k < last.size(); ++k)
      expect_same(last[k], want_case.last[k], c.name + ", last check, search " + std::to_string(k));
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
