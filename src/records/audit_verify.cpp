// Audit chain verification, the background audit check and the --verify-audit command. The
// file is read as a stream, one line at a time, so memory stays flat however long the chain.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "platform/canonical_scan.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_syntax.hpp"
#include "platform/line_reader.hpp"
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

// The reader's own words for why the text is not JSON; twice is the key the read of the line
// found twice in one object, if any (a line that is otherwise JSON).
std::string json_error_text(std::string_view line, const std::optional<std::string>& twice) {
  // The reader keeps the last of two equal keys; a line that says two things is not a record.
  if (twice) {
    std::string key;
    canonical_json_string(*twice, key);
    return fmt::format("key {} appears twice in one object", cut_chars(key, 64));
  }
  // The reader's message without a throw, which costs more than the parse (a raw NUL byte is
  // refused before it); a line nested past the limit the reader never starts on is read through
  // to its own message.
  std::string message = json_syntax_error(line);
  if (message == "nested too deeply") {
    message.clear();
    try {
      [[maybe_unused]] const Json value = Json::parse(line.begin(), line.end());
    } catch (const Json::exception& e) {
      message = e.what();
    }
  }
  if (!message.empty()) {
    std::string_view what = message;
    if (what.starts_with("[json.exception.")) {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
  }
  return "unreadable";
}

// Two runs of 64 bytes alike, compared a word at a time: two hashes a record.
bool same_64(const char* a, const char* b) {
  uint64_t differ = 0;
  for (int k = 0; k < 8; ++k) {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * k, 8);
    std::memcpy(&y, b + 8 * k, 8);
    differ |= x ^ y;
  }
  return differ == 0;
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

}  // namespace

namespace detail {
void reset_audit_check_state() {
  std::lock_guard lock(g_check_mutex);
  g_check.reset();
}
}  // namespace detail

namespace {

// The chain walked one line at a time; each check and each text is the verdict's own. Records
// already in canonical form are held a few at a time and hashed side by side, then checked in
// their order, so a verdict names the same first failing line as a walk one record at a time.
// A held record is a view of its line: the lines given must stay valid until settle().
class ChainWalk {
 public:
  // Blank lines count in the line numbers and are skipped. The error is the verdict, possibly
  // of a record held from before this line.
  std::optional<std::string> line(std::string_view line) {
    ++line_no_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ascii_ = false;
    if (line.empty() || (line.front() != '{' && trim_ws(line).empty())) return std::nullopt;
    auto scan = scanner_.scan(line);
    if (scan) {
      ascii_ = true;
      if (scan->hash.size() == 64) {
        hold(line, *scan);
        return held_count_ == kHeld ? settle() : std::nullopt;
      }
    }
    if (auto failure = settle()) return failure;
    if (scan && scan->hash.size() == 64) {
      Sha256 sha;
      sha.update(line.substr(0, scan->cut_begin));
      sha.update(line.substr(scan->cut_end));
      if (take(scan->hash, scan->prev_hash, scan->seq, sha.finish())) return std::nullopt;
    }
    return full(line, line_no_);
  }

  // The verdict of the records still held.
  std::optional<std::string> settle() {
    const size_t count = held_count_;
    if (count == 0) return std::nullopt;
    held_count_ = 0;
    Sha256Message messages[kHeld];
    Sha256Digest digests[kHeld];
    for (size_t k = 0; k < count; ++k) {
      const std::string_view line = held_[k].line;
      messages[k] = {line.substr(0, held_[k].cut_begin), line.substr(held_[k].cut_end)};
    }
    sha256_each(std::span(messages, count), std::span(digests, count));
    for (size_t k = 0; k < count; ++k) {
      const Held& held = held_[k];
      if (take(held.hash, held.prev_hash, held.seq, digests[k])) continue;
      if (auto failure = full(held.line, held.line_no)) return failure;
    }
    return std::nullopt;
  }

  // The last line was found in canonical form, which is printable ASCII throughout.
  bool last_was_ascii() const { return ascii_; }

  AuditChainHead head() const { return AuditChainHead{count_, expected_}; }

  // Remembers the hash of record number seq once the walk reaches it.
  void watch(uint64_t seq) { watch_seq_ = seq; }
  const std::optional<std::string>& watched_hash() const { return watched_hash_; }

 private:
  // Hashed together: the hashing's lanes take the next record as each is done, so a few more
  // than its lanes keep them busy through records of different lengths.
  static constexpr size_t kHeld = 16;

  struct Held {
    std::string_view line, hash, prev_hash;
    uint64_t line_no = 0;
    size_t cut_begin = 0, cut_end = 0;
    std::optional<uint64_t> seq;
  };

  void hold(std::string_view line, const CanonicalRecordScan& scan) {
    held_[held_count_++] =
        Held{line, scan.hash, scan.prev_hash, line_no_, scan.cut_begin, scan.cut_end, scan.seq};
  }

  // A line already in canonical form: digest is that of its bytes without the hash member, what
  // was hashed. Any doubt (a break, a mismatch) goes to the full check, which words the verdict.
  bool take(std::string_view hash, std::string_view prev_hash, std::optional<uint64_t> seq,
            const Sha256Digest& digest) {
    if (hash.size() != 64 || prev_hash.size() != expected_.size()) return false;
    if (seq != std::optional<uint64_t>(count_ + 1)) return false;
    char hex[64];
    sha256_hex_into(digest, hex);
    if (!same_64(hex, hash.data()) || !same_64(prev_hash.data(), expected_.data())) return false;
    ++count_;
    std::memcpy(expected_.data(), hash.data(), 64);
    if (count_ == watch_seq_) watched_hash_ = expected_;
    return true;
  }

  std::optional<std::string> full(std::string_view line, uint64_t line_no) {
    std::optional<std::string> twice;
    auto parsed = parse_json_unique_keys(line, &twice);
    if (!parsed)
      return fmt::format("line {}: not valid JSON ({})", line_no, json_error_text(line, twice));
    Json& record = *parsed;
    const Json* hash = json_get(record, "hash");
    if (!hash || !hash->is_string()) return fmt::format("line {}: no hash", line_no);
    const Json* prev = json_get(record, "prev_hash");
    if (!prev || !prev->is_string()) return fmt::format("line {}: no prev_hash", line_no);
    const auto& prev_text = prev->get_ref<const std::string&>();
    if (prev_text != expected_)
      return fmt::format(
          "line {}: chain break (prev_hash {}… but the record before ends {}…) - a record was "
          "removed, inserted or reordered",
          line_no, cut_chars(prev_text, 12), cut_chars(expected_, 12));
    std::string stored = hash->get<std::string>();
    record.erase("hash");
    canonical_text_.clear();
    canonical_json(record, canonical_text_);
    const std::string recomputed = sha256_hex(canonical_text_);
    if (recomputed != stored)
      return fmt::format(
          "line {}: contents changed after it was written (hash {}… recomputes to {}…)", line_no,
          cut_chars(stored, 12), cut_chars(recomputed, 12));
    ++count_;
    const Json* seq = json_get(record, "seq");
    if (!is_record_seq(seq, count_))
      return fmt::format("line {}: sequence number {} where {} was expected", line_no,
                         seq ? write_json(*seq) : std::string(), count_);
    expected_ = std::move(stored);
    if (count_ == watch_seq_) watched_hash_ = expected_;
    return std::nullopt;
  }

  std::string expected_ = zero_hash();
  uint64_t count_ = 0;
  uint64_t line_no_ = 0;
  uint64_t watch_seq_ = 0;
  std::optional<std::string> watched_hash_;
  std::string canonical_text_;
  CanonicalRecordScanner scanner_;
  bool ascii_ = false;
  Held held_[kHeld];
  size_t held_count_ = 0;
};

// The chain against the last record the writer wrote: a chain cut short, or one holding another
// record under that number, lost records even when every link in it holds.
std::optional<std::string> anchor_failure(const ChainWalk& walk, const AuditTip& anchor) {
  const uint64_t count = walk.head().records;
  if (count >= anchor.seq && walk.watched_hash() == std::optional<std::string>(anchor.hash))
    return std::nullopt;
  return fmt::format(
      "the chain ends at record {} but ZORV wrote record {} ({}…) - records were removed", count,
      anchor.seq, cut_chars(anchor.hash, 12));
}

// The file line by line. A file that is not UTF-8 anywhere cannot be read as text, so after
// the first failing record the rest is still read for that. complete_lines_only leaves out a
// last line without its line feed; only the lines that end by byte `limit` are read. With an
// anchor the chain must reach it (or, when torn_follows, stop one record short of it: the
// piece after the lines read may be that record, damaged in place).
std::expected<AuditChainHead, std::string> verify_stream(const std::string& path,
                                                         bool complete_lines_only,
                                                         const std::optional<AuditTip>& anchor,
                                                         uint64_t limit = UINT64_MAX,
                                                         bool torn_follows = false) {
  auto reader = LineReader::open_bounded(path, kAuditReadMaxBytes, kAuditLineMaxBytes);
  if (!reader) return std::unexpected(reader.error());
  ChainWalk walk;
  if (anchor) walk.watch(anchor->seq);
  std::optional<std::string> failure;
  LineReader::Line lines[16];
  uint64_t offset = 0;
  for (bool more = true; more;) {
    auto count = reader->next_lines(lines);
    if (!count) return std::unexpected(fmt::format("cannot read {}: {}", path, count.error()));
    more = *count > 0;
    for (size_t k = 0; k < *count; ++k) {
      const LineReader::Line& line = lines[k];
      const uint64_t end = offset + line.text.size() + (line.had_lf ? 1 : 0);
      if ((complete_lines_only && !line.had_lf) || end > limit) {
        more = false;
        break;
      }
      offset = end;
      if (!failure) {
        failure = walk.line(line.text);
        if (walk.last_was_ascii()) continue;
      }
      if (!is_valid_utf8(line.text))
        return std::unexpected(
            fmt::format("cannot read {}: stream did not contain valid UTF-8", path));
    }
    // The lines go with the next read.
    if (!failure) failure = walk.settle();
  }
  if (!failure && anchor && !(torn_follows && anchor->seq == walk.head().records + 1))
    failure = anchor_failure(walk, *anchor);
  if (failure) return std::unexpected(std::move(*failure));
  return walk.head();
}

// The link words of the folder's own chain when a symbolic link stands at its name.
std::optional<std::string> own_chain_link_problem() {
  const std::string own(kAuditFile);
  struct stat st {};
  if (::lstat(own.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  return audit_chain_file_problem(own, st.st_mode);
}

}  // namespace

std::expected<AuditChainHead, std::string> verify_audit_text(std::string_view text) {
  ChainWalk walk;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (auto failure = walk.line(line)) return std::unexpected(std::move(*failure));
  }
  if (auto failure = walk.settle()) return std::unexpected(std::move(*failure));
  return walk.head();
}

std::expected<AuditChainHead, std::string> verify_audit_chain(const std::string& path) {
  return verify_stream(path, false, std::nullopt);
}

bool is_own_audit_chain(const std::string& path) {
  struct stat own {
  }, named{};
  if (::stat(std::string(kAuditFile).c_str(), &own) != 0) return path == kAuditFile;
  return ::stat(path.c_str(), &named) == 0 && named.st_dev == own.st_dev &&
         named.st_ino == own.st_ino;
}

std::expected<AuditChainHead, std::string> verify_own_audit_chain(const std::string& path) {
  // What a link at the chain's name leads to is no chain ZORV wrote.
  if (auto link = own_chain_link_problem()) return std::unexpected(std::move(*link));
  // The anchor is read first: it is written after its record, so the chain read next holds it.
  const auto anchor = read_audit_anchor();
  return verify_stream(path, false, anchor);
}

std::optional<std::string> audit_chain_file_problem(const std::string& path, unsigned mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISLNK(mode)) return fmt::format("{} is a symbolic link, which ZORV does not follow", path);
  return fmt::format("{} is not a regular file", path);
}

namespace detail {
std::expected<AuditChainHead, std::string> verify_audit_prefix(const std::string& path,
                                                               uint64_t bytes, bool torn_follows) {
  std::optional<AuditTip> anchor;
  if (path == kAuditFile) anchor = read_audit_anchor();
  return verify_stream(path, false, anchor, bytes, torn_follows);
}
}  // namespace detail

std::optional<AuditCheck> audit_check() {
  std::lock_guard lock(g_check_mutex);
  return g_check;
}

void run_audit_chain_check() {
  const std::string path(kAuditFile);
  const auto anchor = read_audit_anchor();
  std::expected<AuditChainHead, std::string> outcome = AuditChainHead{0, zero_hash()};
  // Looked at before anything is read: a link is not followed, and a FIFO is no empty chain.
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (auto problem = exists ? audit_chain_file_problem(path, st.st_mode) : std::nullopt)
    outcome = std::unexpected(std::move(*problem));
  // A record being appended right now has no line feed yet; the next check sees it whole.
  else if (exists && st.st_size > 0)
    outcome = verify_stream(path, true, anchor);
  else if (auto failure = anchor ? anchor_failure(ChainWalk(), *anchor) : std::nullopt)
    outcome = std::unexpected(std::move(*failure));
  AuditCheck check{now_unix(), std::move(outcome)};
  std::lock_guard lock(g_check_mutex);
  g_check = std::move(check);
}

std::optional<int64_t> audit_check_sleep_secs(int64_t checked_at, int64_t now) {
  // A clock set back by more than the wait checks at once rather than wait for it to catch up.
  if (now < checked_at - kAuditCheckEverySecs) return std::nullopt;
  if (now - checked_at >= kAuditCheckEverySecs) return std::nullopt;
  return 1;
}

Task<void> audit_check_task() {
  for (;;) {
    try {
      co_await run_blocking([] { run_audit_chain_check(); });
    } catch (...) {
      report_task_failure(std::current_exception(), "audit check");
    }
    const int64_t checked_at = now_unix();
    while (auto secs = audit_check_sleep_secs(checked_at, now_unix())) {
      const std::chrono::seconds pause(*secs);
      co_await sleep_real(pause);
    }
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
  auto verdict = is_own_audit_chain(file) ? verify_own_audit_chain(file) : verify_audit_chain(file);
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
