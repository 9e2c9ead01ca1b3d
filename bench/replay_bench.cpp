// The replay commands and the start-up load over 7 and 30 days of recordings (a full book every
// 30 s). Each measurement runs in a fresh process (this program again, doing only that work), so
// its wall time, processor time and peak resident memory are its own; the ratio is against
// the one-pass scan of the lines the work reads, in the same run, the reading the program does
// (start-up reads only the days it keeps; it is also measured against parsing those lines as
// documents). --optimize runs both spans in one measurement and reports the growth from one to
// the other, beside the scan's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "child_run.hpp"
#include "market/market_memory.hpp"
#include "nicehash/book_recordings.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "platform/time.hpp"
#include "strategy/optimize.hpp"
#include "strategy/quant_report.hpp"
#include "strategy/recordings.hpp"

namespace {

constexpr int64_t kNow = 1767225600;  // 2026-01-01
constexpr int kLinesPerDay = 2880;

std::string make_folder(int days) {
  char templ[] = "/tmp/zorv-replay-bench-XXXXXX";
  const std::string dir = ::mkdtemp(templ);
  for (int d = 0; d < days; ++d) {
    std::string text;
    const int64_t day_start = kNow - (d + 1) * 86400LL;
    for (int i = 0; i < kLinesPerDay; ++i) {
      const int64_t t = day_start + i * 30;
      const double wobble = 0.003 * std::sin(static_cast<double>(t) / 3000.0);
      text += "{\"inc\":0.47,\"lv\":[";
      for (int l = 0; l < 30; ++l) {
        if (l) text += ',';
        text += "[" + std::to_string(0.44 + wobble + l * 0.0005) + ",0.01,0.5,12]";
      }
      text += "],\"t\":" + std::to_string(t) + "}\n";
    }
    (void)zorv::write_through_tmp(dir + "/zorv_book_" + zorv::utc_yyyymmdd(day_start) + ".jsonl",
                                  text);
  }
  return dir;
}

using zorv::bench::ChildRun;

// The named work in a fresh process in folder dir.
ChildRun in_child(const std::string& dir, const std::string& work) {
  return zorv::bench::run_work_measured(work, dir);
}

// Takes every event of the quick reader and keeps nothing.
struct NoteNothing {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t) { return true; }
  bool number_unsigned(uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(const std::string&) { return true; }
  bool key(const std::string&) { return true; }
  bool start_object(size_t) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
};

// Every line of the named files, in order, to take.
void for_each_line(const std::vector<std::string>& names,
                   const std::function<void(std::string_view)>& take) {
  for (const std::string& name : names) {
    auto text = zorv::read_file(name, zorv::kRecordFileMaxBytes);
    if (!text) continue;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t nl = text->find('\n', pos);
      if (nl == std::string::npos) nl = text->size();
      take(std::string_view(*text).substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
}

// Every recording line of the named files through the one-pass reader the book page is read
// with, keeping nothing: the least a reading of the lines can cost.
void scan_files(const std::vector<std::string>& names) {
  NoteNothing sax;
  for_each_line(names, [&](std::string_view line) {
    auto scanned = zorv::scan_plain_json(line, sax);
    benchmark::DoNotOptimize(scanned);
  });
}

// Every recording line of the named files through the document reader.
void parse_files(const std::vector<std::string>& names) {
  for_each_line(names, [](std::string_view line) {
    auto value = zorv::parse_json(line);
    benchmark::DoNotOptimize(value);
  });
}

void scan_all() { scan_files(zorv::recording_names(".")); }

// Only the days start-up keeps, as it reads only those.
std::vector<std::string> kept_names() {
  const int64_t cutoff_day = (kNow - zorv::kMarketHistorySecs) / 86400;
  std::vector<std::string> kept;
  for (const std::string& name : zorv::recording_names("."))
    if (const auto day = zorv::recording_file_day(name); day && *day >= cutoff_day)
      kept.push_back(name);
  return kept;
}
void parse_kept() { parse_files(kept_names()); }
void scan_kept() { scan_files(kept_names()); }

// The work against the one-pass scan of what it reads, and against the document parse of it
// when one is named.
void measure(benchmark::State& state, const std::string& scan_floor, const std::string& work,
             const std::string& parse_floor = "") {
  const int days = static_cast<int>(state.range(0));
  const std::string dir = make_folder(days);
  ChildRun scan, run, parse;
  for (auto _ : state) {
    scan = in_child(dir, scan_floor);
    run = in_child(dir, work);
    if (!parse_floor.empty()) parse = in_child(dir, parse_floor);
    if (scan.code != 0 || run.code != 0 || (!parse_floor.empty() && parse.code != 0))
      state.SkipWithError("a measured child did not end with 0");
  }
  if (!parse_floor.empty()) {
    state.counters["parse_wall_s"] = parse.wall_s;
    state.counters["parse_cpu_s"] = parse.cpu_s;
    state.counters["ratio_to_parse"] = parse.wall_s > 0 ? run.wall_s / parse.wall_s : 0;
    state.counters["cpu_ratio_to_parse"] = parse.cpu_s > 0 ? run.cpu_s / parse.cpu_s : 0;
  }
  state.counters["wall_s"] = run.wall_s;
  state.counters["cpu_s"] = run.cpu_s;
  state.counters["peak_rss_kb"] = static_cast<double>(run.peak_rss_kib);
  state.counters["scan_wall_s"] = scan.wall_s;
  state.counters["scan_cpu_s"] = scan.cpu_s;
  state.counters["ratio_to_scan"] = scan.wall_s > 0 ? run.wall_s / scan.wall_s : 0;
  state.counters["cpu_ratio_to_scan"] = scan.cpu_s > 0 ? run.cpu_s / scan.cpu_s : 0;
  std::filesystem::remove_all(dir);
}

void startup_load() {
  auto history = zorv::load_market_history(kNow, ".", 0.001, 1);
  benchmark::DoNotOptimize(history);
}

void backtest() {
  std::vector<std::string> files;
  const auto samples = zorv::load_book_recordings(files);
  auto text = zorv::backtest_report(samples, files.size(), 0.001);
  benchmark::DoNotOptimize(text);
}

void quant() {
  std::vector<std::string> files;
  const auto samples = zorv::load_book_recordings(files);
  auto report = zorv::quant_report(samples, files, zorv::BrainState{}, 0.001);
  benchmark::DoNotOptimize(report);
}

void BM_StartupLoad(benchmark::State& state) {
  measure(state, "scan_kept", "startup", "parse_kept");
}
void BM_Backtest(benchmark::State& state) { measure(state, "scan_all", "backtest"); }
void BM_QuantReport(benchmark::State& state) { measure(state, "scan_all", "quant"); }

void run_optimize_here() {
  std::vector<std::string> files;
  const auto samples = zorv::load_book_recordings(files);
  auto outcome = zorv::run_optimize(samples, 0, "2026-01-01T00:00:00+00:00");
  benchmark::DoNotOptimize(outcome);
}

// The works a child does, by name.
const bool kWorks = [] {
  using zorv::bench::add_child_work;
  add_child_work("scan_all", scan_all);
  add_child_work("parse_kept", parse_kept);
  add_child_work("scan_kept", scan_kept);
  add_child_work("startup", startup_load);
  add_child_work("backtest", backtest);
  add_child_work("quant", quant);
  add_child_work("optimize", run_optimize_here);
  return true;
}();

// The quickest of a few runs of the work, by wall and by processor time, so that a busy machine
// disturbs the ratios less.
ChildRun quickest(const std::string& dir, const std::string& work) {
  ChildRun best = in_child(dir, work);
  for (int i = 1; i < 3; ++i) {
    const ChildRun run = in_child(dir, work);
    best.wall_s = std::min(best.wall_s, run.wall_s);
    best.cpu_s = std::min(best.cpu_s, run.cpu_s);
    best.peak_rss_kib = std::max(best.peak_rss_kib, run.peak_rss_kib);
  }
  return best;
}

// Both spans in one run, so the growth from a week to a month is read off one measurement.
void BM_Optimize(benchmark::State& state) {
  const std::string week = make_folder(7);
  const std::string month = make_folder(30);
  ChildRun week_scan, week_run, month_scan, month_run;
  for (auto _ : state) {
    week_scan = quickest(week, "scan_all");
    week_run = quickest(week, "optimize");
    month_scan = quickest(month, "scan_all");
    month_run = quickest(month, "optimize");
  }
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  state.counters["wall_s_7d"] = week_run.wall_s;
  state.counters["wall_s_30d"] = month_run.wall_s;
  state.counters["scan_wall_s_7d"] = week_scan.wall_s;
  state.counters["scan_wall_s_30d"] = month_scan.wall_s;
  state.counters["ratio_to_scan_7d"] = ratio(week_run.wall_s, week_scan.wall_s);
  state.counters["ratio_to_scan_30d"] = ratio(month_run.wall_s, month_scan.wall_s);
  state.counters["ratio_30d_to_7d"] = ratio(month_run.wall_s, week_run.wall_s);
  state.counters["scan_ratio_30d_to_7d"] = ratio(month_scan.wall_s, week_scan.wall_s);
  state.counters["cpu_ratio_to_scan_30d"] = ratio(month_run.cpu_s, month_scan.cpu_s);
  state.counters["cpu_ratio_30d_to_7d"] = ratio(month_run.cpu_s, week_run.cpu_s);
  state.counters["scan_cpu_ratio_30d_to_7d"] = ratio(month_scan.cpu_s, week_scan.cpu_s);
  state.counters["peak_rss_kb_30d"] = static_cast<double>(month_run.peak_rss_kib);
  std::filesystem::remove_all(week);
  std::filesystem::remove_all(month);
}

BENCHMARK(BM_StartupLoad)->Arg(7)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Backtest)->Arg(7)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_QuantReport)->Arg(7)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Optimize)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
