// The ORDER BOOK chart paints the same bytes as it did over many random books, locks, candidates,
// bids, stability records and cycles: each case's paint against its digest, taken once from the
// chart as it stood (the paints are some 8 MB in all).
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "present/level_chart.hpp"
#include "present/paint_parts.hpp"
#include "present/screen_lines.hpp"
#include "support/output_digest.hpp"

namespace zorv {
namespace {

// The array's length decides how many cases run, and entry i belongs to the i-th view drawn from
// the seed.
constexpr std::string_view kPaintDigests[] = {
#include "present/level_chart_expected.inc"
};

// The whole list is evaluated before a value is chosen, so a unit(rng) inside it uses up random
// numbers even when another entry wins. Adding, removing or reordering draws changes every view
// that follows. The list must not be empty, since its size is the divisor.
double pick(std::mt19937& rng, std::initializer_list<double> values) {
  std::vector<double> v(values);
  return v[rng() % v.size()];
}

PresentView random_view(std::mt19937& rng) {
  PresentView v;
  v.now = 1800000000 + static_cast<int64_t>(rng() % 100000);
  v.local_now = LocalTime{UtcTime{v.now, 0}, static_cast<int>(rng() % 3) * 3600};
  v.cycle = rng() % 7;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const size_t n = rng() % 45;
  double price = 0.38 + 0.001 * static_cast<double>(rng() % 20);
  for (size_t i = 0; i < n; ++i) {
    BookLevel l;
    // Each step adds 0.0001 to 0.0040, so prices strictly rise through the book.
    price += 0.0001 * static_cast<double>(1 + rng() % 40);
    l.price = price;
    l.speed = pick(rng, {0.0, 0.0, 0.0008, 0.0123456, 0.03, unit(rng) * 0.05, -0.001, NAN});
    l.miners = static_cast<int64_t>(pick(rng, {0, 0, 1, 4, 5, 77, 12345}));
    l.limit_total = pick(rng, {0.0, l.speed, l.speed * 2, 0.0001, unit(rng)});
    l.spend_15m = pick(rng, {0.0, 0.00000413, 0.000123456789, unit(rng) * 0.001, 1e-9});
    v.book.levels.push_back(l);
    if (rng() % 3 == 0) {
      // The entry is created even when k is 0, so the chart meets empty stability records as well
      // as absent ones.
      std::deque<bool>& d = v.stability[chart_price_key(l.price)];
      const size_t k = rng() % 12;
      for (size_t j = 0; j < k; ++j) d.push_back(rng() % 4 != 0);
    }
  }
  // An empty book returns before any draw, which also keeps the modulo below from dividing by
  // zero.
  auto any_level = [&]() -> std::optional<BookLevel> {
    if (v.book.levels.empty() || rng() % 4 == 0) return std::nullopt;
    return v.book.levels[rng() % v.book.levels.size()];
  };
  if (auto l = any_level()) {
    v.lock.present = rng() % 5 != 0;
    v.lock.key = chart_price_key(l->price);
    // One time in five the lock has a key but no level, as when its price has left the book.
    if (rng() % 4 != 0) v.lock.level = l;
  }
  if (auto l = any_level(); l && rng() % 2 == 0)
    v.candidate = CandidateView{chart_price_key(l->price), static_cast<uint32_t>(rng() % 12),
                                static_cast<uint32_t>(1 + rng() % 10)};
  v.lowest_supported = any_level();
  if (rng() % 2 == 0) {
    NhOwnOrder o;
    o.id = "abcdef";
    o.price = pick(rng, {0.3, 0.45, 0.47, 0.6, price - 0.0005});
    o.limit = 0.001;
    o.accepted_speed = pick(rng, {0.0, 0.0005});
    v.own_orders.push_back(o);
  }
  if (rng() % 2 == 0) v.max_bid = pick(rng, {0.3, 0.44, 0.46, 0.5});
  v.hot[0].open = rng() % 2 == 0;
  return v;
}

TEST(LevelChartSameAsBefore, RandomBooks) {
  std::string console;
  set_console_sink([&](std::string_view s) { console += s; });
  std::mt19937 rng(777);
  for (size_t i = 0; i < std::size(kPaintDigests); ++i) {
    // One generator runs through all the cases, so a view depends on those before it and can't be
    // reproduced by starting at its index.
    PresentView view = random_view(rng);
    const PaintFrame frame{.view = view};
    console.clear();
    paint_level_chart(frame);
    ASSERT_EQ(test::short_digest(console), kPaintDigests[i]) << "case " << i << ":\n" << console;
  }
  // The sink writes into the local console string, so it is taken down before that string goes out
  // of scope.
  set_console_sink(nullptr);
}

}  // namespace
}  // namespace zorv
