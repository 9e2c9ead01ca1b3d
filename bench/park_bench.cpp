// The park-price searches over a 7-day market history (a sample every 30 s), in calls per
// second, next to one fill-share pass over the same history as the baseline: best_park_price
// walks up to 61 such passes, choose_park_price scores 61 candidates once and plans 42 times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "market/park.hpp"
#include "nicehash/park_plan.hpp"

namespace zorv {
namespace {

constexpr int64_t kStart = 1'700'006'400;

MarketHistory week_history() {
  MarketHistory h;
  uint64_t seed = 424242;
  double price = 0.45;
  for (int64_t t = 0; t <= 7 * 86400; t += 30) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double step = (static_cast<double>((seed >> 33) % 2001) - 1000.0) * 1e-7;
    price = std::clamp(price + step, 0.42, 0.48);
    // Now and then the book has no supported level.
    if ((seed >> 20) % 500 == 0)
      h.samples.push_back(MarketSample{kStart + t, std::nullopt});
    else
      h.samples.push_back(MarketSample{kStart + t, std::round(price * 10000) / 10000});
  }
  return h;
}

ParkContext bench_context() {
  ParkContext ctx;
  const FillValues zeros{};
  ctx.curve = fit_monotone_buckets(zeros, zeros);
  ctx.shift_time = kStart + 5 * 86400;
  return ctx;
}

void BM_FillShareBaseline(benchmark::State& state) {
  const MarketHistory history = week_history();
  const ParkContext ctx = bench_context();
  for (auto _ : state) benchmark::DoNotOptimize(fill_share_at_price(history, 0.45, ctx));
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FillShareBaseline);

void BM_BestParkPrice(benchmark::State& state) {
  const MarketHistory history = week_history();
  const ParkContext ctx = bench_context();
  const TunedParams tuned;
  for (auto _ : state)
    benchmark::DoNotOptimize(best_park_price(history, 0.485, 0.466, true, 13, tuned, ctx));
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BestParkPrice);

void BM_ChooseParkPrice(benchmark::State& state) {
  const MarketHistory history = week_history();
  const ParkContext ctx = bench_context();
  const TunedParams tuned;
  ParkParams p;
  p.speed_cap = 0.02;
  p.budget_btc = 0.002;  // small enough to make the spend control bisect
  p.horizon_h = 240;
  p.hour_now = 13;
  p.revenue_now = 0.485;
  p.revenue_after = 0.46;
  p.hours_to_retarget = 60;
  p.price_now = 0.466;
  p.price_after = 0.442;
  p.delivery_share = 0.97;
  p.sigma = 0.02;
  for (auto _ : state) benchmark::DoNotOptimize(choose_park_price(history, p, tuned, ctx));
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChooseParkPrice);

}  // namespace
}  // namespace zorv
