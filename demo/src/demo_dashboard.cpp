#include "demo_dashboard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace zorv::demo {

namespace {

constexpr auto kStartWait = std::chrono::seconds(14);  // whole seconds past this end the wait
constexpr auto kProbeRetry = std::chrono::milliseconds(150);
constexpr auto kWarnAfter = std::chrono::seconds(30);
constexpr int kMaxStartAttempts = 3;

struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binds a listener to 127.0.0.1:port and closes it: whether the port is free now.
bool port_is_free(uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  sockaddr_in address = loopback(port);
  return ::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(s.fd, 1) == 0;
}

bool create_claim_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void set_timeout(int fd, int option, int ms) {
  timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool connect_within(int fd, const sockaddr_in& address, int timeout_ms) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno != EINPROGRESS) return false;
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  ::fcntl(fd, F_SETFL, flags);
  return true;
}

// The opener needs the desktop session's variables to reach a browser; none of them is a secret.
std::vector<std::string> opener_environment() {
  std::vector<std::string> env = minimal_environment();
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS",
        "XDG_CONFIG_DIRS", "DBUS_SESSION_BUS_ADDRESS", "BROWSER"}) {
    if (auto value = env_get_raw(name)) env.push_back(std::string(name) + "=" + *value);
  }
  return env;
}

}  // namespace

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

void PortClaim::release() {
  if (!path_) return;
  std::error_code ignored;
  std::filesystem::remove(*path_, ignored);
  path_.reset();
}

std::string claim_file_name() {
  return fmt::format("zorv-demo-pelkat-{}.claim", kPreferredDashboardPort);
}

std::expected<uint16_t, std::string> pick_free_local_port() {
  auto failed = [](int err) {
    return std::unexpected("no free local port for PELKAT: " + os_error_text(err));
  };
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return failed(errno);
  sockaddr_in address = loopback(0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return failed(errno);
  socklen_t len = sizeof address;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return failed(errno);
  return ntohs(address.sin_port);
}

ClaimedPort claim_dashboard_port() {
  return claim_dashboard_port_in(demo_temp_folder(), kPreferredDashboardPort,
                                 std::chrono::system_clock::now());
}

ClaimedPort claim_dashboard_port_in(const std::filesystem::path& folder, uint16_t preferred,
                                    std::chrono::system_clock::time_point now) {
  const auto path = folder / claim_file_name();
  ClaimedPort result;
  bool held = create_claim_file(path);
  if (!held) {
    // A claim older than 900 s is stale only while the preferred port is free.
    if (auto mtime = file_mtime_ns(path.string())) {
      const auto age = now.time_since_epoch() - std::chrono::nanoseconds(*mtime);
      if (age > kClaimFreshFor && port_is_free(preferred) && remove_file(path.string()))
        held = create_claim_file(path);
    }
  }
  if (held) {
    if (port_is_free(preferred)) {
      result.port = preferred;
      result.claim = PortClaim(path);
      return result;
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  result.port = pick_free_local_port().value_or(preferred);
  return result;
}

ProbeResult probe_demo_dashboard(uint16_t port, std::string_view key) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return ProbeResult::NotYet;
  if (!connect_within(s.fd, loopback(port), 300)) return ProbeResult::NotYet;
  set_timeout(s.fd, SO_RCVTIMEO, 5000);
  set_timeout(s.fd, SO_SNDTIMEO, 2000);
  const std::string request = fmt::format(
      "GET /api/status?k={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", key,
      port);
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ProbeResult::NotYet;
    sent += static_cast<size_t>(n);
  }
  char head[12];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::recv(s.fd, head + got, sizeof head - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ProbeResult::NotYet;
    got += static_cast<size_t>(n);
  }
  std::string_view answer(head, sizeof head);
  if (!answer.starts_with("HTTP/1.")) return ProbeResult::Foreign;
  std::string_view status = answer.substr(9, 3);
  if (status == "200") return ProbeResult::Up;
  if (status == "429" || status == "503") return ProbeResult::NotYet;
  return ProbeResult::Foreign;
}

std::optional<std::string> read_text_retrying(const std::filesystem::path& path) {
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto text = read_file_if_exists(path.string(), zorv::kRecordFileMaxBytes);
    if (text) {
      if (!*text) return std::nullopt;  // not found: no retry
      return utf8_lossy(**text);
    }
    if (attempt < 5) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string dashboard_url(uint16_t port, std::string_view key) {
  return fmt::format("http://127.0.0.1:{}/?k={}", port, key);
}

void discard_session(DemoSession session) {
  stop_engine(session.engine);
  if (session.standin.accept_thread) stop_standin_market(session.standin);
  if (session.market) {
    auto guard = session.market->lock();
    guard->request_log.reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(session.folder, ignored);
}

std::expected<DashboardStart, std::string> start_with_dashboard(const std::filesystem::path& engine,
                                                                const MarketScript& script,
                                                                uint16_t port, std::string_view key,
                                                                PortClaim& claim) {
  for (int attempt = 0;; ++attempt) {
    auto started = start_sandbox_session(engine, script, port, key);
    if (!started) return std::unexpected(started.error());
    DemoSession session = std::move(*started);
    bool conflict = false;
    bool up = false;
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() - began >= kStartWait + std::chrono::seconds(1)) break;
      if (stop_requested.load()) break;
      auto ended = session.engine.child->try_wait();
      if (!ended || *ended) break;
      const auto events = read_text_retrying(session.folder / "zorv_events.log").value_or("");
      if (events.find("PELKAT could not start") != std::string::npos) {
        conflict = true;
        break;
      }
      const ProbeResult probe = probe_demo_dashboard(port, key);
      if (probe == ProbeResult::Up) {
        up = true;
        break;
      }
      if (probe == ProbeResult::Foreign) {
        conflict = true;
        break;
      }
      std::this_thread::sleep_for(kProbeRetry);
    }
    if (!conflict) return DashboardStart{.session = std::move(session), .port = port, .up = up};
    discard_session(std::move(session));
    if (attempt + 1 >= kMaxStartAttempts) {
      return std::unexpected(fmt::format(
          "PELKAT's port {} is used by another program, and {} other ports were too. Close other "
          "demos and try again.",
          port, kMaxStartAttempts - 1));
    }
    auto next = pick_free_local_port();
    if (!next) return std::unexpected(next.error());
    claim.release();
    port = *next;
  }
}

void show_dashboard(ConsoleStyle& style, std::string_view address, bool no_browser) {
  if (no_browser) {
    if (style.status_shown) print_line(style, "");
    print_line(style, fmt::format("PELKAT_URL={}", address));
    return;
  }
  auto opened = start_detached({"xdg-open", std::string(address)}, opener_environment());
  if (opened) {
    print_marked(style, Colour::Green, "▸",
                 "PELKAT is up and opening in your browser. Keep this window beside it.");
  } else {
    print_marked(style, Colour::Amber, "!",
                 fmt::format("PELKAT is up, but no browser could be opened here. Open this address "
                             "yourself: {}",
                             address));
  }
}

void watch_dashboard(ConsoleStyle& style, DashboardWatch& watch, uint16_t port,
                     std::string_view key, std::string_view address, bool no_browser,
                     std::chrono::steady_clock::time_point narration_start) {
  if (watch.done) return;
  if (watch.up_at_start) {
    show_dashboard(style, address, no_browser);
    watch.done = true;
    return;
  }
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - narration_start);
  if (since < watch.next_probe) return;
  watch.next_probe = since + std::chrono::seconds(1);
  const ProbeResult probe = probe_demo_dashboard(port, key);
  if (probe == ProbeResult::Up) {
    show_dashboard(style, address, no_browser);
    watch.done = true;
  } else if (probe == ProbeResult::Foreign && !watch.warned) {
    print_marked(style, Colour::Amber, "!",
                 fmt::format("Port {} answers, but not with this session's PELKAT (another program "
                             "has it). The demo goes on; the console tells the story.",
                             port));
    watch.warned = true;
    watch.done = true;
  } else if (probe == ProbeResult::NotYet && !watch.warned && since > kWarnAfter) {
    print_marked(style, Colour::Amber, "!",
                 fmt::format("PELKAT has not answered on port {} yet. The demo goes on; the "
                             "console tells the story.",
                             port));
    watch.warned = true;
  }
}

}  // namespace zorv::demo
