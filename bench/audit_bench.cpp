// Verifying the audit chain against plain SHA-256 over the same bytes, so the ratio shows what
// parsing and re-canonicalising cost on top of hashing; the built program's --verify-audit beside
// `openssl dgst -sha256` of the same file, with its peak memory at 100,000 and 1,000,000
// records; and start-up with a long log against an empty one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "records/audit.hpp"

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

// The built program's --verify-audit on files of 100,000 and 1,000,000 records against
// `openssl dgst -sha256` of the same 1,000,000-record file, run in turn in each iteration: the
// ratio of their CPU times (every thread) at its minimum, median and maximum over the pairs; the
// verifier's peak resident memory at both sizes, each read in a fresh process.
void BM_VerifyAuditCommand(benchmark::State& state) {
  const std::string dir = temp_folder("verify");
  const std::string small = dir + "/small.jsonl", large = dir + "/large.jsonl";
  (void)zorv::write_through_tmp(small, make_chain(100000));
  (void)zorv::write_through_tmp(large, chain_text());
  std::vector<double> cpu_ratios, wall_ratios;
  double verify_cpu = 0, sha_cpu = 0;
  long rss_small = 0, rss_large = 0;
  for (auto _ : state) {
    const auto s = run_zorv_measured({"--verify-audit", small}, dir);
    const auto l = run_zorv_measured({"--verify-audit", large}, dir);
    const auto o = run_openssl_sha256(large, dir);
    if (s.code != 0 || l.code != 0) state.SkipWithError("--verify-audit failed");
    if (o.code != 0) state.SkipWithError("openssl dgst -sha256 failed");
    if (s.peak_rss_kib < 0 || l.peak_rss_kib < 0)
      state.SkipWithError("the verifier's peak memory could not be read (ptrace refused)");
    verify_cpu += l.cpu_s;
    sha_cpu += o.cpu_s;
    cpu_ratios.push_back(l.cpu_s / o.cpu_s);
    wall_ratios.push_back(l.wall_s / o.wall_s);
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
