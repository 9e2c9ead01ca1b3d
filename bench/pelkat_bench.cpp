// /api/status of the dashboard under connection-per-request clients (32 and 64 at once, from
// 127.0.0.1-4, each with its own full or finance key; the request bucket raised in-process),
// beside nginx (else python3's http.server) serving the same 40 KB snapshot in the same run.
// Reports requests/s and the 99th-percentile latency of each.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

// One GET on a fresh connection from the source address; true for a 200 answer.
bool one_request(uint16_t port, const std::string& from, const std::string& target) {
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
      if (head.size() < 16) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 16)));
    }
    ok = head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200");
  }
  ::close(fd);
  return ok;
}

struct LoadResult {
  double requests_per_s = 0;
  double p99_ms = 0;
  int64_t failed = 0;
};

LoadResult load(uint16_t port, int clients, bool keyed, std::chrono::milliseconds span) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int64_t> failed{0};
  const auto end = Clock::now() + span;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string from = "127.0.0." + std::to_string(1 + c % 4);
      const std::string target =
          keyed ? "/api/status?k=key-" + std::to_string(c) : std::string("/status.json");
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (!one_request(port, from, target)) failed++;
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.failed = failed.load();
  r.requests_per_s = static_cast<double>(all.size()) / std::chrono::duration<double>(span).count();
  if (!all.empty()) r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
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

// nginx when it is installed, else python3's http.server, serving the same bytes.
struct ReferenceServer {
  ReferenceServer() {
    dir = std::filesystem::temp_directory_path() / ("zorv-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "status.json") << snapshot_40k();
    port = free_port();
    std::vector<std::string> argv;
    if (std::system("command -v nginx >/dev/null 2>&1") == 0) {
      name = "nginx";
      std::ofstream(dir / "nginx.conf")
          << "daemon off; worker_processes auto; pid " << (dir / "nginx.pid").string()
          << "; error_log stderr; events { worker_connections 1024; } http { access_log off; "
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
    for (int i = 0; i < 100 && !one_request(port, "127.0.0.1", "/status.json"); ++i)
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
  std::filesystem::path dir;
  std::string name;
  uint16_t port = 0;
  pid_t pid = -1;
};

void BM_DashboardStatus(benchmark::State& st) {
  const int clients = static_cast<int>(st.range(0));
  const uint16_t port = server().port;
  LoadResult ours, ref;
  std::string ref_name;
  for (auto _ : st) {
    ours = load(port, clients, true, std::chrono::milliseconds(1500));
    ReferenceServer reference;
    ref_name = reference.name;
    ref = load(reference.port, clients, false, std::chrono::milliseconds(1500));
  }
  st.counters["pelkat_req_s"] = ours.requests_per_s;
  st.counters["pelkat_p99_ms"] = ours.p99_ms;
  st.counters["pelkat_failed"] = static_cast<double>(ours.failed);
  st.counters["reference_req_s"] = ref.requests_per_s;
  st.counters["reference_p99_ms"] = ref.p99_ms;
  st.counters["reference_failed"] = static_cast<double>(ref.failed);
  st.counters["ratio"] = ref.requests_per_s > 0 ? ours.requests_per_s / ref.requests_per_s : 0;
  st.SetLabel("reference: " + ref_name);
}
BENCHMARK(BM_DashboardStatus)->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
