// Loading recorded order books at start: 7 and 30 days of one line every 30 s, 30 levels a
// line. Reports lines per second, and the peak resident memory of a fresh process that does the
// load and nothing else, beside that of one that does nothing (the program's own image): this
// process holds what the benchmarks before it allocated.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_run.hpp"
#include "market/market_memory.hpp"
#include "nicehash/book_recordings.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"

namespace {

constexpr int64_t kNow = 1767225600;  // 2026-01-01
constexpr int kLinesPerDay = 2880;

std::string make_folder(int days) {
  char templ[] = "/tmp/zorv-bench-XXXXXX";
  const std::string dir = ::mkdtemp(templ);
  for (int d = 0; d < days; ++d) {
    std::string text;
    const int64_t day_start = kNow - (d + 1) * 86400LL;
    for (int i = 0; i < kLinesPerDay; ++i) {
      const int64_t t = day_start + i * 30;
      text += "{\"inc\":0.5,\"lv\":[";
      for (int l = 0; l < 30; ++l) {
        if (l) text += ',';
        text += "[" + std::to_string(0.44 + l * 0.0005) + ",0.01,0.5,12]";
      }
      text += "],\"t\":" + std::to_string(t) + "}\n";
    }
    (void)zorv::write_through_tmp(dir + "/zorv_book_" + zorv::utc_yyyymmdd(day_start) + ".jsonl",
                                  text);
  }
  return dir;
}

const bool kWorks = [] {
  zorv::bench::add_child_work("market_load", [] {
    auto history = zorv::load_market_history(kNow, ".", 0.001, 1);
    benchmark::DoNotOptimize(history);
  });
  zorv::bench::add_child_work("nothing", [] {});
  return true;
}();

void BM_LoadMarketHistory(benchmark::State& state) {
  const int days = static_cast<int>(state.range(0));
  const std::string dir = make_folder(days);
  for (auto _ : state) {
    auto history = zorv::load_market_history(kNow, dir, 0.001, 1);
    benchmark::DoNotOptimize(history);
  }
  state.counters["lines_per_s"] = benchmark::Counter(
      static_cast<double>(days) * kLinesPerDay * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  const auto load = zorv::bench::run_work_measured("market_load", dir);
  const auto idle = zorv::bench::run_work_measured("nothing", dir);
  if (load.code != 0 || idle.code != 0) state.SkipWithError("a measured child did not end with 0");
  if (load.peak_rss_kib < 0 || idle.peak_rss_kib < 0)
    state.SkipWithError("a child's peak memory could not be read (ptrace refused)");
  state.counters["peak_rss_kb"] = static_cast<double>(load.peak_rss_kib);
  state.counters["idle_peak_rss_kb"] = static_cast<double>(idle.peak_rss_kib);
  state.counters["load_rss_kb"] = static_cast<double>(load.peak_rss_kib - idle.peak_rss_kib);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_LoadMarketHistory)->Arg(7)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
