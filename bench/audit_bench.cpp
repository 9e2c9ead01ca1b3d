// Verifying the audit chain against plain SHA-256 over the same bytes, so the ratio shows what
// parsing and re-canonicalising cost on top of hashing; the built program's --verify-audit beside
// `openssl dgst -sha256` of the same file, on a chain of the records the program writes, with its
// peak memory at 100,000 and 1,000,000 records; and start-up with a long log against an empty
// one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "market/order_intent.hpp"
#include "nicehash/nh_records.hpp"
#include "pelkat/pelkat_users.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"
#include "records/ledger.hpp"
#include "records/notify.hpp"
#include "venues/mrr/mrr_state.hpp"

extern char** environ;

namespace {

constexpr int kRecords = 1000000;

std::string make_chain(int records) {
  std::string out;
  out.reserve(static_cast<size_t>(records) * 260);
  std::string prev(64, '0');
  for (int i = 1; i <= records; ++i) {
    zorv::Json rec = {{"seq", i},
                      {"ts", "2026-01-01T00:00:00+00:00"},
                      {"event_type", "ORDER_PRICE"},
                      {"prev_hash", prev},
                      {"id", "a1b2c3d4-0000-0000-0000-000000000000"},
                      {"price", 0.4512 + i * 1e-7},
                      {"message", "price moved"}};
    const std::string hash = zorv::audit_hash(rec);
    rec["hash"] = hash;
    zorv::canonical_json(rec, out);
    out.push_back('\n');
    prev = hash;
  }
  return out;
}

// The record after tip, as the writer appends it, onto out; tip moves to it.
void append_record(zorv::AuditTip& tip, int64_t at, std::string_view event_type,
                   const zorv::Json& fields, std::string& out) {
  const zorv::Json record =
      zorv::audit_record(tip, zorv::rfc3339_utc(zorv::UtcTime{at, 0}), event_type, fields);
  zorv::canonical_json(record, out);
  out.push_back('\n');
  tip = zorv::AuditTip{tip.seq + 1, record["hash"].get<std::string>()};
}

// A chain of the records the program writes, their fields built by the program's own writers,
// in a mix whose shape changes from one record to the next: NiceHash intents and order changes,
// other venues' intents, notices' events, ledger days and dashboard key changes. The same chain
// on every run.
std::string make_mixed_chain(int records) {
  using zorv::Json;
  std::string out;
  out.reserve(static_cast<size_t>(records) * 330);
  zorv::AuditTip tip{0, std::string(64, '0')};
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::string_view actions[] = {zorv::kActionCreate, zorv::kActionTopUp,
                                      zorv::kActionRefill, zorv::kActionSpeedRaise,
                                      zorv::kActionRaise,  zorv::kActionCancel};
  const std::string_view kinds[] = {"create",   "price-cut", "braiins-auto", "clore-rent",
                                    "retarget", "deposit",   "vast-offer",   "lock"};
  const std::string_view messages[] = {
      "NiceHash order 6f3a2c1d price 0.4512 \u2192 0.4500 (market moved down)",
      "profit window closed - parked again",
      "Braiins AUTO · bidding 0.4470 BTC/EH/day · 2 bids live",
      "Clore server 18342 rented: RTX 4090 x2 at $0.41/h for worker acct.clore1",
      "difficulty retarget in 3 blocks: expected +1.8 %",
      "deposit of 0.00250000 BTC seen, waiting for 2 confirmations"};
  zorv::NhOwnOrder order;
  order.pool_username = "simacct.zorv1";
  zorv::DashboardUser before;
  before.id = "k3m9q2x7w4";
  before.name = "Field tech";
  before.role = zorv::DashboardRole::kRigs;
  before.sites = std::vector<std::string>{"north", "west-2"};
  const int64_t start = 1767225600;  // 2026-01-01
  for (int64_t i = 0; tip.seq < static_cast<uint64_t>(records); ++i) {
    const uint64_t r = next();
    const int64_t at = start + i * 7;
    const double price = 0.44 + static_cast<double>(r % 200) * 0.0001;
    const int64_t sats = 10000 + static_cast<int64_t>(r % 900000);
    const std::string id =
        fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", r >> 32, (r >> 16) & 0xFFFF, r & 0xFFF,
                    (r >> 12) & 0xFFF, r & 0xFFFFFFFFFFFFULL);
    order.id = id;
    order.price = price;
    order.limit = 0.001 * static_cast<double>(1 + r % 9);
    switch ((r >> 40) % 16) {
      case 0:
      case 1:
      case 2:
        append_record(tip, at, zorv::kOrderIntentType,
                      zorv::order_intent_fields(
                          actions[r % 6], r % 3 ? std::optional<std::string>(id) : std::nullopt,
                          price, r % 4 ? std::optional<int64_t>(sats) : std::nullopt, order.limit),
                      out);
        break;
      case 3:
        append_record(tip, at, zorv::kOrderIntentType,
                      zorv::order_intent_record_fields(
                          r % 2 ? "mrr" : "octa", "rent", std::to_string(r % 100000),
                          r % 2 ? Json{{"price", price * 1e-6},
                                       {"hours", 3 + static_cast<int64_t>(r % 21)},
                                       {"amount_sats", sats}}
                                : Json{{"worker", "acct.octa1"},
                                       {"gpus", 1 + static_cast<int64_t>(r % 8)},
                                       {"usd_hour", 0.2 + price},
                                       {"max_usd_day", 12.0}}),
                      out);
        break;
      case 4:
        append_record(tip, at, "ORDER_LIMIT",
                      zorv::order_limit_fields(order, price, order.limit * 2, zorv::kWhyMarginWide),
                      out);
        break;
      case 5:
      case 6:
        append_record(tip, at, "ORDER_PRICE", zorv::order_price_fields(order, price - 0.0005), out);
        break;
      case 7:
        append_record(
            tip, at, "ORDER_CANCEL",
            zorv::order_cancel_fields(id, order.pool_username, "kill switch", true, r % 5 != 0),
            out);
        break;
      case 8:
        append_record(tip, at, "COMPOUND", zorv::compound_fields(id, sats, sats * 20), out);
        break;
      case 9:
        append_record(tip, at, "ORDER_CREATE",
                      zorv::order_create_late_fields(order, r % 2 == 0, sats), out);
        break;
      case 10:
      case 11:
      case 12:
        append_record(tip, at, "EVENT",
                      zorv::event_fields(kinds[r % 8], static_cast<zorv::NoticeLevel>(r % 4),
                                         messages[(r >> 8) % 6]),
                      out);
        break;
      case 13: {
        if (r % 2) {
          zorv::LedgerRow row;
          row.date = zorv::utc_date_text(at);
          row.hours = 24;
          row.spent_btc = row.billed_btc = static_cast<double>(sats) * 1e-8;
          row.credited_btc = row.billed_btc * 1.04;
          row.verified_pnl_btc = row.credited_btc - row.billed_btc;
          row.kill_events = static_cast<uint32_t>(r % 3);
          append_record(tip, at, "LEDGER_DAY", zorv::ledger_day_fields(row), out);
        } else {
          zorv::mrr::MrrAgentSettings agent;
          agent.day = at / 86400;
          agent.charged = static_cast<double>(sats) * 1e-8;
          agent.credited = agent.charged * 0.97;
          agent.rentals_today = static_cast<uint32_t>(r % 4);
          agent.worker = "acct.mrr1";
          append_record(tip, at, "LEDGER_DAY", zorv::mrr::mrr_ledger_day_fields(agent), out);
        }
        break;
      }
      default: {
        zorv::DashboardUser after = before;
        after.device =
            r % 2 ? std::optional<std::string>("phone " + std::to_string(r % 50)) : std::nullopt;
        after.login =
            r % 3 ? std::optional<std::string>("tech" + std::to_string(r % 9)) : std::nullopt;
        after.role = static_cast<zorv::DashboardRole>(r % 3);
        after.hash[0] = static_cast<uint8_t>(r);
        for (auto& change : zorv::key_change_records(
                 r % 4 ? std::vector{before} : std::vector<zorv::DashboardUser>{}, {after}))
          append_record(tip, at, change.event_type, change.fields, out);
        before = after;
        break;
      }
    }
  }
  return out;
}

const std::string& chain_text() {
  static const std::string text = make_chain(kRecords);
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One digest per line, as the verifier hashes each record once.
void hash_every_line(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    benchmark::DoNotOptimize(zorv::sha256(std::string_view(text).substr(pos, nl - pos)));
    pos = nl + 1;
  }
}

struct RunResult {
  double seconds = 0;
  int code = -1;
};

// `openssl dgst -sha256 path`, the floor the verifier is held to: the same bytes read and hashed
// by a process of its own.
zorv::bench::ChildRun run_openssl_sha256(const std::string& path, const std::string& dir) {
  return zorv::bench::run_child_measured({"/usr/bin/openssl", "dgst", "-sha256", path},
                                         {"PATH=/usr/bin:/bin"}, dir);
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the built program with the arguments in dir, environment as given (plus PATH, HOME).
RunResult run_zorv(const std::vector<std::string>& args, const std::string& dir,
                   const std::vector<std::string>& env) {
  std::vector<std::string> argv_s{std::string(ZORV_BIN_DIR) + "/zorv"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  env_s.push_back("HOME=" + dir);
  env_s.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto t0 = std::chrono::steady_clock::now();
  RunResult result;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    result.seconds = seconds_since(t0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::filesystem::current_path(cwd);
  return result;
}

// The built program with the arguments, in dir, measured in a process of its own.
zorv::bench::ChildRun run_zorv_measured(const std::vector<std::string>& args,
                                        const std::string& dir) {
  std::vector<std::string> argv{std::string(ZORV_BIN_DIR) + "/zorv"};
  argv.insert(argv.end(), args.begin(), args.end());
  return zorv::bench::run_child_measured(argv, {"HOME=" + dir, "PATH=/usr/bin:/bin"}, dir);
}

std::string temp_folder(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zorv_bench_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

void BM_VerifyAuditChain(benchmark::State& state) {
  const std::string& text = chain_text();
  double verify_s = 0, sha_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto verdict = zorv::verify_audit_text(text);
    verify_s += seconds_since(t0);
    if (!verdict) state.SkipWithError(verdict.error().c_str());
    benchmark::DoNotOptimize(verdict);
    state.PauseTiming();
    t0 = std::chrono::steady_clock::now();
    hash_every_line(text);
    sha_s += seconds_since(t0);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(kRecords) * static_cast<double>(state.iterations());
  state.counters["records_per_s"] = n / verify_s;
  state.counters["sha256_records_per_s"] = n / sha_s;
  state.counters["ratio_to_sha256"] = verify_s / sha_s;
}
BENCHMARK(BM_VerifyAuditChain)->Unit(benchmark::kMillisecond)->Iterations(3);

// The built program's --verify-audit on chains of the program's records of 100,000 and 1,000,000
// records against `openssl dgst -sha256` of the same 1,000,000-record file, run in turn in each
// iteration: the ratio of their CPU times (every thread) at its minimum, median and maximum over
// the pairs; the verifier's peak resident memory at both sizes, each read in a fresh process.
// The same pair on a chain of one record shape, beside it.
void BM_VerifyAuditCommand(benchmark::State& state) {
  const std::string dir = temp_folder("verify");
  const std::string small = dir + "/small.jsonl", large = dir + "/large.jsonl";
  const std::string one_shape = dir + "/one_shape.jsonl";
  (void)zorv::write_through_tmp(small, make_mixed_chain(100000));
  (void)zorv::write_through_tmp(large, make_mixed_chain(kRecords));
  (void)zorv::write_through_tmp(one_shape, chain_text());
  std::vector<double> cpu_ratios, wall_ratios, one_shape_ratios;
  double verify_cpu = 0, sha_cpu = 0;
  long rss_small = 0, rss_large = 0;
  for (auto _ : state) {
    const auto s = run_zorv_measured({"--verify-audit", small}, dir);
    const auto l = run_zorv_measured({"--verify-audit", large}, dir);
    const auto o = run_openssl_sha256(large, dir);
    const auto l1 = run_zorv_measured({"--verify-audit", one_shape}, dir);
    const auto o1 = run_openssl_sha256(one_shape, dir);
    if (s.code != 0 || l.code != 0 || l1.code != 0) state.SkipWithError("--verify-audit failed");
    if (o.code != 0 || o1.code != 0) state.SkipWithError("openssl dgst -sha256 failed");
    if (s.peak_rss_kib < 0 || l.peak_rss_kib < 0)
      state.SkipWithError("the verifier's peak memory could not be read (ptrace refused)");
    verify_cpu += l.cpu_s;
    sha_cpu += o.cpu_s;
    cpu_ratios.push_back(l.cpu_s / o.cpu_s);
    wall_ratios.push_back(l.wall_s / o.wall_s);
    one_shape_ratios.push_back(l1.cpu_s / o1.cpu_s);
    rss_small = std::max(rss_small, s.peak_rss_kib);
    rss_large = std::max(rss_large, l.peak_rss_kib);
  }
  const double n = static_cast<double>(kRecords) * static_cast<double>(state.iterations());
  state.counters["records_per_cpu_s"] = n / verify_cpu;
  state.counters["openssl_cpu_s"] = sha_cpu / static_cast<double>(state.iterations());
  state.counters["cpu_ratio_to_openssl_min"] =
      *std::min_element(cpu_ratios.begin(), cpu_ratios.end());
  state.counters["cpu_ratio_to_openssl_median"] = median_of(cpu_ratios);
  state.counters["cpu_ratio_to_openssl_max"] =
      *std::max_element(cpu_ratios.begin(), cpu_ratios.end());
  state.counters["wall_ratio_to_openssl_median"] = median_of(wall_ratios);
  state.counters["one_shape_cpu_ratio_to_openssl_median"] = median_of(one_shape_ratios);
  state.counters["peak_rss_100k_MiB"] = static_cast<double>(rss_small) / 1024.0;
  state.counters["peak_rss_1M_MiB"] = static_cast<double>(rss_large) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(rss_large - rss_small) / 1024.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VerifyAuditCommand)->Unit(benchmark::kMillisecond)->Iterations(5);

// One simulated cycle from a fresh start, with an empty audit log and with 1,000,000 records:
// the first write of the run finds the tip from the file's tail. Outbound requests go to the
// discard address, so the start-up's requests fail at once.
void BM_StartUpWithALongAuditLog(benchmark::State& state) {
  const std::string empty = temp_folder("start_empty"), full = temp_folder("start_full");
  const std::string log = full + "/zorv_audit.jsonl";
  const std::vector<std::string> env{"ZORV_SIM_START_MS=1767225600000", "ZORV_SIM_CYCLES=1"};
  double empty_s = 0, full_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)zorv::write_through_tmp(log, chain_text());
    std::filesystem::remove(empty + "/zorv_audit.jsonl");
    state.ResumeTiming();
    const RunResult e = run_zorv({}, empty, env);
    const RunResult f = run_zorv({}, full, env);
    if (e.code != 0 || f.code != 0) state.SkipWithError("the run did not end with 0");
    empty_s += e.seconds;
    full_s += f.seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["empty_log_s"] = empty_s / n;
  state.counters["million_records_s"] = full_s / n;
  state.counters["ratio_to_empty"] = full_s / empty_s;
  std::filesystem::remove_all(empty);
  std::filesystem::remove_all(full);
}
BENCHMARK(BM_StartUpWithALongAuditLog)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
