// The built zorv with every venue on (NiceHash, Braiins, MRR, Clore, Vast, OctaSpace, SaladCloud)
// and the dashboard serving, against the loopback stand-ins, for ZORV_SIM_CYCLES cycles (50,000;
// ZORV_BENCH_MEMORY_CYCLES sets fewer for a quick look). Its resident memory is read from /proc
// while it runs and tied to the cycle it had reached (one order-book read a cycle); the figures
// are the memory at the middle and at the end, and the growth over the second half in percent:
// each as the one sample nearest the point, and as the median of the samples around it (the
// hundredth of the run either side of the middle, the last hundredth), which a step of a few
// pages between two samples moves less. GLIBC_TUNABLES in the bench's environment reaches the
// program, to try the allocator's settings.
// ZORV_BENCH_MEMORY_TRACE names a file that gets every sample as "cycle KiB" lines, to find
// where a run's memory stepped, with the private part ("RssAnon") and the thread count beside it.
// ZORV_BENCH_MEMORY_WRAP names a program started in zorv's place that runs it (a script that
// runs it under heaptrack, say).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>  // getloadavg
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "platform/json.hpp"
#include "support/braiins_standin.hpp"
#include "support/clore_standin.hpp"
#include "support/market_relay.hpp"
#include "support/octa_standin.hpp"
#include "support/run_binary.hpp"
#include "support/salad_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/vast_standin.hpp"

namespace {

using namespace std::chrono_literals;
namespace test = zorv::test;
using zorv::Json;

struct Resident {
  long kib = -1;      // "VmRSS", -1 once the process is gone
  long anon_kib = 0;  // "RssAnon": the heaps, stacks and other private pages
  long threads = 0;   // "Threads": each thread that allocates gets a heap of its own
};

// The resident memory in /proc/{pid}/status, in KiB.
Resident resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Resident r;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) r.kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("RssAnon:")) r.anon_kib = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.starts_with("Threads:")) r.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return r;
}

int cycles_asked() {
  const char* text = std::getenv("ZORV_BENCH_MEMORY_CYCLES");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 50'000;
}

const char* const kCardRow =
    R"([{"ticker":"PRL","algorithm":"pearl","hashrate":1e12,"power":300,"revenue_usd":12}])";

// An MRR rig as the rig list shows it.
Json mrr_rig(int id, double btc_per_th_day, double ths) {
  return Json{{"id", id},
              {"name", "rig " + std::to_string(id)},
              {"type", "sha256ab"},
              {"minhours", 3},
              {"maxhours", 24},
              {"status", Json{{"status", "available"}, {"rented", false}}},
              {"price", Json{{"type", "th"}, {"BTC", Json{{"price", btc_per_th_day}}}}},
              {"hashrate", Json{{"advertised", Json{{"hash", ths}, {"type", "th"}}}}}};
}

// Every venue's stand-in on one relay, with an offer or two each.
struct Venues {
  test::MarketRelay relay;
  test::BraiinsStandin braiins{relay};
  test::CloreStandin clore{relay};
  test::VastStandin vast{relay};
  test::OctaStandin octa{relay};
  test::SaladStandin salad{relay};

  Venues() {
    relay.keep_log(false);
    clore.serve_kryptex_workers(relay);
    clore.set_servers(
        Json::array({Json{{"id", 1},
                          {"rented", false},
                          {"gpu_array", Json::array({"RTX 4090"})},
                          {"allowed_coins", Json::array({"bitcoin"})},
                          {"price", Json{{"original_usd", Json{{"bitcoin", Json{{"spot", 5}}}}},
                                         {"spot", Json{{"bitcoin", 0.00005}}}}},
                          {"reliability", 0.99},
                          {"specs", Json{{"net", Json{{"cc", "DE"}}}}},
                          {"rating", Json{{"avg", 4.5}}}}}));
    clore.set_spot_book(
        1, Json{{"currency_rates_in_usd", Json{{"bitcoin", 100'000}}}, {"offers", Json::array()}});
    clore.set_wallets(Json::array({Json{{"name", "bitcoin"}, {"balance", 0.01}}}));
    const std::string card = *zorv::gpu_model_slug("RTX 4090");
    {
      auto held = vast.lock();
      vast.offers = {Json{{"id", 555},
                          {"machine_id", 1555},
                          {"host_id", 9},
                          {"gpu_name", "RTX 4090"},
                          {"num_gpus", 1},
                          {"dph_base", 0.05},
                          {"dph_total", 0.05},
                          {"min_bid", 0.05},
                          {"reliability2", 0.995},
                          {"verification", "verified"},
                          {"dlperf", 10},
                          {"geolocation", "Austin, US"}}};
      vast.card_rows[card] = Json::parse(kCardRow);
    }
    {
      auto held = octa.lock();
      octa.nodes = {test::OctaStandin::node("n-1", {"RTX 4090"}, 0.2)};
      octa.card_rows[card] = Json::parse(kCardRow);
    }
    {
      auto held = salad.lock();
      salad.card_rows[card] = Json::parse(kCardRow);
    }
    Json rigs = Json::array();
    for (int i = 0; i < 12; ++i) rigs.push_back(mrr_rig(1000 + i, 0.0000004 + i * 1e-8, 8000));
    const std::string mrr = "/" + std::string(zorv::kMrrApiHost) + "/api/v2";
    relay.route("GET", mrr + "/rig", [rigs](const test::ScriptedServer::Request&) {
      return test::ScriptedServer::Response{
          200, zorv::write_json(Json{{"success", true},
                                     {"data", Json{{"total", rigs.size()}, {"records", rigs}}}})};
    });
    relay.route("", mrr, [](const test::ScriptedServer::Request&) {
      return test::ScriptedServer::Response{
          200, R"({"success":true,"data":{"BTC":{"confirmed":"0.01","unconfirmed":"0"}}})"};
    });
  }
  // The stand-ins keep what was sent them; a long run empties it now and then.
  void forget_sent() {
    {
      auto held = braiins.lock();
      braiins.sent.clear();
    }
    {
      auto held = vast.lock();
      vast.sent.clear();
    }
    {
      auto held = octa.lock();
      octa.sent.clear();
    }
    {
      auto held = salad.lock();
      salad.sent.clear();
    }
  }
};

struct Sample {
  int cycle;
  long kib;
  long anon_kib;
  long threads;
};

std::map<std::string, std::string> every_venue_env(const test::MarketRelay& relay, int cycles) {
  const std::string digest(64, 'a');
  return test::run_env(relay, cycles,
                       {{"ZORV_PELKAT", "1"},
                        {"ZORV_PELKAT_PORT", "0"},
                        {"NH_API_KEY", "key"},
                        {"NH_API_SECRET", "secret"},
                        {"NH_ORG_ID", "org"},
                        {"ZORV_POOL_USER", "simacct.zorv1"},
                        {"ZORV_POOL_HOST", std::string(zorv::kKryptexStratumHost)},
                        {"ZORV_BRAIINS_KEY", "braiins-key"},
                        {"ZORV_BRAIINS_BUDGET_SAT", "50000"},
                        {"ZORV_BRAIINS_POOL_URL", "stratum+tcp://pool.example:3333"},
                        {"ZORV_BRAIINS_WORKER", "acct.BraiinsWorker1"},
                        {"ZORV_MRR_KEY", "mrr-key"},
                        {"ZORV_MRR_SECRET", "mrr-secret"},
                        {"ZORV_CLORE_KEY", "clore-key"},
                        {"ZORV_CLORE_AUTORENT", "1"},
                        {"ZORV_VAST_KEY", "vast-key"},
                        {"ZORV_VAST_AUTORENT", "1"},
                        {"ZORV_OCTA_KEY", "octa-key"},
                        {"ZORV_OCTA_AUTORENT", "1"},
                        {"SALAD_API_KEY", "salad-key"},
                        {"SALAD_ORGANIZATION", "acme"},
                        {"SALAD_PROJECT", "farm"},
                        {"SALAD_AUTORENT", "1"},
                        {"ZORV_ONEZEROMINER_SHA256", digest},
                        {"ZORV_SRBMINER_SHA256", digest},
                        {"ZORV_PEAKMINER_SHA256", digest}});
}

// The median of one figure of the samples whose cycle lies in [from, to].
double median_kib(const std::vector<Sample>& samples, int from, int to, long Sample::*figure) {
  std::vector<long> kib;
  for (const Sample& s : samples)
    if (s.cycle >= from && s.cycle <= to) kib.push_back(s.*figure);
  if (kib.empty()) return 0;
  std::nth_element(kib.begin(), kib.begin() + kib.size() / 2, kib.end());
  return static_cast<double>(kib[kib.size() / 2]);
}

void BM_EveryVenueMemoryOverARun(benchmark::State& bench) {
  const int cycles = cycles_asked();
  for (auto _ : bench) {
    Venues venues;
    test::TempDir dir;
    test::write_text(dir.file("zorv_markets.json"),
                     R"({"nicehash":"live","braiins":"live","mrr":"live","clore":"live",)"
                     R"("vast":"live","octa":"live","salad":"live"})");
    auto env = every_venue_env(venues.relay, cycles);
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) env["GLIBC_TUNABLES"] = tunables;
    std::atomic<bool> over{false};
    test::RunResult result;
    std::thread run([&] {
      const char* wrap = std::getenv("ZORV_BENCH_MEMORY_WRAP");
      result = test::run_zorv({}, dir.path(), env, std::chrono::hours(4), wrap ? wrap : "zorv");
      over = true;
    });
    std::vector<Sample> samples;
    double load_min = 1e9, load_max = 0;
    int pid = -1;
    while (!over.load()) {
      std::this_thread::sleep_for(50ms);
      if (pid < 0) {
        const auto pids = test::pids_running_in(dir.path());
        if (pids.empty()) continue;
        pid = pids.front();
      }
      const int cycle = venues.relay.book_reads();
      const Resident now = resident_kib(pid);
      if (now.kib > 0) samples.push_back({cycle, now.kib, now.anon_kib, now.threads});
      if (samples.size() % 100 == 0) {
        venues.forget_sent();
        // The machine's one-minute load, since other work on it moves the timing of every thread.
        if (double load = 0; ::getloadavg(&load, 1) == 1) {
          load_min = std::min(load_min, load);
          load_max = std::max(load_max, load);
        }
      }
    }
    run.join();
    if (const char* trace = std::getenv("ZORV_BENCH_MEMORY_TRACE")) {
      std::ofstream out(trace);
      for (const Sample& s : samples)
        out << s.cycle << ' ' << s.kib << ' ' << s.anon_kib << ' ' << s.threads << '\n';
    }
    if (result.exit_code != 0 || samples.size() < 2) {
      bench.SkipWithError(("the run failed: " + result.err.substr(0, 400)).c_str());
      return;
    }
    // The sample nearest the middle cycle, and the last one taken while the program ran.
    const int middle_cycle = venues.relay.book_reads() / 2;
    const auto middle = std::min_element(samples.begin(), samples.end(), [&](auto& a, auto& b) {
      return std::abs(a.cycle - middle_cycle) < std::abs(b.cycle - middle_cycle);
    });
    const Sample end = samples.back();
    const int reached = venues.relay.book_reads();
    const int span = std::max(1, reached / 100);
    const int from = middle_cycle - span, to = middle_cycle + span;
    const double middle_median = median_kib(samples, from, to, &Sample::kib);
    const double end_median = median_kib(samples, end.cycle - span, end.cycle, &Sample::kib);
    const double middle_anon = median_kib(samples, from, to, &Sample::anon_kib);
    const double end_anon = median_kib(samples, end.cycle - span, end.cycle, &Sample::anon_kib);
    bench.counters["cycles"] = reached;
    bench.counters["rss_middle_mib"] = static_cast<double>(middle->kib) / 1024;
    bench.counters["rss_end_mib"] = static_cast<double>(end.kib) / 1024;
    bench.counters["second_half_growth_pct"] =
        100.0 * static_cast<double>(end.kib - middle->kib) / static_cast<double>(middle->kib);
    bench.counters["rss_middle_median_mib"] = middle_median / 1024;
    bench.counters["rss_end_median_mib"] = end_median / 1024;
    bench.counters["second_half_growth_median_pct"] =
        middle_median > 0 ? 100.0 * (end_median - middle_median) / middle_median : 0;
    // The part of that growth in private pages; the rest is pages of the program and its
    // libraries, which the kernel drops and reads back as the machine needs its memory.
    bench.counters["second_half_growth_anon_pct"] =
        middle_median > 0 ? 100.0 * (end_anon - middle_anon) / middle_median : 0;
    bench.counters["rss_anon_middle_median_mib"] = middle_anon / 1024;
    bench.counters["threads_middle"] = static_cast<double>(middle->threads);
    bench.counters["threads_end"] = static_cast<double>(end.threads);
    long peak = 0;
    for (const Sample& s : samples) peak = std::max(peak, s.kib);
    bench.counters["rss_peak_mib"] = static_cast<double>(peak) / 1024;
    bench.counters["load_min"] = load_max > 0 ? load_min : 0;
    bench.counters["load_max"] = load_max;
  }
}
BENCHMARK(BM_EveryVenueMemoryOverARun)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
