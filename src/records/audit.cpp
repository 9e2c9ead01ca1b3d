// The audit writer: record bytes, the chain tip, torn-line repair, the pending backlog and the
// health the new-action gate reads.
#include "records/audit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "platform/line_reader.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace detail {
void reset_audit_check_state();  // audit_verify.cpp
// The chain's lines that end by byte `bytes`, checked as verify_own_audit_chain checks them.
std::expected<AuditChainHead, std::string> verify_audit_prefix(const std::string& path,
                                                               uint64_t bytes, bool torn_follows);
}

namespace {

const std::string& zero_hash() {
  static const std::string zeros(64, '0');
  return zeros;
}

constexpr std::string_view kRecoveryNote =
    "an incomplete record left by an abrupt stop was moved to zorv_audit.torn; the chain "
    "continues from the last complete record";
constexpr std::string_view kKeptFromRestart = "records kept from before a restart";
constexpr std::string_view kNotUtf8 = "it is not UTF-8 text";

struct WriterState {
  std::optional<std::string> last_error;
  int64_t failing_since = 0;
  std::deque<PendingAuditRecord> pending;
  uint64_t lost = 0;
  bool resumed_written = false;
  // Records of this outage written late so far; an interrupted drain must not undercount.
  uint64_t late_written = 0;
  // The drained pending file could not be removed: it was emptied (its empty self is no
  // backlog), or not even that (it is never replayed in this run).
  bool pending_emptied = false;
  bool pending_ignored = false;
  // The pending file of an earlier run could not be read: the name it is kept under (its own
  // when it could not be moved) and why, for AUDIT_RESUMED and the notice.
  std::optional<std::string> kept_file;
  std::string kept_reason;
  // That file stayed under the pending name: this run never empties or replaces it.
  bool pending_kept_in_place = false;
};

std::mutex g_writer_mutex;
WriterState g_writer;

std::mutex g_tip_mutex;
std::optional<AuditTip> g_tip;

std::mutex g_path_mutex;
std::string g_tip_path;

std::atomic<bool> g_chain_begun_here{false};

constexpr size_t kRecentMax = 8;
std::mutex g_recent_mutex;
std::deque<AuditSummary> g_recent;

std::mutex g_notice_mutex;
std::optional<std::string> g_resumed_notice;

std::string record_ts() { return rfc3339_utc(now_utc()); }

bool is_reserved_key(std::string_view key) {
  return key == "ts" || key == "seq" || key == "hash" || key == "prev_hash" || key == "event_type";
}

std::optional<uint64_t> non_negative_int(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::string text_or_empty(const Json& record, std::string_view key) {
  return json_text(record, key).value_or(std::string());
}

void push_summary(AuditSummary summary) {
  std::lock_guard lock(g_recent_mutex);
  g_recent.push_back(std::move(summary));
  while (g_recent.size() > kRecentMax) g_recent.pop_front();
}

// Creates or truncates to, copies the first n bytes of from into it and flushes it to disk.
std::expected<void, std::string> copy_prefix_synced(const std::string& from, const std::string& to,
                                                    uint64_t n) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_error_text(errno));
  const auto opened = open_for_writing(to, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) {
    ::close(in);
    return std::unexpected(opened.error());
  }
  const int fd = *opened;
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(in);
    ::close(fd);
    return std::unexpected(os_error_text(err));
  };
  std::string buf(std::min<uint64_t>(n, 1 << 20), '\0');
  uint64_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(in, buf.data(), std::min<uint64_t>(buf.size(), n - done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) return fail(EIO);  // the file shrank under us
    for (ssize_t put = 0; put < got;) {
      const ssize_t w = ::write(fd, buf.data() + put, static_cast<size_t>(got - put));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      put += w;
    }
    done += static_cast<uint64_t>(got);
  }
  ::close(in);
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

bool truncate_existing(const std::string& path) {
  const auto opened = open_for_writing(path, O_WRONLY | O_TRUNC);
  if (!opened) return false;
  (void)::fsync(*opened);
  ::close(*opened);
  return true;
}

std::expected<void, std::string> write_audit_line(const std::string& path,
                                                  std::string_view event_type, const Json& fields);

// The anchor is overwritten in place, not flushed: the chain reached the disk first, so after
// any stop the anchor is at most as far as the chain, never ahead of it. A failure is ignored.
void write_audit_anchor(const AuditTip& tip) {
  std::string text = write_json(Json{{"hash", tip.hash}, {"seq", tip.seq}});
  text.push_back('\n');
  const auto opened = open_for_writing(std::string(kAuditAnchorFile), O_WRONLY | O_CREAT);
  if (!opened) return;
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
      static_cast<uint64_t>(st.st_size) > text.size())
    (void)::ftruncate(fd, static_cast<off_t>(text.size()));
  ::close(fd);
}

// A chain that ends before the last record written to it was cut after the fact: the next
// record links to that last one, so the cut stays visible in the chain rather than being
// written over. A torn piece may be that last record itself, damaged in place: it is repaired
// as any torn line. A missing chain is a fresh one (the operator moved the old one away).
void continue_from_anchor(const std::string& path, AuditTip& base, bool torn) {
  if (path != kAuditFile) return;
  const auto anchor = read_audit_anchor();
  if (!anchor) return;
  const uint64_t reach = base.seq + (torn ? 1 : 0);
  if (anchor->seq > reach || (anchor->seq == base.seq && anchor->hash != base.hash)) base = *anchor;
}

// kept_bytes: the length of the file's complete lines, which stay.
std::expected<void, std::string> repair_torn(const std::string& path, uint64_t kept_bytes,
                                             std::string_view torn, const AuditTip& base) {
  std::string torn_line(torn);
  torn_line.push_back('\n');
  if (auto kept_torn = append_to_file(std::string(kAuditTornFile), torn_line, true); !kept_torn)
    return std::unexpected(
        fmt::format("could not keep the torn line in {}: {}", kAuditTornFile, kept_torn.error()));
  const std::string repair = path + ".repair";
  auto written = copy_prefix_synced(path, repair, kept_bytes);
  if (written) written = rename_file(repair, path);
  if (!written) {
    (void)remove_file(repair);
    return std::unexpected(fmt::format("could not repair {}: {}", path, written.error()));
  }
  {
    std::lock_guard tip_lock(g_tip_mutex);
    std::lock_guard path_lock(g_path_mutex);
    g_tip_path = path;
    g_tip = base;
  }
  Json fields = Json::object();
  fields["note"] = std::string(kRecoveryNote);
  fields["torn_bytes"] = static_cast<uint64_t>(torn.size());
  return write_audit_line(path, "RECOVERY", fields);
}

constexpr size_t kTailWindow = 64 * 1024;
// The most of the tail the tip search reads: the longest line the verifier accepts, and as much
// again before it. A tail that needs more holds a line no verifier reads.
constexpr size_t kTailWindowMax = 2 * kAuditLineMaxBytes;

// What the tip search knows of the chain file between its reads; all of it under the writer lock.
struct ChainFileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool same_file(const ChainFileId& o) const { return dev == o.dev && ino == o.ino; }
  bool operator==(const ChainFileId&) const = default;
};
struct ChainFileMemory {
  std::string path;
  // The file whose records were all checked in this run; a later read takes only its tail.
  std::optional<ChainFileId> verified;
  // The file as it was refused, and why: the same file unchanged is refused again unread.
  std::optional<ChainFileId> refused;
  std::string refusal;
};
ChainFileMemory g_chain_file;

ChainFileId chain_file_id(const struct stat& st) {
  return ChainFileId{st.st_dev, st.st_ino, st.st_size,
                     int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                     int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::string line_too_long_text(const std::string& path) {
  return fmt::format("cannot read {}: a line is longer than {}", path,
                     byte_size_text(kAuditLineMaxBytes));
}

// The verifier's verdict as the writer's refusal, naming the file.
std::string chain_refused_text(const std::string& path, const std::string& verdict) {
  if (!verdict.starts_with("line ") && !verdict.starts_with("the chain ends")) return verdict;
  return fmt::format(
      "{} does not verify: {} (keep the file; rename it so ZORV starts a fresh chain)", path,
      verdict);
}

// Finds the tip from the end of the file (tip lock not held), refilling the recent list and
// repairing a torn end. Only as much of the tail is read as the last eight lines and the last
// valid record need, and never more than kTailWindowMax, so the first write of a run costs the
// same for any length of file. What stands at the path is looked at first and never followed;
// the first read of a file in a run checks all its records before anything is appended.
std::expected<AuditTip, std::string> tip_from_file_checked(const std::string& path,
                                                           const ChainFileId& id, bool& refused);

std::expected<AuditTip, std::string> tip_from_file(const std::string& path) {
  ChainFileMemory& memory = g_chain_file;
  if (memory.path != path) memory = ChainFileMemory{path, std::nullopt, std::nullopt, {}};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return AuditTip{0, zero_hash()};
    return std::unexpected(fmt::format("cannot read {}: {}", path, os_error_text(errno)));
  }
  if (auto problem = audit_chain_file_problem(path, st.st_mode))
    return std::unexpected(std::move(*problem));
  const ChainFileId id = chain_file_id(st);
  if (memory.refused == id) return std::unexpected(memory.refusal);
  bool refused = false;
  auto found = tip_from_file_checked(path, id, refused);
  if (refused) {
    memory.refused = id;
    memory.refusal = found.error();
  } else {
    memory.refused.reset();
  }
  return found;
}

std::expected<AuditTip, std::string> tip_from_file_checked(const std::string& path,
                                                           const ChainFileId& id, bool& refused) {
  ChainFileMemory& memory = g_chain_file;
  auto refuse = [&refused](std::string text) -> std::expected<AuditTip, std::string> {
    refused = true;
    return std::unexpected(std::move(text));
  };
  for (size_t window = kTailWindow;; window = std::min(window * 2, kTailWindowMax)) {
    const bool last_window = window == kTailWindowMax;
    auto tail = read_file_tail(path, window);
    if (!tail) {
      if (tail.error().kind == ReadErrorKind::Missing) return AuditTip{0, zero_hash()};
      return std::unexpected(std::move(tail.error().text));
    }
    if (tail->text.empty()) {
      // Empty is a chain of no records, which the anchor may still say were written.
      if (!memory.verified || !memory.verified->same_file(id)) {
        auto head = detail::verify_audit_prefix(path, 0, false);
        if (!head) return refuse(chain_refused_text(path, head.error()));
        memory.verified = id;
      }
      AuditTip base{0, zero_hash()};
      continue_from_anchor(path, base, false);
      return base;
    }
    const bool whole = tail->offset == 0;
    std::string_view text = tail->text;
    if (!whole) {
      // The window starts inside a line: that piece is not seen whole.
      const size_t first_lf = text.find('\n');
      if (first_lf == std::string_view::npos || first_lf + 1 == text.size()) {
        // The last line is longer than the window.
        if (last_window) return refuse(line_too_long_text(path));
        continue;
      }
      text.remove_prefix(first_lf + 1);
    }
    if (!is_valid_utf8(text))
      return refuse(fmt::format("cannot read {}: stream did not contain valid UTF-8", path));

    std::vector<std::string_view> pieces;
    size_t pos = 0;
    for (;;) {
      const size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) {
        pieces.push_back(text.substr(pos));
        break;
      }
      pieces.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    const bool ends_with_lf = text.back() == '\n';
    if (ends_with_lf) pieces.pop_back();  // the empty piece after the final line feed
    for (std::string_view piece : pieces)
      if (piece.size() > kAuditLineMaxBytes) return refuse(line_too_long_text(path));

    std::optional<std::string_view> torn;
    std::optional<Json> last_parsed;
    if (!ends_with_lf) {
      torn = pieces.back();
    } else {
      last_parsed = parse_json_unique_keys(pieces.back());
      if (!last_parsed) torn = pieces.back();
    }
    const size_t complete = torn ? pieces.size() - 1 : pieces.size();
    // Lines this long leave fewer than eight in the largest window: the recent list takes those.
    if (!whole && complete < kRecentMax && !last_window) continue;

    // Parse the tail once: the recent list needs up to eight, the tip the last valid one.
    const size_t first_recent = complete > kRecentMax ? complete - kRecentMax : 0;
    std::vector<std::optional<Json>> recent;
    recent.reserve(complete - first_recent);
    for (size_t i = first_recent; i < complete; ++i) {
      if (i + 1 == complete && !torn && last_parsed)
        recent.push_back(std::move(last_parsed));
      else
        recent.push_back(parse_json_unique_keys(pieces[i]));
    }

    AuditTip base{0, zero_hash()};
    auto take = [&base](const Json& line) {
      base.seq = non_negative_int(json_get(line, "seq")).value_or(0);
      base.hash = json_text(line, "hash").value_or(zero_hash());
    };
    bool found = false;
    for (size_t k = recent.size(); k-- > 0;) {
      if (recent[k]) {
        take(*recent[k]);
        found = true;
        break;
      }
    }
    for (size_t i = first_recent; !found && i-- > 0;) {
      if (auto line = parse_json_unique_keys(pieces[i])) {
        take(*line);
        found = true;
      }
    }
    // No valid record in this window: one may lie further back.
    if (!found && !whole && !last_window) continue;

    const uint64_t kept_bytes =
        torn ? tail->offset + static_cast<uint64_t>(torn->data() - tail->text.data())
             : tail->size;
    // Every record up to the torn piece is checked once per file and run, and whenever the tail
    // alone does not show the last record. A chain that fails is left exactly as it is.
    if (!found || !memory.verified || !memory.verified->same_file(id)) {
      auto head = detail::verify_audit_prefix(path, kept_bytes, torn.has_value());
      if (!head) return refuse(chain_refused_text(path, head.error()));
      base = AuditTip{head->records, std::move(head->head_hash)};
      memory.verified = id;
    }

    {
      std::lock_guard lock(g_recent_mutex);
      g_recent.clear();
      for (const auto& line : recent)
        if (line) g_recent.push_back(audit_record_summary(*line));
    }
    continue_from_anchor(path, base, torn.has_value());
    if (torn) {
      if (auto repaired = repair_torn(path, kept_bytes, *torn, base); !repaired)
        return std::unexpected(repaired.error());
      // The repaired file holds only the records just checked and the RECOVERY after them.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) memory.verified = chain_file_id(st);
    }
    return base;
  }
}

}  // namespace

Json audit_record(const AuditTip& base, std::string_view ts, std::string_view event_type,
                  const Json& fields) {
  Json record = Json::object();
  record["seq"] = base.seq + 1;
  record["ts"] = std::string(ts);
  record["event_type"] = std::string(event_type);
  record["prev_hash"] = base.hash;
  if (fields.is_object())
    for (const auto& [key, value] : fields.items())
      if (!is_reserved_key(key)) record[key] = value;
  record["hash"] = audit_hash(record);
  return record;
}

namespace {

std::expected<void, std::string> write_audit_line(const std::string& path,
                                                  std::string_view event_type, const Json& fields) {
  std::unique_lock tip_lock(g_tip_mutex);
  {
    std::lock_guard path_lock(g_path_mutex);
    if (g_tip_path != path) {
      g_tip_path = path;
      g_tip.reset();
    }
  }
  AuditTip base;
  if (g_tip) {
    base = *g_tip;
  } else {
    tip_lock.unlock();
    auto found = tip_from_file(path);
    if (!found) return std::unexpected(found.error());
    tip_lock.lock();
    base = g_tip ? *g_tip : std::move(*found);
  }

  const Json record = audit_record(base, record_ts(), event_type, fields);
  std::string hash = record["hash"].get<std::string>();
  std::string line;
  canonical_json(record, line);
  line.push_back('\n');

  if (auto wrote = append_to_file(path, line, true); !wrote) {
    g_tip.reset();
    return std::unexpected(fmt::format("{} could not be written: {}", path, wrote.error()));
  }
  g_tip = AuditTip{base.seq + 1, std::move(hash)};
  if (path == kAuditFile) {
    write_audit_anchor(*g_tip);
    if (g_tip->seq == 1) g_chain_begun_here.store(true);
  }
  push_summary(audit_record_summary(record));
  return {};
}

void enter_failing(WriterState& s) {
  // From now on a queue may exist that only memory holds.
  static std::once_flag save_at_exit;
  std::call_once(save_at_exit, [] { on_process_exit(save_queued_audit_records); });
  s.failing_since = now_unix();
  s.pending.clear();
  s.lost = 0;
  s.resumed_written = false;
  s.late_written = 0;
  s.kept_file.reset();
  s.kept_reason.clear();
}

void leave_failing(WriterState& s) {
  s.last_error.reset();
  s.pending.clear();
  s.lost = 0;
  s.resumed_written = false;
  s.late_written = 0;
  s.kept_file.reset();
  s.kept_reason.clear();
}

std::string pending_line(const PendingAuditRecord& record) {
  Json line = Json::object();
  line["event_type"] = record.event_type;
  line["fields"] = record.fields;
  line["ts"] = record.ts;
  std::string text = write_json(line);
  text.push_back('\n');
  return text;
}

// A free name beside the pending file to keep an unreadable one under.
std::optional<std::string> kept_aside_name() {
  const std::string base = std::string(kAuditPendingFile) + ".unreadable";
  for (int n = 1; n <= 999; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}.{}", base, n);
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return std::nullopt;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Loads a backlog left by an earlier run; false when there is none.
bool load_pending_file(WriterState& s) {
  const std::string pending_path(kAuditPendingFile);
  if (s.pending_ignored || !file_exists(pending_path)) return false;
  if (s.pending_emptied && file_size(pending_path) == std::optional<uint64_t>(0)) return false;
  auto read = read_file(pending_path, kRecordFileMaxBytes);
  // A folder under the pending name holds no records: it counts as empty.
  std::optional<std::string> unreadable;
  if (!read && is_regular_file(pending_path)) unreadable = read.error().reason;
  if (read && !is_valid_utf8(*read)) unreadable = std::string(kNotUtf8);
  std::string text = read ? std::move(*read) : std::string();

  enter_failing(s);
  s.last_error = std::string(kKeptFromRestart);
  if (unreadable) {
    // Records nobody could read are kept aside for the operator, never deleted. The lines that
    // do read are written late; memory alone holds them until then.
    const std::optional<std::string> aside = kept_aside_name();
    if (aside && rename_file(pending_path, *aside)) {
      s.kept_file = *aside;
    } else {
      // Left in place and not read again in this run, so nothing of it is written twice.
      s.kept_file = pending_path;
      s.pending_ignored = true;
      s.pending_kept_in_place = true;
      text.clear();
    }
    s.kept_reason = *unreadable;
    s.last_error = fmt::format("{} could not be read ({}); it was kept as {}", kAuditPendingFile,
                               *unreadable, *s.kept_file);
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto parsed = parse_json(line);
    if (!parsed) continue;
    auto record = read_pending_audit_line(*parsed);
    if (!record) continue;
    record->in_file = !s.kept_file;
    // Beyond the queue's room the records of an earlier run are lost, and said so.
    if (s.pending.size() < kAuditPendingMax)
      s.pending.push_back(std::move(*record));
    else
      ++s.lost;
  }
  return true;
}

void forget_pending_file(WriterState& s) {
  if (s.pending_kept_in_place) return;  // the unreadable file stays for the operator
  const std::string pending_path(kAuditPendingFile);
  if (remove_file(pending_path)) {
    s.pending_emptied = false;
    s.pending_ignored = false;
    return;
  }
  // A drained file must never be replayed: empty it, or else remember it for this run.
  if (truncate_existing(pending_path)) {
    s.pending_emptied = true;
    s.pending_ignored = false;
  } else {
    s.pending_ignored = true;
  }
}

std::expected<void, std::string> flush_audit_backlog(WriterState& s) {
  const std::string audit_path(kAuditFile);
  if (!s.last_error && !load_pending_file(s)) return {};

  if (!s.resumed_written) {
    const int64_t minutes = std::max<int64_t>(0, now_unix() - s.failing_since) / 60;
    Json fields = Json::object();
    fields["message"] = fmt::format(
        "the audit record can be written again after {} min; {} record(s) from that time are "
        "written now, marked as written late; {} could not be kept (last error: {})",
        minutes, s.pending.size(), s.lost, *s.last_error);
    fields["failed_since_unix"] = s.failing_since;
    fields["lost_records"] = s.lost;
    fields["late_records"] = static_cast<uint64_t>(s.pending.size());
    if (s.kept_file) fields["kept_file"] = *s.kept_file;
    if (auto wrote = write_audit_line(audit_path, "AUDIT_RESUMED", fields); !wrote) {
      s.last_error = wrote.error();
      return std::unexpected(wrote.error());
    }
    s.resumed_written = true;
  }

  while (!s.pending.empty()) {
    const PendingAuditRecord& front = s.pending.front();
    Json fields = front.fields;
    if (fields.is_object()) {
      fields["written_late"] = true;
      fields["happened_at"] = front.ts;
    }
    if (auto wrote = write_audit_line(audit_path, front.event_type, fields); !wrote) {
      s.last_error = wrote.error();
      return std::unexpected(wrote.error());
    }
    s.pending.pop_front();
    ++s.late_written;
  }

  forget_pending_file(s);
  std::optional<std::string> notice;
  if (s.late_written != 0 || s.lost != 0)
    notice = fmt::format(
        "The audit record could not be written for a while. It works again: {} record(s) from "
        "that time were written late (marked as such), {} could not be kept.",
        s.late_written, s.lost);
  if (s.kept_file) {
    std::string kept = fmt::format(
        "ZORV could not read {} ({}) and kept it as {}: any record in it that the audit chain "
        "does not hold now is only there.",
        kAuditPendingFile, s.kept_reason, *s.kept_file);
    notice = notice ? fmt::format("{} {}", *notice, kept) : std::move(kept);
  }
  if (notice) {
    std::lock_guard lock(g_notice_mutex);
    g_resumed_notice = std::move(notice);
  }
  leave_failing(s);
  return {};
}

}  // namespace

std::string audit_hash(const Json& value) {
  std::string text;
  canonical_json(value, text);
  return sha256_hex(text);
}

std::string sats_to_btc_text(int64_t sats) {
  const bool negative = sats < 0;
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(sats) : static_cast<uint64_t>(sats);
  return fmt::format("{}{}.{:08}", negative ? "-" : "", magnitude / 100000000,
                     magnitude % 100000000);
}

namespace {

enum class Keep { kNo, kWhileRoom, kAlways };

KeptAuditRecord append_locked(std::string_view event_type, Json fields, Keep keep) {
  std::lock_guard lock(g_writer_mutex);
  WriterState& s = g_writer;
  auto result = flush_audit_backlog(s);
  if (result) result = write_audit_line(std::string(kAuditFile), event_type, fields);
  if (result) return {};

  KeptAuditRecord out{result.error(), false};
  if (!s.last_error) enter_failing(s);
  s.last_error = result.error();
  if (keep == Keep::kAlways || (keep == Keep::kWhileRoom && s.pending.size() < kAuditPendingMax)) {
    PendingAuditRecord record{std::string(event_type), record_ts(), std::move(fields)};
    // Memory still holds the record when the pending file can't take it.
    record.in_file =
        append_to_file(std::string(kAuditPendingFile), pending_line(record), true).has_value();
    out.in_pending_file = record.in_file;
    s.pending.push_back(std::move(record));
  } else if (keep == Keep::kWhileRoom) {
    ++s.lost;
  }
  return out;
}

}  // namespace

std::expected<void, std::string> append_audit_record(std::string_view event_type, Json fields,
                                                     bool keep) {
  KeptAuditRecord kept =
      append_locked(event_type, std::move(fields), keep ? Keep::kWhileRoom : Keep::kNo);
  if (kept.failure) return std::unexpected(std::move(*kept.failure));
  return {};
}

KeptAuditRecord append_audit_record_never_refused(std::string_view event_type, Json fields) {
  return append_locked(event_type, std::move(fields), Keep::kAlways);
}

void record_audit_quietly(std::string_view event_type, Json fields) {
  (void)append_audit_record(event_type, std::move(fields), true);
}

bool audit_callback(std::string_view event_type, Json fields) {
  return append_audit_record(event_type, std::move(fields), false).has_value();
}

void save_queued_audit_records() {
  std::unique_lock lock(g_writer_mutex, std::defer_lock);
  // A thread that ended the process while appending may never let go: wait a little, no more.
  for (int tries = 0; !lock.try_lock(); ++tries) {
    if (tries == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const WriterState& s = g_writer;
  if (!s.last_error || s.pending.empty()) return;
  const bool unsaved = std::any_of(s.pending.begin(), s.pending.end(),
                                   [](const PendingAuditRecord& r) { return !r.in_file; });
  // Records written late stay in the file until its drain is done: they must not come back.
  if (!unsaved && s.late_written == 0) return;
  const std::string path(kAuditPendingFile);
  std::string text;
  if (s.pending_kept_in_place) {
    // The file under the pending name is the operator's to look at: only add what it lacks.
    for (const auto& record : s.pending)
      if (!record.in_file) text += pending_line(record);
    (void)append_to_file(path, text, true);
    return;
  }
  for (const auto& record : s.pending) text += pending_line(record);
  (void)write_through_tmp(path, text);
}

void flush_audit_pending() {
  std::lock_guard lock(g_writer_mutex);
  (void)flush_audit_backlog(g_writer);
}

std::optional<AuditHealth> audit_health() {
  std::lock_guard lock(g_writer_mutex);
  const WriterState& s = g_writer;
  if (!s.last_error) return std::nullopt;
  return AuditHealth{*s.last_error, s.failing_since, s.lost,
                     static_cast<uint64_t>(s.pending.size())};
}

std::optional<AuditTip> audit_tip() {
  std::lock_guard lock(g_tip_mutex);
  return g_tip;
}

std::optional<AuditTip> read_audit_anchor() {
  const std::string path(kAuditAnchorFile);
  // Looked at before it is read: a link counts as a damaged anchor, and is not followed.
  if (is_symbolic_link(path)) return std::nullopt;
  auto text = read_file(path, 4096);
  if (!text) return std::nullopt;
  return parse_audit_anchor(*text);
}

std::optional<AuditTip> parse_audit_anchor(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::nullopt;
  const auto seq = non_negative_int(json_get(*doc, "seq"));
  auto hash = json_text(*doc, "hash");
  if (!seq || *seq == 0 || !hash || hash->size() != 64) return std::nullopt;
  return AuditTip{*seq, std::move(*hash)};
}

AuditSummary audit_record_summary(const Json& record) {
  AuditSummary out;
  out.ts = text_or_empty(record, "ts");
  out.hash = text_or_empty(record, "hash");
  out.prev_hash = text_or_empty(record, "prev_hash");
  out.seq = non_negative_int(json_get(record, "seq")).value_or(0);
  const std::string event_type = text_or_empty(record, "event_type");
  if (auto venue = json_text(record, "venue")) {
    out.label = fmt::format("{} · {}", event_type, ascii_upper(*venue));
  } else {
    out.label = event_type;
  }
  auto json_or_null = [&record](std::string_view key) {
    const Json* v = json_get(record, key);
    return v ? write_json(*v) : std::string("null");
  };
  if (auto message = json_text(record, "message")) {
    out.text = std::move(*message);
  } else if (event_type == "LEDGER_DAY") {
    out.text = fmt::format("day {} closed: billed {} sats, credited {} sats, verified {} sats",
                           json_text(record, "date").value_or("?"), json_or_null("billed_sats"),
                           json_or_null("credited_sats"), json_or_null("verified_sats"));
  } else if (event_type == "RECOVERY") {
    out.text = json_text(record, "note").value_or("recovered after an abrupt stop");
  } else if (event_type == "START") {
    out.text = fmt::format("ZORV {} started ({})", json_text(record, "version").value_or("?"),
                           json_text(record, "mode").value_or("?"));
  } else {
    out.text = event_type;
  }
  return out;
}

std::vector<AuditSummary> recent_audit_lines() {
  std::lock_guard lock(g_recent_mutex);
  return std::vector<AuditSummary>(g_recent.rbegin(), g_recent.rend());
}

std::optional<std::string> take_audit_resumed_notice() {
  std::lock_guard lock(g_notice_mutex);
  return std::exchange(g_resumed_notice, std::nullopt);
}

std::optional<PendingAuditRecord> read_pending_audit_line(const Json& line) {
  const Json* event_type = json_get(line, "event_type");
  const Json* fields = json_get(line, "fields");
  const Json* ts = json_get(line, "ts");
  if (!event_type || !event_type->is_string() || !fields || !ts || !ts->is_string())
    return std::nullopt;
  return PendingAuditRecord{event_type->get<std::string>(), ts->get<std::string>(), *fields};
}

bool audit_chain_begun_in_this_run() { return g_chain_begun_here.load(); }

void reset_audit_state_for_tests() {
  g_chain_begun_here.store(false);
  {
    std::lock_guard writer_lock(g_writer_mutex);
    g_writer = WriterState{};
    std::lock_guard tip_lock(g_tip_mutex);
    g_tip.reset();
    {
      std::lock_guard path_lock(g_path_mutex);
      g_tip_path.clear();
    }
    std::lock_guard recent_lock(g_recent_mutex);
    g_recent.clear();
    g_chain_file = ChainFileMemory{};
  }
  {
    std::lock_guard lock(g_notice_mutex);
    g_resumed_notice.reset();
  }
  detail::reset_audit_check_state();
}

}  // namespace zorv
