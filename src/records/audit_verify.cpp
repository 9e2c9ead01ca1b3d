// Audit chain verification, the background audit check and the --verify-audit command.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"

namespace zorv {

namespace {

const std::string& zero_hash() {
  static const std::string zeros(64, '0');
  return zeros;
}

std::mutex g_check_mutex;
std::optional<AuditCheck> g_check;

// The reader's own words for why the text is not JSON.
std::string json_error_text(std::string_view line) {
  try {
    [[maybe_unused]] const Json value = Json::parse(line.begin(), line.end());
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
  }
  return "unreadable";
}

bool is_record_seq(const Json* seq, uint64_t expected) {
  if (!seq) return false;
  if (seq->is_number_unsigned()) return seq->get<uint64_t>() == expected;
  if (seq->is_number_integer()) {
    const auto i = seq->get<int64_t>();
    return i >= 0 && static_cast<uint64_t>(i) == expected;
  }
  return false;
}

std::expected<std::string, std::string> read_utf8(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path, text.error()));
  if (!is_valid_utf8(*text))
    return std::unexpected(fmt::format("cannot read {}: stream did not contain valid UTF-8", path));
  return text;
}

}  // namespace

namespace detail {
void reset_audit_check_state() {
  std::lock_guard lock(g_check_mutex);
  g_check.reset();
}
}  // namespace detail

std::expected<AuditChainHead, std::string> verify_audit_text(std::string_view text) {
  std::string expected = zero_hash();
  uint64_t count = 0;
  uint64_t line_no = 0;
  std::string canonical;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_ws(line).empty()) continue;

    auto parsed = parse_json(line);
    if (!parsed)
      return std::unexpected(
          fmt::format("line {}: not valid JSON ({})", line_no, json_error_text(line)));
    Json& record = *parsed;
    const Json* hash = json_get(record, "hash");
    if (!hash || !hash->is_string())
      return std::unexpected(fmt::format("line {}: no hash", line_no));
    const Json* prev = json_get(record, "prev_hash");
    if (!prev || !prev->is_string())
      return std::unexpected(fmt::format("line {}: no prev_hash", line_no));
    const auto& prev_text = prev->get_ref<const std::string&>();
    if (prev_text != expected)
      return std::unexpected(fmt::format(
          "line {}: chain break (prev_hash {}… but the record before ends {}…) - a record was "
          "removed, inserted or reordered",
          line_no, cut_chars(prev_text, 12), cut_chars(expected, 12)));
    std::string stored = hash->get<std::string>();
    record.erase("hash");
    canonical.clear();
    canonical_json(record, canonical);
    const std::string recomputed = sha256_hex(canonical);
    if (recomputed != stored)
      return std::unexpected(
          fmt::format("line {}: contents changed after it was written (hash {}… recomputes to {}…)",
                      line_no, cut_chars(stored, 12), cut_chars(recomputed, 12)));
    ++count;
    const Json* seq = json_get(record, "seq");
    if (!is_record_seq(seq, count))
      return std::unexpected(fmt::format("line {}: sequence number {} where {} was expected",
                                         line_no, seq ? write_json(*seq) : std::string(), count));
    expected = std::move(stored);
  }
  return AuditChainHead{count, std::move(expected)};
}

std::expected<AuditChainHead, std::string> verify_audit_chain(const std::string& path) {
  auto text = read_utf8(path);
  if (!text) return std::unexpected(text.error());
  return verify_audit_text(*text);
}

std::optional<AuditCheck> audit_check() {
  std::lock_guard lock(g_check_mutex);
  return g_check;
}

void run_audit_chain_check() {
  const std::string path(kAuditFile);
  std::expected<AuditChainHead, std::string> outcome = AuditChainHead{0, zero_hash()};
  if (file_size(path)) {
    auto text = read_file(path);
    if (!text) {
      outcome = std::unexpected(fmt::format("cannot read {}: {}", path, text.error()));
    } else {
      // A record being appended right now has no line feed yet; the next check sees it whole.
      const size_t last_lf = text->rfind('\n');
      const std::string_view complete = last_lf == std::string::npos
                                            ? std::string_view()
                                            : std::string_view(*text).substr(0, last_lf + 1);
      if (!is_valid_utf8(complete))
        outcome = std::unexpected(
            fmt::format("cannot read {}: stream did not contain valid UTF-8", path));
      else
        outcome = verify_audit_text(complete);
    }
  }
  AuditCheck check{now_unix(), std::move(outcome)};
  std::lock_guard lock(g_check_mutex);
  g_check = std::move(check);
}

Task<void> audit_check_task() {
  for (;;) {
    try {
      co_await run_blocking([] { run_audit_chain_check(); });
    } catch (...) {
      report_task_failure(std::current_exception(), "audit check");
    }
    co_await sleep_real(std::chrono::seconds(600));
  }
}

bool is_access_log_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return false;
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  return name.size() >= 18 && name.starts_with("zorv_pelkat_access");
}

int command_verify_audit_log(const Args& args) {
  const std::string file = verify_audit_arg(args).value_or(std::string(kAuditFile));
  auto verdict = verify_audit_chain(file);
  if (!verdict) {
    fmt::print("AUDIT FAILED · {} · {}\n", file, verdict.error());
    std::fflush(stdout);
    return 2;
  }
  fmt::print("AUDIT OK · {} · {} records · chain tip {}\n", file, verdict->records,
             verdict->head_hash);
  std::fflush(stdout);
  return 0;
}

}  // namespace zorv
