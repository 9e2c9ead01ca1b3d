// The dashboard under connection-per-request clients from 127.0.0.1-4, each with its own key
// (the request bucket raised in-process), beside nginx (else python3's http.server) started on
// its own port with keep-alive off, as many workers as the dashboard has serving threads, and
// serving the same bytes, in the same run:
// - BM_DashboardStatus: /api/status with full and finance keys at 32 and 64 connections;
// - BM_DashboardBesideNginx: /icon.svg and /api/status at 16 and 32 connections, five paired
//   runs each, with the ratios of requests/s and of the 99th-percentile latency to nginx's (the
//   last pair's figures, and each ratio's minimum, median and maximum over the pairs). Within a
//   pair the same client threads turn between the two servers every 125 ms (A B B A, ...), so
//   that a load that comes and goes falls on both alike; the machine's load is reported.
// Reports requests/s, the median and the 99th-percentile latency of each.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pelkat/pelkat.hpp"

namespace {

using namespace zorv;
using Clock = std::chrono::steady_clock;

std::string snapshot_40k() {
  std::string s = "{\"ts\":1767225600,\"wallet_sats\":123456,\"orders\":[";
  for (int i = 0; s.size() < 40000; ++i)
    s += (i ? "," : "") + std::string("{\"id\":\"order-") + std::to_string(i) +
         "\",\"price\":0.4512,\"limit\":0.01,\"speed\":0.0123}";
  return s + "],\"mode\":\"live\"}";
}

class BenchKeys : public KeyChecker {
 public:
  KeyCheckOutcome check_presented_key(std::string_view key,
                                      const std::optional<std::string>&) override {
    std::lock_guard lock(mutex_);
    if (auto it = keys_.find(std::string(key)); it != keys_.end()) return KeyAccepted{it->second};
    return KeyUnknown{};
  }
  std::optional<std::string> users_file_error() override { return std::nullopt; }
  void add(const std::string& key, DashboardRole role) {
    KeyIdentity id;
    id.key_id = key;
    id.label = key;
    id.role = role;
    keys_[key] = id;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, KeyIdentity> keys_;
};

struct InProcessServer {
  InProcessServer() {
    keys = std::make_shared<BenchKeys>();
    for (int i = 0; i < 64; ++i)
      keys->add("key-" + std::to_string(i), i % 2 ? DashboardRole::kFinance : DashboardRole::kFull);
    auto state = std::make_shared<DashboardState>();
    state->keys = keys;
    state->snapshot = std::make_shared<SnapshotCell>(snapshot_40k());
    DashboardServerOptions options;
    options.limits.bucket_tokens = 1e12;
    options.limits.bucket_refill_per_second = 1e12;
    auto bound = std::make_shared<std::promise<uint16_t>>();
    auto fut = bound->get_future();
    options.on_listening = [bound](uint16_t p) { bound->set_value(p); };
    const unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    asio::co_spawn(io, run_dashboard_server("127.0.0.1", 0, state, options),
                   [](std::exception_ptr) {});
    port = fut.get();
  }
  ~InProcessServer() {
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<BenchKeys> keys;
  uint16_t port = 0;
};

InProcessServer& server() {
  static InProcessServer* s = new InProcessServer();
  return *s;
}

// One GET on a fresh connection from the source address: true for a 200 answer; the body
// when asked for.
bool one_request(uint16_t port, const std::string& from, const std::string& target,
                 std::string* body = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    const std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    std::string head;
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (body)
        head.append(buf, static_cast<size_t>(n));
      else if (head.size() < 16)
        head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 16)));
    }
    ok = head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200");
    if (body) {
      const size_t at = head.find("\r\n\r\n");
      *body = at == std::string::npos ? std::string() : head.substr(at + 4);
    }
  }
  ::close(fd);
  return ok;
}

struct LoadResult {
  double requests_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int64_t failed = 0;
};

// The latencies of one or more spans of load on one server.
struct LoadSample {
  std::vector<double> latencies_ms;
  double seconds = 0;
  int64_t failed = 0;

  LoadResult result() {
    std::sort(latencies_ms.begin(), latencies_ms.end());
    LoadResult r;
    r.failed = failed;
    r.requests_per_s = seconds > 0 ? static_cast<double>(latencies_ms.size()) / seconds : 0;
    if (!latencies_ms.empty()) {
      r.p50_ms = latencies_ms[latencies_ms.size() / 2];
      r.p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    }
    return r;
  }
};

// What client c asks for.
using TargetOf = std::function<std::string(int c)>;

LoadSample load_sample(uint16_t port, int clients, const TargetOf& target_of,
                       std::chrono::milliseconds span) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int64_t> failed{0};
  const auto end = Clock::now() + span;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string from = "127.0.0." + std::to_string(1 + c % 4);
      const std::string target = target_of(c);
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (!one_request(port, from, target)) failed++;
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  LoadSample sample;
  for (auto& l : latencies)
    sample.latencies_ms.insert(sample.latencies_ms.end(), l.begin(), l.end());
  sample.seconds = std::chrono::duration<double>(span).count();
  sample.failed = failed.load();
  return sample;
}

LoadResult load(uint16_t port, int clients, const TargetOf& target_of,
                std::chrono::milliseconds span) {
  return load_sample(port, clients, target_of, span).result();
}

// One side of a paired run: the server's port and what client c asks it for.
struct Side {
  uint16_t port;
  TargetOf target_of;
};

// Both servers under the same client threads, which turn from one to the other at every slice
// in the order A B B A, A B B A, ... (B A A B, ... when the reference goes first): a load that
// comes and goes while the pair runs falls on both alike. A request counts for the server of the
// slice it started in.
std::pair<LoadSample, LoadSample> paired_load(const Side& ours, const Side& ref, int clients,
                                              int slices, std::chrono::milliseconds slice,
                                              bool ours_first) {
  const auto start = Clock::now();
  const auto end = start + slice * slices;
  auto ours_in = [&](Clock::time_point t) {
    const auto index = (t - start) / slice;
    const bool first = index % 4 == 0 || index % 4 == 3;
    return first == ours_first;
  };
  std::vector<std::vector<double>> ours_ms(static_cast<size_t>(clients)),
      ref_ms(static_cast<size_t>(clients));
  std::atomic<int64_t> ours_failed{0}, ref_failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string from = "127.0.0." + std::to_string(1 + c % 4);
      const std::string ours_target = ours.target_of(c), ref_target = ref.target_of(c);
      for (auto t0 = Clock::now(); t0 < end; t0 = Clock::now()) {
        const bool on_ours = ours_in(t0);
        const bool ok = on_ours ? one_request(ours.port, from, ours_target)
                                : one_request(ref.port, from, ref_target);
        if (!ok) (on_ours ? ours_failed : ref_failed)++;
        (on_ours ? ours_ms : ref_ms)[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::pair<LoadSample, LoadSample> out;
  for (auto& l : ours_ms)
    out.first.latencies_ms.insert(out.first.latencies_ms.end(), l.begin(), l.end());
  for (auto& l : ref_ms)
    out.second.latencies_ms.insert(out.second.latencies_ms.end(), l.begin(), l.end());
  out.first.seconds = out.second.seconds =
      std::chrono::duration<double>(slice * slices).count() / 2;
  out.first.failed = ours_failed.load();
  out.second.failed = ref_failed.load();
  return out;
}

// The one-minute load average of the machine.
double machine_load() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : 0;
}

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// nginx when it is installed, else python3's http.server, serving files (name, bytes) from a
// temp folder on a port of its own, keep-alive off.
struct ReferenceServer {
  explicit ReferenceServer(const std::vector<std::pair<std::string, std::string>>& files) {
    dir = std::filesystem::temp_directory_path() /
          ("zorv-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::filesystem::create_directories(dir);
    for (const auto& [file, bytes] : files) std::ofstream(dir / file, std::ios::binary) << bytes;
    port = free_port();
    std::vector<std::string> argv;
    if (std::system("command -v nginx >/dev/null 2>&1") == 0) {
      name = "nginx";
      std::ofstream(dir / "nginx.conf")
          << "daemon off; worker_processes " << serving_loop_count() << "; pid "
          << (dir / "nginx.pid").string()
          << "; error_log stderr; events { worker_connections 1024; } http { access_log off; "
             "types { image/svg+xml svg; application/json json; } "
             "server { listen 127.0.0.1:"
          << port << "; root " << dir.string() << "; keepalive_timeout 0; } }";
      argv = {"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()};
    } else {
      name = "python3 http.server";
      argv = {"python3", "-m",        "http.server", std::to_string(port),
              "--bind",  "127.0.0.1", "--directory", dir.string()};
    }
    pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    const std::string probe = "/" + files.front().first;
    for (int i = 0; i < 100 && !one_request(port, "127.0.0.1", probe); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~ReferenceServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static inline int made = 0;
  std::filesystem::path dir;
  std::string name;
  uint16_t port = 0;
  pid_t pid = -1;
};

void report(benchmark::State& st, const LoadResult& ours, const LoadResult& ref,
            const std::string& ref_name) {
  st.counters["pelkat_req_s"] = ours.requests_per_s;
  st.counters["pelkat_p50_ms"] = ours.p50_ms;
  st.counters["pelkat_p99_ms"] = ours.p99_ms;
  st.counters["pelkat_failed"] = static_cast<double>(ours.failed);
  st.counters["reference_req_s"] = ref.requests_per_s;
  st.counters["reference_p50_ms"] = ref.p50_ms;
  st.counters["reference_p99_ms"] = ref.p99_ms;
  st.counters["reference_failed"] = static_cast<double>(ref.failed);
  st.counters["ratio"] = ref.requests_per_s > 0 ? ours.requests_per_s / ref.requests_per_s : 0;
  st.counters["p99_ratio"] = ref.p99_ms > 0 ? ours.p99_ms / ref.p99_ms : 0;
  st.SetLabel("reference: " + ref_name);
}

std::string key_of(int c) { return "key-" + std::to_string(c % 64); }

void BM_DashboardStatus(benchmark::State& st) {
  const int clients = static_cast<int>(st.range(0));
  const uint16_t port = server().port;
  LoadResult ours, ref;
  std::string ref_name;
  for (auto _ : st) {
    ours = load(
        port, clients, [](int c) { return "/api/status?k=" + key_of(c); },
        std::chrono::milliseconds(1500));
    ReferenceServer reference({{"status.json", snapshot_40k()}});
    ref_name = reference.name;
    ref = load(
        reference.port, clients, [](int) { return std::string("/status.json"); },
        std::chrono::milliseconds(1500));
  }
  report(st, ours, ref, ref_name);
}
BENCHMARK(BM_DashboardStatus)->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bytes each route answers, fetched once from the server, so that nginx serves the same.
struct SameBytes {
  SameBytes() {
    const uint16_t port = server().port;
    one_request(port, "127.0.0.1", "/icon.svg", &icon);
    one_request(port, "127.0.0.1", "/api/status?k=key-0", &status_full);
    one_request(port, "127.0.0.1", "/api/status?k=key-1", &status_finance);
  }
  std::string icon, status_full, status_finance;
};

constexpr int kPairs = 5;

void BM_DashboardBesideNginx(benchmark::State& st) {
  const bool icon = st.range(0) == 0;
  const int clients = static_cast<int>(st.range(1));
  static const SameBytes bytes;
  static ReferenceServer reference({{"icon.svg", bytes.icon},
                                    {"status-full.json", bytes.status_full},
                                    {"status-finance.json", bytes.status_finance}});
  const TargetOf ours_target = [icon](int c) {
    return icon ? std::string("/icon.svg") : "/api/status?k=" + key_of(c);
  };
  // Even keys are full, odd ones finance: the reference answers each client's own bytes.
  const TargetOf ref_target = [icon](int c) {
    return icon ? std::string("/icon.svg")
                : std::string(c % 2 ? "/status-finance.json" : "/status-full.json");
  };
  // Paired runs, the two servers taking turns within each pair (the order turned in every other
  // pair) so that neither side always runs on a warmer or a quieter machine; the ratios of each
  // pair at their minimum, median and maximum.
  LoadResult ours, ref;
  std::vector<double> ratios, p99_ratios, loads;
  for (auto _ : st) {
    for (int pair = 0; pair < kPairs; ++pair) {
      // 16 slices of 125 ms: each server 1 s a pair.
      auto [ours_sample, ref_sample] =
          paired_load({server().port, ours_target}, {reference.port, ref_target}, clients, 16,
                      std::chrono::milliseconds(125), pair % 2 == 0);
      loads.push_back(machine_load());
      ours = ours_sample.result();
      ref = ref_sample.result();
      ratios.push_back(ref.requests_per_s > 0 ? ours.requests_per_s / ref.requests_per_s : 0);
      p99_ratios.push_back(ref.p99_ms > 0 ? ours.p99_ms / ref.p99_ms : 0);
    }
  }
  report(st, ours, ref, reference.name);
  std::sort(ratios.begin(), ratios.end());
  std::sort(p99_ratios.begin(), p99_ratios.end());
  st.counters["ratio_min"] = ratios.front();
  st.counters["ratio_median"] = ratios[ratios.size() / 2];
  st.counters["ratio_max"] = ratios.back();
  st.counters["p99_ratio_min"] = p99_ratios.front();
  st.counters["p99_ratio_median"] = p99_ratios[p99_ratios.size() / 2];
  st.counters["p99_ratio_max"] = p99_ratios.back();
  std::sort(loads.begin(), loads.end());
  st.counters["load_min"] = loads.front();
  st.counters["load_max"] = loads.back();
  st.SetLabel(std::string(icon ? "/icon.svg" : "/api/status") + ", reference: " + reference.name);
}
BENCHMARK(BM_DashboardBesideNginx)
    ->ArgNames({"route", "connections"})
    ->ArgsProduct({{0, 1}, {16, 32}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
