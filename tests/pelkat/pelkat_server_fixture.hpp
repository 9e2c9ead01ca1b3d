// An in-process dashboard server on 127.0.0.1 port 0 with scripted keys, a captured access log,
// a clock the test moves, and a raw client that can speak from any 127.x address.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelkat/pelkat.hpp"
#include "pelkat/pelkat_keys.hpp"

namespace zorv::test {

// Holds the calls that pass it in flight while held, as a slow disk would: each waits until it
// is let go.
class CallHold {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // True once a call is held, false when none came within wait.
  bool wait_for_held_call(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return waiting_ > 0; });
  }
  // The calls that were held and have gone on.
  size_t let_through() {
    std::lock_guard lock(mutex_);
    return let_through_;
  }
  void pass() {
    std::unique_lock lock(mutex_);
    if (!held_) return;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    ++let_through_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  size_t waiting_ = 0;
  size_t let_through_ = 0;
};

class ScriptedKeys : public KeyChecker {
 public:
  KeyCheckOutcome check_presented_key(std::string_view key,
                                      const std::optional<std::string>& login) override {
    std::lock_guard lock(mutex);
    ++checks;
    if (!key.empty() && key == owner) return KeyAccepted{owner_key_identity()};
    if (auto it = named.find(std::string(key)); it != named.end()) {
      if (it->second.login && (!login || *login != *it->second.login))
        return KeyLoginMismatch{it->second.key_id};
      return KeyAccepted{it->second};
    }
    if (auto it = revoked.find(std::string(key)); it != revoked.end())
      return KeyRefused{it->second, "someone"};
    return KeyUnknown{};
  }
  std::optional<std::string> users_file_error() override {
    checks_hold.pass();
    std::lock_guard lock(mutex);
    return error;
  }
  bool reload_due() override { return reload_each_request.load(); }
  void reload() override { reload_hold.pass(); }
  void add(const std::string& key, const std::string& id, DashboardRole role,
           std::optional<std::string> login = std::nullopt) {
    std::lock_guard lock(mutex);
    KeyIdentity k;
    k.key_id = id;
    k.label = id + " label";
    k.role = role;
    k.login = login;
    named[key] = k;
  }
  std::mutex mutex;
  std::string owner = "owner-key-0123456789abcdef";
  std::map<std::string, KeyIdentity> named;
  std::map<std::string, std::string> revoked;
  std::optional<std::string> error;
  int checks = 0;
  CallHold checks_hold;  // the watcher's checks of the users file
  std::atomic<bool> reload_each_request{false};
  CallHold reload_hold;  // the reloads a request with a key makes
};

class CapturedLog : public AccessLogSink {
 public:
  void send(AccessLogEntry entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    times_.push_back(std::chrono::steady_clock::now());
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::vector<AccessLogEntry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  size_t count(std::string_view ev) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : entries_) n += e.ev == ev;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<AccessLogEntry> entries_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

struct ServerRig {
  explicit ServerRig(PelkatLimits limits = {}, std::string bind = "127.0.0.1", bool trust = true,
                     uint16_t want_port = 0,
                     std::chrono::milliseconds wait = std::chrono::seconds(10),
                     std::optional<std::string> users_error = std::nullopt, FleetCell fleet = {}) {
    keys = std::make_shared<ScriptedKeys>();
    keys->error = users_error;
    log = std::make_shared<CapturedLog>();
    snapshot = std::make_shared<SnapshotCell>(R"({"ts":1,"wallet_sats":5,"orders":[1,2]})");
    auto state = std::make_shared<DashboardState>();
    state->keys = keys;
    state->access_log = log;
    state->snapshot = snapshot;
    state->trust_headers = trust;
    state->fleet = fleet;
    state->notices = notices;
    exports = state->exports;
    DashboardServerOptions options;
    options.limits = limits;
    options.clock = [this] {
      return std::chrono::steady_clock::now() + std::chrono::seconds(offset_s.load());
    };
    auto bound = std::make_shared<std::promise<uint16_t>>();
    auto fut = bound->get_future();
    options.on_listening = [bound](uint16_t p) { bound->set_value(p); };
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    asio::co_spawn(io, run_dashboard_server(bind, want_port, state, options),
                   [](std::exception_ptr) {});
    if (fut.wait_for(wait) == std::future_status::ready) port = fut.get();
  }
  ~ServerRig() {
    io.stop();
    for (auto& t : threads) t.join();
  }
  void advance(std::chrono::seconds s) { offset_s.fetch_add(s.count()); }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<ScriptedKeys> keys;
  std::shared_ptr<CapturedLog> log;
  std::shared_ptr<SnapshotCell> snapshot;
  std::shared_ptr<NoticeInbox> notices = std::make_shared<NoticeInbox>();
  std::shared_ptr<ExportPlaces> exports;  // the places the route takes, to hold some from a test
  std::atomic<int64_t> offset_s{0};
  uint16_t port = 0;
};

// A raw TCP client bound to a chosen 127.x source address.
class RawClient {
 public:
  RawClient(uint16_t port, const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  // Reads until the server closes or the wait ends; closed() tells which.
  std::string read_all(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  bool closed() const { return closed_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

inline std::string get(uint16_t port, const std::string& target,
                       const std::vector<std::string>& headers = {},
                       const std::string& from = "127.0.0.1") {
  RawClient c(port, from);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  c.send(req);
  return c.read_all();
}

inline std::string status_line(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}
inline std::string body_of(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace zorv::test
