#include "demo_session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/hosts.hpp"
#include "demo_console.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace zorv::demo {

namespace {

constexpr std::string_view kSandboxMarker = "ZORV_SIM_PACE_MS";
constexpr int kFolderNameTries = 8;

int64_t unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : secs;
}

// Creates or empties a file in the session folder, owner-only. Error: the system's text.
std::expected<int, std::string> create_empty_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return fd;
}

void close_request_log(const StandinMarketPtr& market) {
  if (!market) return;
  auto guard = market->lock();
  guard->request_log.reset();
}

std::string error_text(const std::error_code& error) { return os_error_text(error.value()); }

}  // namespace

EngineProcess& EngineProcess::operator=(EngineProcess&& other) noexcept {
  if (this != &other) {
    stop_engine(*this);
    child = std::move(other.child);
    reader = std::move(other.reader);
  }
  return *this;
}

EngineProcess::~EngineProcess() { stop_engine(*this); }

void stop_engine(EngineProcess& engine) {
  const bool had_engine = engine.child != nullptr || engine.reader.joinable();
  if (engine.child) {
    auto ended = engine.child->try_wait();
    if (!ended || !*ended) {
      engine.child->kill();
      (void)engine.child->wait();
    }
  }
  if (engine.reader.joinable()) engine.reader.join();
  if (had_engine) engine_started.store(false);
}

std::string random_dashboard_key() {
  const std::string bytes = random_bytes(3 * sizeof(uint64_t));
  std::string key;
  key.reserve(kDashboardKeyLength);
  for (size_t group = 0; group < 3; ++group) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(uint64_t); ++i)
      value = (value << 8) | static_cast<unsigned char>(bytes[group * sizeof(uint64_t) + i]);
    for (int digit = 0; digit < 8; ++digit) {
      key += kDashboardKeyAlphabet[value % kDashboardKeyAlphabet.size()];
      value /= kDashboardKeyAlphabet.size();
    }
  }
  return key;
}

std::filesystem::path demo_temp_folder() {
  auto tmp = env_get_raw("TMPDIR");
  if (tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

std::expected<std::filesystem::path, std::string> locate_sandbox_engine() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("can't tell where this program is: " + error_text(error));
  auto folder = self.parent_path();
  if (folder.empty())
    return std::unexpected(std::string("can't tell which folder this program is in"));
  return locate_sandbox_engine_in(folder);
}

std::expected<std::filesystem::path, std::string> locate_sandbox_engine_in(
    const std::filesystem::path& folder) {
  const auto candidate = folder / kEngineFileName;
  std::error_code error;
  if (!std::filesystem::exists(candidate, error) || error) {
    return std::unexpected(fmt::format(
        "the sandbox engine {} is missing. It must sit in the same folder as this program ({}). "
        "Unpack the whole demo folder again; the normal ZORV program can't be used for the demo.",
        kEngineFileName, folder.string()));
  }
  // A program file, far past any record's bound; the bound only keeps a FIFO from hanging.
  auto bytes = read_file(candidate.string(), uint64_t{4} << 30);
  if (!bytes)
    return std::unexpected(
        fmt::format("can't read {}: {}", candidate.string(), bytes.error().reason));
  if (bytes->find(kSandboxMarker) == std::string::npos) {
    return std::unexpected(fmt::format(
        "{} is not a sandbox build of ZORV (it may be the normal program renamed). Refusing to "
        "run it.",
        candidate.string()));
  }
  return candidate;
}

std::string session_env_text(uint64_t loss_cap_sats, uint16_t dashboard_port,
                             std::string_view dashboard_key) {
  std::string text;
  auto line = [&](std::string_view l) {
    text += l;
    text += '\n';
  };
  line("# ZORV sandbox demo: fake market, placeholder keys, no real money");
  line("DRY_RUN=0");
  line("ZORV_AUTO_CREATE=1");
  line("NH_API_KEY=fakeval-notarealkey");
  line("NH_API_SECRET=fakeval-notarealkey");
  line("NH_ORG_ID=sandbox-org");
  line("ZORV_POOL_NAME=Kryptex");
  line(fmt::format("ZORV_POOL_HOST={}", kKryptexStratumHost));
  line("ZORV_POOL_PORT=7014");
  line("ZORV_POOL_USER=simacct.zorv");
  line("ZORV_POOL_PASS=x");
  line("ZORV_PARK_PRICE=0.4300");
  line(fmt::format("ZORV_MAX_DAILY_LOSS_SATS={}", loss_cap_sats));
  line("ZORV_PELKAT=1");
  line("ZORV_PELKAT_BIND=127.0.0.1");
  line(fmt::format("ZORV_PELKAT_PORT={}", dashboard_port));
  line(fmt::format("ZORV_PELKAT_KEY={}", dashboard_key));
  return text;
}

std::vector<std::string> engine_environment(std::string_view standin_base_url,
                                            const MarketScript& script) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "SystemRoot", "SYSTEMROOT", "windir", "TEMP", "TMP", "TMPDIR",
                           "HOME", "USERPROFILE", "LANG", "TZ"}) {
    if (auto value = env_get_raw(name)) env.push_back(std::string(name) + "=" + *value);
  }
  env.emplace_back("NO_PROXY=127.0.0.1,localhost");
  env.emplace_back("no_proxy=127.0.0.1,localhost");
  env.push_back(fmt::format("ZORV_SIM_API={}", standin_base_url));
  env.push_back(fmt::format("ZORV_SIM_START_MS={}", kSimStartMs));
  env.push_back(fmt::format("ZORV_SIM_CYCLES={}", script.total_cycles));
  env.push_back(fmt::format("ZORV_SIM_PACE_MS={}", script.pace_ms));
  return env;
}

std::expected<DemoSession, std::string> start_sandbox_session(const std::filesystem::path& engine,
                                                              const MarketScript& script,
                                                              uint16_t dashboard_port,
                                                              std::string_view dashboard_key) {
  // 1. The folder, owner-only: its zorv.env holds the live dashboard key.
  const auto temp = demo_temp_folder();
  const int64_t secs = unix_seconds_now();
  std::optional<std::filesystem::path> made;
  for (int attempt = 0; attempt < kFolderNameTries && !made; ++attempt) {
    auto path = temp / fmt::format("zorv-sandbox-{}-{}-{}", secs, ::getpid(),
                                   random_dashboard_key().substr(0, 6));
    if (::mkdir(path.c_str(), 0700) == 0) {
      ::chmod(path.c_str(), 0700);
      made = path;
    } else if (errno != EEXIST) {
      return std::unexpected(
          fmt::format("can't make the session folder {}: {}", path.string(), os_error_text(errno)));
    }
  }
  if (!made)
    return std::unexpected(std::string("can't make a new session folder in the temp folder"));
  const std::filesystem::path folder = *made;

  DemoSession session;
  session.folder = folder;
  session.dashboard_port = dashboard_port;
  auto fail = [&](std::string text) -> std::expected<DemoSession, std::string> {
    if (session.standin.accept_thread) {
      stop_standin_market(session.standin);
      close_request_log(session.market);
    }
    session.market.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return std::unexpected(std::move(text));
  };

  // 2-4. Settings, market modes, the day of order-book history.
  if (auto w =
          write_owner_only_file((folder / "zorv.env").string(),
                                session_env_text(kDemoLossCapSats, dashboard_port, dashboard_key));
      !w)
    return fail("can't write zorv.env: " + w.error());
  if (auto w = write_through_tmp((folder / "zorv_markets.json").string(), kMarketsFileText); !w)
    return fail("can't write zorv_markets.json: " + w.error());
  if (auto w = write_book_history(folder, kSimStartMs / 1000); !w)
    return fail("can't write the market history: " + w.error());

  // 5-8. The stand-in market; no request log is no error.
  StandinLogFile request_log;
  if (auto fd = create_empty_file(folder / kRequestLogFileName)) {
    request_log.reset(::fdopen(*fd, "a"));
    if (!request_log) ::close(*fd);
  }
  auto market =
      load_builtin_order_book(kStandinWalletSats, {initial_user_order(kKryptexStratumHost)},
                              script.dip_start, script.dip_end, script.turn,
                              standin_pause_rule(script.standin_pauses), std::move(request_log));
  if (!market) return fail(market.error());
  MarketScript with_folder = script;
  with_folder.session_folder = folder;
  configure_standin_drill(*market, with_folder);
  session.market = share_standin_market(std::move(*market));
  auto standin = start_standin_market(session.market);
  if (!standin) return fail(standin.error());
  session.standin = std::move(*standin);

  // 9. The engine's standard error.
  auto errors_fd = create_empty_file(folder / "zorv_errors.log");
  if (!errors_fd) return fail("can't write zorv_errors.log: " + errors_fd.error());

  // 10-11. The engine.
  ChildOptions options;
  options.argv = {engine.string()};
  options.env = engine_environment(session.standin.base_url, script);
  options.working_dir = folder.string();
  options.stderr_fd = *errors_fd;
  engine_started.store(true);
  auto child = ChildProcess::start(options);
  ::close(*errors_fd);
  if (!child) {
    engine_started.store(false);
    return fail(fmt::format("can't start {}: {}", engine.string(), child.error()));
  }
  session.engine.child = std::make_unique<ChildProcess>(std::move(*child));

  // 12. Its console reader.
  session.engine.reader = start_console_capture(folder, session.engine.child->take_stdout());
  return session;
}

std::vector<std::string> pass_system_env() {
  std::vector<std::string> env;
  for (const auto& [name, value] : env_all()) {
    if (name == "PATH" || name == "SystemRoot") env.push_back(name + "=" + value);
  }
  return env;
}

VerifierResult run_audit_verifier(const std::filesystem::path& engine,
                                  const std::filesystem::path& folder) {
  ProcessOptions options;
  options.env = pass_system_env();
  options.working_dir = folder.string();
  options.timeout = std::chrono::minutes(10);
  auto run = run_process({engine.string(), "--verify-audit"}, options);
  if (!run) return {.passed = false, .text = "could not run the verifier: " + run.error()};
  VerifierResult result;
  result.text = std::string(trim_ws(utf8_lossy(run->out)));
  result.passed =
      !run->timed_out && run->exit_code == 0 && result.text.find("AUDIT OK") != std::string::npos;
  return result;
}

std::thread start_console_capture(const std::filesystem::path& folder, int stdout_fd) {
  return std::thread(capture_engine_console, folder / "zorv_console_errors.log", stdout_fd);
}

void capture_engine_console(const std::filesystem::path& log_path, int stdout_fd) {
  std::FILE* log = nullptr;
  if (auto fd = create_empty_file(log_path)) {
    log = ::fdopen(*fd, "w");
    if (!log) ::close(*fd);
  }
  size_t logged = 0;
  auto take_line = [&](std::string_view raw) {
    if (logged >= kConsoleLogLineLimit || !log) return;
    if (ascii_lower(raw).find("error") == std::string::npos) return;
    std::string clean(trim_ws(strip_ansi_escapes(utf8_lossy(raw))));
    clean += '\n';
    (void)std::fwrite(clean.data(), 1, clean.size(), log);
    std::fflush(log);
    ++logged;
  };
  std::string pending;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(stdout_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      take_line(std::string_view(pending).substr(start, end + 1 - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) take_line(pending);
  if (log) std::fclose(log);
  if (stdout_fd >= 0) ::close(stdout_fd);
}

std::string strip_ansi_escapes(std::string_view text) {
  const std::string decoded = utf8_lossy(text);
  std::string out;
  out.reserve(decoded.size());
  size_t i = 0;
  while (i < decoded.size()) {
    const auto byte = static_cast<unsigned char>(decoded[i]);
    if (byte == 27) {
      ++i;
      while (i < decoded.size()) {
        const char c = decoded[i++];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) break;
      }
      continue;
    }
    size_t len = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : 4;
    if (i + len > decoded.size()) len = decoded.size() - i;
    uint32_t cp = byte;
    if (len == 2) cp = ((byte & 0x1F) << 6) | (decoded[i + 1] & 0x3F);
    if (len >= 2 && cp >= 0x80 && cp < 0xA0 && len == 2) {  // C1 controls (127 to 159)
      i += len;
      continue;
    }
    if (len == 1 && (byte < 32 || byte == 127)) {
      ++i;
      continue;
    }
    out.append(decoded, i, len);
    i += len;
  }
  return out;
}

}  // namespace zorv::demo
