#include "app/upgrade.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "app/instance_lock.hpp"
#include "app/release_key.hpp"
#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/events_log.hpp"
#include "core/hosts.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "platform/version.hpp"

namespace zorv {

namespace {

constexpr std::string_view kUserAgent = "ZORV-Raduz-upgrader";
constexpr std::string_view kRestartFlag = "zorv_restart.flag";
constexpr size_t kMinProgramBytes = 1000000;
constexpr size_t kMaxProgramBytes = 200000000;
constexpr size_t kStartedLines = 400;

std::optional<uint32_t> parse_part(std::string_view part) {
  part = trim_ws(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::vector<std::string_view> split_tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string file_name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return is_valid_utf8(name) && !name.empty() ? name : std::string("zorv");
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// The new copy, made runnable; the bytes were verified before anything is written.
std::expected<void, std::string> write_program(const std::string& path, std::string_view bytes) {
  ::unlink(path.c_str());
  const auto opened = open_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::string oversize_text(uint64_t size) {
  return fmt::format("the download is {} bytes, which is not a ZORV program: refused", size);
}

struct Asset {
  HttpRequest request;
  std::string label;
};

Asset upgrader_request(const std::string& url, std::string label,
                       std::chrono::milliseconds timeout) {
  HttpRequest request{.method = "GET",
                      .url = rewrite_outbound_url(url),
                      .headers = {{"User-Agent", std::string(kUserAgent)}},
                      .timeout = timeout,
                      // A program larger than this is refused anyway; the cap keeps memory bounded.
                      .max_body = kMaxProgramBytes + 1};
  return Asset{std::move(request), std::move(label)};
}

Task<std::expected<std::string, std::string>> download_release_asset(const HttpClient& client,
                                                                     Asset asset) {
  auto answer = co_await client.send(std::move(asset.request));
  if (!answer) {
    if (classify_http_error(answer.error()) == HttpFailure::kBodyCutOff)
      co_return std::unexpected(fmt::format("the {} download was cut off", asset.label));
    co_return std::unexpected(
        fmt::format("can't reach the download page for the {} ({})", asset.label, answer.error()));
  }
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(fmt::format("the download page has no {} for this release (HTTP {})",
                                          asset.label, answer->status));
  if (answer->body_cut) co_return std::unexpected(oversize_text(answer->body_length));
  co_return std::move(answer->body);
}

int refuse(std::string_view reason) {
  log_upgrade_step(fmt::format("not upgraded: {}", reason));
  return 1;
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = trim_ws(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    const size_t dot = text.find('.', pos);
    parts.push_back(text.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto major = parse_part(parts[0]), minor = parse_part(parts[1]), patch = parse_part(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

std::optional<std::string> parse_public_key_hex(std::string_view hex) {
  hex = trim_ws(hex);
  if (hex.size() % 2 != 0) return std::nullopt;
  auto bytes = hex_decode(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

bool verify_release_sums(std::string_view sums, std::string_view signature_text,
                         std::string_view key_hex, std::string_view header_line) {
  const auto key = parse_public_key_hex(key_hex);
  if (!key) return false;
  const std::string_view sig_hex = trim_ws(signature_text);
  if (sig_hex.size() % 2 != 0) return false;
  const auto signature = hex_decode(sig_hex);
  if (!signature || signature->size() != 64) return false;
  std::string message(header_line);
  message.append(sums);
  return ed25519_verify(*key, message, *signature);
}

std::optional<std::string> find_sum_entry(std::string_view sums, std::string_view name) {
  size_t pos = 0;
  while (pos <= sums.size()) {
    size_t nl = sums.find('\n', pos);
    if (nl == std::string_view::npos) nl = sums.size();
    const auto tokens = split_tokens(sums.substr(pos, nl - pos));
    pos = nl + 1;
    if (tokens.size() < 2) continue;
    std::string_view file = tokens[1];
    while (!file.empty() && file.front() == '*') file.remove_prefix(1);
    const size_t slash = file.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? file : file.substr(slash + 1);
    if (file != name && last != name) continue;
    const std::string digest = ascii_lower(tokens[0]);
    if (digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos)
      return digest;
  }
  return std::nullopt;
}

bool wait_for_started_line(std::string_view log, std::string_view tag, int64_t since_unix) {
  while (!tag.empty() && (tag.front() == 'v' || tag.front() == 'V')) tag.remove_prefix(1);
  const std::string wanted = fmt::format("ZORV {}", tag);
  std::string_view rest = log;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  for (size_t seen = 0; !rest.empty() && seen < kStartedLines; ++seen) {
    const size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto tokens = split_tokens(line);
    if (tokens.empty()) continue;
    const auto at = parse_rfc3339_seconds(tokens[0]);
    if (!at || *at < since_unix) continue;
    if (line.find("started (") != std::string_view::npos &&
        line.find(wanted) != std::string_view::npos)
      return true;
  }
  return false;
}

std::string new_copy_path(const std::string& program) {
  return folder_of(program) + file_name_of(program) + ".new";
}

std::string kept_copy_path(const std::string& program) {
  const std::string name = file_name_of(program);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return folder_of(program) + name + ".previous";
  return folder_of(program) + name.substr(0, dot) + ".previous" + name.substr(dot);
}

std::string failed_copy_path(const std::string& program) {
  return folder_of(program) + file_name_of(program) + ".failed";
}

std::expected<std::string, std::string> swap_program(const std::string& program,
                                                     const std::string& new_copy) {
  const std::string kept = kept_copy_path(program);
  if (exists(kept) && ::unlink(kept.c_str()) != 0)
    return std::unexpected(
        fmt::format("can't clear the old backup {} ({})", kept, os_error_text(errno)));
  if (auto moved = rename_path(program, kept); !moved)
    return std::unexpected(fmt::format("can't move the current program aside ({})", moved.error()));
  if (auto placed = rename_path(new_copy, program); !placed) {
    (void)rename_path(kept, program);
    return std::unexpected(fmt::format(
        "can't put the new program in place ({}); the old one is back", placed.error()));
  }
  return kept;
}

std::expected<void, std::string> roll_back_program(const std::string& program,
                                                   const std::string& kept) {
  const std::string failed = failed_copy_path(program);
  ::unlink(failed.c_str());
  if (auto moved = rename_path(program, failed); !moved)
    return std::unexpected(fmt::format("can't move the new program aside ({})", moved.error()));
  if (auto back = rename_path(kept, program); !back)
    return std::unexpected(fmt::format("can't put the old program back ({})", back.error()));
  return {};
}

void log_upgrade_step(std::string_view text) {
  print(fmt::format("{}\n", text));
  append_events_line(fmt::format("upgrade: {}", text));
}

Task<int> run_upgrade(UpgradeOptions o) {
  print(fmt::format("ZORV {} upgrade · checking the public download page\n", kVersion));
  if (o.program_path.empty()) {
    print("Can't find this program's own file: nothing was changed.\n");
    co_return 1;
  }
  if (!file_exists("zorv.env")) {
    print(
        "Run this from the folder that holds zorv.env (the folder ZORV runs in), so it can see "
        "whether ZORV is running.\n");
    co_return 1;
  }
  auto made = HttpClient::create();
  if (!made) co_return 1;
  const HttpClient& client = **made;

  const std::string site = "https://" + o.release_host;
  Asset index_asset =
      upgrader_request(site + "/download/latest.json", "release list", o.request_timeout);
  auto index = co_await download_release_asset(client, std::move(index_asset));
  if (!index) co_return refuse(index.error());
  const auto index_json = parse_json(*index);
  if (!index_json) co_return refuse("the download page gave an unreadable answer");
  const auto listed = json_text(*index_json, "version");
  if (!listed) co_return refuse("the download page lists no release");
  const auto newest = parse_version(*listed);
  const auto current = parse_version(kVersion);
  if (!newest || !current)
    co_return refuse(fmt::format("can't compare versions ({} vs {})", *listed, kVersion));
  if (!(*newest > *current)) {
    print(fmt::format("You already have the newest ZORV ({}).\n", kVersion));
    co_return 0;
  }

  const std::string version = fmt::format("{}.{}.{}", newest->major, newest->minor, newest->patch);
  const std::string tag = "v" + version;
  const std::string folder = fmt::format("{}/download/v{}/", site, version);
  Asset sums_asset =
      upgrader_request(folder + "SHA256SUMS.txt", "checksum list", o.request_timeout);
  auto sums = co_await download_release_asset(client, std::move(sums_asset));
  if (!sums) co_return refuse(sums.error());
  Asset sig_asset = upgrader_request(folder + "SHA256SUMS.txt.sig", "signature", o.request_timeout);
  auto signature = co_await download_release_asset(client, std::move(sig_asset));
  if (!signature) co_return refuse(signature.error());
  if (!verify_release_sums(*sums, utf8_lossy(*signature), o.signing_key_hex, o.sums_header_line))
    co_return refuse(fmt::format(
        "release {} is not signed by Dalvec Quillmont: refused (nothing was changed)", version));
  const auto digest = find_sum_entry(utf8_lossy(*sums), o.asset_name);
  if (!digest)
    co_return refuse(fmt::format("the release's checksum list has no entry for {}", o.asset_name));

  Asset program_asset = upgrader_request(folder + o.asset_name, "program", o.request_timeout);
  program_asset.request.count_past_limit = true;  // too large is the size refusal, not a failure
  auto program = co_await download_release_asset(client, std::move(program_asset));
  if (!program) co_return refuse(program.error());
  if (program->size() < kMinProgramBytes || program->size() > kMaxProgramBytes)
    co_return refuse(oversize_text(program->size()));
  if (sha256_hex(*program) != *digest)
    co_return refuse(
        "the download does not match the release's signed checksum: refused (nothing was changed)");
  log_upgrade_step(fmt::format("{} downloaded; Dalvec signature and checksum verified", tag));

  const std::string new_copy = new_copy_path(o.program_path);
  if (auto written = write_program(new_copy, *program); !written) {
    ::unlink(new_copy.c_str());
    log_upgrade_step(fmt::format(
        "not upgraded: can't write the new program next to the old one ({})", written.error()));
    co_return 1;
  }
  program->clear();
  program->shrink_to_fit();

  auto ran = run_process({new_copy, "--version"}, ProcessOptions{.env = minimal_environment()});
  if (!ran || ran->exit_code != 0 || utf8_lossy(ran->out).find(version) == std::string::npos) {
    ::unlink(new_copy.c_str());
    log_upgrade_step(fmt::format(
        "not upgraded: the new program ({}) didn't run correctly on this machine; nothing was "
        "changed",
        tag));
    co_return 1;
  }

  bool running = false;
  {
    InstanceLockResult probe = acquire_instance_lock("zorv.lock");
    running = probe.outcome == LockOutcome::kHeldByOther;
  }
  auto kept = swap_program(o.program_path, new_copy);
  if (!kept) {
    ::unlink(new_copy.c_str());
    co_return refuse(kept.error());
  }
  log_upgrade_step(fmt::format("installed {} (the old program is kept as {})", tag, *kept));
  if (!running) {
    print(fmt::format("ZORV isn't running: start it (./zorv) and it will be {}.\n", tag));
    co_return 0;
  }

  const int64_t asked_at = now_unix();
  if (!write_through_tmp(std::string(kRestartFlag), fmt::format("upgrade to {}", tag))) {
    print(fmt::format(
        "Installed. Restart ZORV once (Ctrl+C in its terminal, then ./zorv) to switch to {}.\n",
        tag));
    co_return 0;
  }
  print(fmt::format("Asking the running ZORV to restart into {} ...\n", tag));
  const auto asked = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - asked; };

  while (file_exists(std::string(kRestartFlag)) && elapsed() < o.flag_wait)
    co_await sleep_real(o.flag_poll);
  if (file_exists(std::string(kRestartFlag))) {
    (void)remove_file(std::string(kRestartFlag));
    print(
        "The running ZORV is from before 1.7.1 and can't restart itself. Installed: press Ctrl+C "
        "in the ZORV terminal, then start ./zorv once.\n");
    co_return 0;
  }
  while (elapsed() < o.start_wait) {
    co_await sleep_real(o.start_poll);
    const std::string log = read_file(kEventsLogFile, kRecordFileMaxBytes).value_or(std::string());
    if (wait_for_started_line(log, tag, asked_at)) {
      log_upgrade_step(fmt::format("upgraded: ZORV {} is running", version));
      co_return 0;
    }
  }
  if (auto back = roll_back_program(o.program_path, *kept); back)
    log_upgrade_step(fmt::format(
        "{} did not report it started within {} s, so the old program was put back. The "
        "watchdog starts it within 15 s.",
        tag, 120));
  else
    log_upgrade_step(fmt::format(
        "{} did not start, and putting the old program back failed ({}): rename {} to {} by hand",
        tag, back.error(), *kept, o.program_path));
  co_return 2;
}

namespace {
std::string own_program_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

int command_upgrade(const Args&) {
  UpgradeOptions options{.release_host = std::string(kReleaseHost),
                         .signing_key_hex = std::string(release_signing_key),
                         .sums_header_line = std::string(sums_header_line),
                         .program_path = own_program_path()};
  // One-shot commands run synchronously: the flow gets a context of its own on this thread.
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  int code = 1;
  std::exception_ptr failure;
  asio::co_spawn(context, run_upgrade(std::move(options)), [&](std::exception_ptr e, int result) {
    failure = e;
    code = result;
    guard.reset();
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return code;
}

}  // namespace zorv
