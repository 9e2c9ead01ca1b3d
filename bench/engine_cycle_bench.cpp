// One full engine cycle against the demonstration's stand-in market, against reading the same
// order-book page as the cycle reads it (the streamed scan), so the ratio shows what the cycle
// costs beyond reading its book. The stand-in
// runs in this process: the same page request on its own is timed too, so the cycle's own work
// (the cycle less the wait for the market's answer) can be told from the stand-in's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "core/sim.hpp"
#include "engine/engine.hpp"
#include "nicehash/orderbook.hpp"
#include "platform/env.hpp"
#include "platform/json.hpp"
#include "records/audit.hpp"
#include "records/safety.hpp"
#include "standin.hpp"
#include "standin_server.hpp"
#include "venues/markets.hpp"

namespace {

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }
// Every thread of the process: the loop, the request workers and the stand-in market's.
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

void run_cycle(zorv::EngineState& state) {
  zorv::asio::io_context ctx;
  std::exception_ptr error;
  zorv::asio::co_spawn(ctx, zorv::engine_cycle(state), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

void BM_EngineCycleAgainstReadingItsPage(benchmark::State& bench) {
  namespace demo = zorv::demo;
  auto built = demo::load_builtin_order_book(
      demo::kStandinWalletSats, {demo::initial_user_order(zorv::kKryptexStratumHost)},
      demo::kNeverCycle, demo::kNeverCycle, demo::kNeverCycle, demo::standin_pause_rule(false),
      nullptr);
  if (!built) {
    bench.SkipWithError(built.error().c_str());
    return;
  }
  auto market = demo::share_standin_market(std::move(*built));
  auto handle = demo::start_standin_market(market);
  if (!handle) {
    bench.SkipWithError(handle.error().c_str());
    return;
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("zorv_bench_cycle_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  zorv::env_set("ZORV_SIM_API", handle->base_url);
  zorv::reset_sim_api_base_for_tests();
  zorv::reset_audit_state_for_tests();
  zorv::set_sim_clock_ms(kT0 * 1000);

  auto client = zorv::HttpClient::create();
  zorv::EngineState state;
  state.http = *client;
  state.safety = zorv::new_safety_state(kT0);
  state.modes = zorv::load_market_modes();
  state.notifier = zorv::new_notifier("");
  state.start_unix = kT0;
  state.clocks.last_cycle_time = kT0;

  auto fetch_page = [&] {
    return (*client)->perform(zorv::HttpRequest{
        .method = "GET",
        .url = zorv::rewrite_outbound_url(
            "https://" + std::string(zorv::kNiceHashApiHost) +
            "/main/api/v2/hashpower/orderBook?algorithm=SHA256ASICBOOST&page=0&size=100")});
  };

  // The page the cycle reads, fetched once for the baseline.
  auto page = fetch_page();
  if (!page || page->status != 200) {
    bench.SkipWithError("the book page could not be read");
    return;
  }
  const std::string text = page->body;
  run_cycle(state);  // the first cycle loads what later ones keep
  constexpr int kCycles = 200;
  // The clock moves on as in a run, a cycle every two seconds, so the work due only at some
  // seconds of the minute (the snapshot file, the history samples) comes at its usual share.
  int64_t clock_ms = kT0 * 1000;
  double cycle_s = 0, read_s = 0, fetch_s = 0;
  double cycles_cpu_s = 0, fetches_cpu_s = 0, read_cpu_s = 0;
  for (auto _ : bench) {
    double proc0 = process_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) {
      clock_ms += 2000;
      zorv::set_sim_clock_ms(clock_ms);
      run_cycle(state);
    }
    cycle_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cycles_cpu_s += process_cpu_seconds() - proc0;
    proc0 = process_cpu_seconds();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) benchmark::DoNotOptimize(fetch_page());
    fetch_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fetches_cpu_s += process_cpu_seconds() - proc0;
    const double read_cpu0 = thread_cpu_seconds();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) {
      zorv::BookLevelMap levels;
      zorv::NhOrderBook book;
      benchmark::DoNotOptimize(zorv::read_order_book_page(text, 0, std::nullopt, levels, book));
      zorv::finish_order_book(std::move(levels), book);
      benchmark::DoNotOptimize(book);
    }
    read_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    read_cpu_s += thread_cpu_seconds() - read_cpu0;
  }
  const double n = kCycles * static_cast<double>(bench.iterations());
  bench.counters["cycle_ms"] = 1000 * cycle_s / n;
  bench.counters["page_read_ms"] = 1000 * read_s / n;
  bench.counters["ratio_to_page_read"] = cycle_s / read_s;
  // The cycle reads one book page a cycle; what is left once its answer is in is the engine's.
  bench.counters["page_fetch_ms"] = 1000 * fetch_s / n;
  bench.counters["own_ms"] = 1000 * (cycle_s - fetch_s) / n;
  bench.counters["own_ratio_to_page_read"] = (cycle_s - fetch_s) / read_s;
  // In processor time over every thread (the loop and the request workers, which do the HTTP
  // work, and the stand-in's), against the same read on one thread.
  bench.counters["cycle_cpu_ms"] = 1000 * cycles_cpu_s / n;
  bench.counters["cpu_ratio_to_page_read"] = cycles_cpu_s / read_cpu_s;
  // In processor time over every thread: the cycles less the same number of page requests
  // (the stand-in's answering and the client's side of it), against the read.
  bench.counters["own_cpu_ratio_to_page_read"] = (cycles_cpu_s - fetches_cpu_s) / read_cpu_s;

  zorv::set_sim_clock_ms(0);
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
  demo::stop_standin_market(*handle);
}
BENCHMARK(BM_EngineCycleAgainstReadingItsPage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
