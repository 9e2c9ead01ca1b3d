/*
 * Carries request entries from a bounded queue through a folding table into a hash-chained file,
 * and checks such a file afterwards. A spawned task polls the queue, hands each entry to coalesce
 * and then flush, and the lines that are due go through write_entry to append. Queue and writer
 * share one drop counter: send adds to it and write_entry clears it when it reports the loss. At
 * process exit the queue is closed first and the handler then waits for the task's last flush.
 * append and verify_access_log must agree on the first link and on hashing an object without its
 * "hash" member.
 */
#include "pelkat/pelkat_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/clock.hpp"
#include "core/private_files.hpp"
#include "platform/crypto.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"

namespace zorv {

namespace {

// Takes only an integer of zero or more. A missing member, a negative number, a fraction or a
// string gives none, so find_tip does not build on such a line and the verifier reports it.
std::optional<uint64_t> whole_seq(const Json* seq) {
  if (!seq) return std::nullopt;
  if (seq->is_number_unsigned()) return seq->get<uint64_t>();
  if (seq->is_number_integer() && seq->get<int64_t>() >= 0)
    return static_cast<uint64_t>(seq->get<int64_t>());
  return std::nullopt;
}

// The lines of a text, each without its line feed and a carriage return before it.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line feed opens no
  // extra line, but blank lines between others are kept, so an index still matches the line's
  // place in the file.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The entry queue: producers never wait; the writer task drains it.
class AccessLogQueue final : public AccessLogSink {
 public:
  explicit AccessLogQueue(std::shared_ptr<std::atomic<uint64_t>> dropped)
      : dropped_(std::move(dropped)) {}

  void send(AccessLogEntry entry) override {
    std::lock_guard lock(mutex_);
    if (closed_ || entries_.size() >= kAccessQueueSize) {
      dropped_->fetch_add(1);
      return;
    }
    entries_.push_back(std::move(entry));
  }
  std::deque<AccessLogEntry> take(bool& closed) {
    std::lock_guard lock(mutex_);
    // Read under the same lock that empties the queue: send refuses entries after close, so a take
    // that reports closed also returns the last ones there will be.
    closed = closed_;
    return std::exchange(entries_, {});
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void mark_done() {
    std::lock_guard lock(mutex_);
    done_ = true;
    done_cv_.notify_all();
  }
  void wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The done_ test covers a task that finished before this wait began, and a wake-up without
    // cause. When the limit runs out, the call returns all the same.
    done_cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::deque<AccessLogEntry> entries_;
  bool closed_ = false;
  bool done_ = false;
};

Task<void> access_log_writer(std::shared_ptr<AccessLogQueue> queue,
                             std::shared_ptr<AccessLogWriter> writer) {
  // Counted repeats must reach the file even when no entry arrives, so an idle queue still gets a
  // flush about every 15 seconds. A batch of entries flushes as it passes and moves this deadline
  // on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    bool closed = false;
    auto entries = queue->take(closed);
    for (const auto& e : entries) {
      writer->coalesce(e);
      writer->flush(false);
    }
    if (!entries.empty() || std::chrono::steady_clock::now() >= deadline) {
      if (entries.empty()) writer->flush(false);
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    }
    // Tested after the batch is folded, since the take that reports closed may carry entries too.
    // The counts still open are written before mark_done lets the exit handler go on.
    if (closed) {
      writer->flush(true);
      queue->mark_done();
      co_return;
    }
    // A short poll keeps the producers free of any wake-up call into the runtime.
    co_await sleep_real(std::chrono::milliseconds(50));
  }
}

}  // namespace

const std::string& access_first_link() {
  static const std::string link = sha256_hex(kAccessFirstLinkLabel);
  return link;
}

// Spaces, control codes and non-ASCII bytes are left out, not replaced: "a b" becomes "ab". Only
// kept characters count towards the 128, and the result may be empty.
std::string printable_login(std::string_view login) {
  std::string out;
  for (char c : login) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) continue;
    if (out.size() == 128) break;
    out += c;
  }
  return out;
}

std::string rotated_log_path(const std::string& path, int n) {
  return fmt::format("{}.{}", path, n);
}

// --- Writer ---------------------------------------------------------------------------------

size_t AccessLogWriter::KeyHash::operator()(const Key& k) const {
  uint64_t v = siphash24(keys.k0, keys.k1, k.client);
  // Each part is hashed under a key drawn from the parts before it; the tags keep an absent
  // optional apart from an empty one.
  const auto mix = [&](std::string_view part, uint64_t tag) {
    v = siphash24(keys.k0 ^ v, keys.k1 ^ tag, part);
  };
  mix(k.login ? std::string_view(*k.login) : std::string_view(), k.login ? 1 : 2);
  mix(k.site ? std::string_view(*k.site) : std::string_view(), k.site ? 3 : 4);
  mix(k.ev, 5);
  mix(k.view, 6);
  return static_cast<size_t>(v);
}

AccessLogWriter::AccessLogWriter(std::string path, std::shared_ptr<std::atomic<uint64_t>> dropped,
                                 MonotonicClock mono, std::function<int64_t()> utc_now)
    : path_(std::move(path)),
      dropped_(std::move(dropped)),
      mono_(std::move(mono)),
      utc_now_(std::move(utc_now)),
      table_(16, KeyHash{process_keyed_hash()}) {
  // Null clocks and a null counter get working defaults here, so the other methods use them
  // without a test.
  if (!mono_) mono_ = [] { return std::chrono::steady_clock::now(); };
  if (!utc_now_) utc_now_ = [] { return now_unix(); };
  if (!dropped_) dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
}

AccessLogWriter::Key AccessLogWriter::key_of(const AccessLogEntry& e) {
  // Role, via and status are not part of the key, so entries that differ only there fold together.
  // For a known user the peer is left out as well; a change of login, site, event or view starts a
  // line of its own.
  return Key{e.who ? e.who->first : "ip:" + e.peer, e.login, e.site, e.ev, e.view};
}

std::chrono::seconds AccessLogWriter::window_of(const AccessLogEntry& e) {
  return e.ev == "bad_key" ? kAccessBadKeyWindow : kAccessWindow;
}

std::string AccessLogWriter::ts_text() const {
  const auto c = civil_from_unix(utc_now_());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.date.year, c.date.month, c.date.day,
                     c.hour, c.minute, c.second);
}

// Splits by the same test as window_of, so the items of one list share one window length. As the
// clock does not run back, each list stays in order of window_start, which lets flush stop at the
// first item not yet due.
std::deque<AccessLogWriter::Due>& AccessLogWriter::due_list(const AccessLogEntry& e) {
  return e.ev == "bad_key" ? due_bad_key_ : due_other_;
}

// Entries of one key at 0, 100, 200 and 700 seconds with a 600 second window give a line with n 1
// at once, two silent counts, and at 700 a line with n 3 if no flush came between. The n of a
// key's lines thus adds up to the number of its entries.
void AccessLogWriter::coalesce(const AccessLogEntry& entry) {
  Key key = key_of(entry);
  const auto now = mono_();
  if (auto it = table_.find(key); it != table_.end()) {
    Folded& f = it->second;
    if (now - f.window_start < window_of(entry)) {
      ++f.count;
      // The newest entry replaces the stored one, so the later counted line shows the latest
      // status, role and via.
      f.entry = entry;
      return;
    }
    // The repeats counted in the old window plus this entry, which is written now and so must not
    // stay in the count.
    const uint64_t n = f.count + 1;
    f.count = 0;
    f.window_start = now;
    f.entry = entry;
    due_list(entry).push_back(Due{now, std::move(key)});
    write_entry(entry, n);
    return;
  }
  // A full table is written out and emptied, which bounds its memory. Afterwards each key starts
  // with a new line, even in the middle of its former window.
  if (table_.size() >= kAccessTableMax) flush(true);
  write_entry(entry, 1);
  due_list(entry).push_back(Due{now, key});
  table_.emplace(std::move(key), Folded{entry, now, 0});
}

void AccessLogWriter::flush(bool closing) {
  const auto now = mono_();
  std::vector<std::pair<AccessLogEntry, uint64_t>> lines;
  if (closing) {
    // A key with a zero count has nothing left to write, since its last entry went out at once.
    for (auto& [key, f] : table_)
      if (f.count > 0) lines.emplace_back(std::move(f.entry), f.count);
    table_.clear();
    due_bad_key_.clear();
    due_other_.clear();
  } else {
    for (auto [list, window] : {std::pair{&due_bad_key_, std::chrono::seconds(kAccessBadKeyWindow)},
                                std::pair{&due_other_, std::chrono::seconds(kAccessWindow)}}) {
      // The loop ends although items are put back at the end: those start at now, and an age of
      // zero is below either window.
      while (!list->empty() && now - list->front().window_start >= window) {
        Due due = std::move(list->front());
        list->pop_front();
        auto it = table_.find(due.key);
        if (it == table_.end() || it->second.window_start != due.window_start) continue;
        Folded& f = it->second;
        // A whole window without a repeat ends the key's place in the table, and its next entry is
        // written at once. A key with repeats stays for another window with its count back at
        // zero.
        if (f.count == 0) {
          table_.erase(it);
          continue;
        }
        lines.emplace_back(f.entry, f.count);
        f.count = 0;
        f.window_start = now;
        list->push_back(Due{now, std::move(due.key)});
      }
    }
  }
  for (const auto& [entry, n] : lines) write_entry(entry, n);
}

void AccessLogWriter::write_entry(const AccessLogEntry& e, uint64_t n) {
  // Reads and clears the count in one step, so a drop that a request adds meanwhile is kept for a
  // later line.
  const uint64_t dropped = dropped_->exchange(0);
  if (dropped > 0) {
    Json d = Json::object();
    d["ts"] = ts_text();
    d["ev"] = "log_dropped";
    d["n"] = dropped;
    append(std::move(d));
  }
  Json j = Json::object();
  // This is the time of writing, so a line of counted repeats can bear a later time than the last
  // of them.
  j["ts"] = ts_text();
  j["ev"] = e.ev;
  j["user"] = e.who ? Json(e.who->first) : Json(nullptr);
  j["name"] = e.who ? Json(e.who->second) : Json(nullptr);
  j["role"] = e.role ? Json(std::string(role_name(*e.role))) : Json(nullptr);
  j["login"] = e.login ? Json(printable_login(*e.login)) : Json(nullptr);
  j["peer"] = e.peer;
  j["via"] = e.via;
  j["view"] = e.view;
  j["site"] = optional_text(e.site);
  j["status"] = e.status;
  j["n"] = n;
  append(std::move(j));
}

void AccessLogWriter::find_tip() {
  // The current file comes first, then .1, because right after a rotation the current file does
  // not exist and the chain's last line stands in .1.
  for (const std::string& file : {path_, rotated_log_path(path_, 1)}) {
    auto text = read_file(file, kRecordFileMaxBytes);
    if (!text) continue;
    // A line torn by a crash has no line feed; the next line must not be glued to it.
    if (file == path_ && !text->empty() && text->back() != '\n') need_newline_ = true;
    const auto lines = text_lines(*text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (trim_ws(*it).empty()) continue;
      const auto json = parse_json(*it);
      const Json* hash = json && json->is_object() ? json_get(*json, "hash") : nullptr;
      const auto seq = json && json->is_object() ? whole_seq(json_get(*json, "seq")) : std::nullopt;
      if (hash && hash->is_string() && seq) {
        tip_ = std::pair{*seq, hash->get<std::string>()};
        return;
      }
      break;  // this file's last line is torn: try the older file
    }
  }
  // With no usable line in either file the chain begins anew: the next line gets seq 1 and the
  // first link as its prev.
  tip_ = std::pair{uint64_t{0}, access_first_link()};
}

void AccessLogWriter::append(Json object) {
  // The files are searched once per writer; from then on tip_ follows the lines written.
  if (!tip_) find_tip();
  const uint64_t seq = tip_->first + 1;
  object["seq"] = seq;
  object["prev"] = tip_->second;
  // The size is tested before the line is added, so a file can pass the limit by its last line.
  // The renames run from the oldest file to the newest, or one would overwrite the next. The chain
  // goes on across files because tip_ is kept.
  if (const auto size = file_size(path_); size && *size >= kAccessRotateBytes) {
    (void)remove_file(rotated_log_path(path_, 3));
    (void)rename_file(rotated_log_path(path_, 2), rotated_log_path(path_, 3));
    (void)rename_file(rotated_log_path(path_, 1), rotated_log_path(path_, 2));
    (void)rename_file(path_, rotated_log_path(path_, 1));
  }
  // seq and prev are already in the object, so the hash covers them. The hash itself can only go
  // in afterwards, and the verifier takes it out again before it recalculates.
  std::string hash = audit_hash(object);
  object["hash"] = hash;
  // Made private when nothing stands at the name; a link left there is refused below, not
  // replaced.
  if (!file_exists(path_) && !is_symbolic_link(path_)) (void)write_private_file(path_, "");
  const std::string line = (need_newline_ ? "\n" : "") + write_json(object) + "\n";
  const auto opened = open_for_writing(path_, O_WRONLY | O_APPEND | O_CREAT);
  // The object is lost here, but tip_ has not moved, so the next one takes the same seq and prev
  // and the chain shows no gap.
  if (!opened) return;
  const int fd = *opened;
  size_t done = 0;
  bool ok = true;
  // One write may take only part of the line, so the loop goes on from done, and a call
  // interrupted by a signal is repeated.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (ok) {
    tip_ = std::pair{seq, std::move(hash)};
    need_newline_ = false;
  }
}

// --- Start ----------------------------------------------------------------------------------

AccessLogHandle start_access_log(const std::string& folder, bool on) {
  // A null handle means logging is off: no queue, task or exit handler exists.
  if (!on) return nullptr;
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  auto queue = std::make_shared<AccessLogQueue>(dropped);
  auto writer = std::make_shared<AccessLogWriter>(
      folder.empty() || folder == "." ? std::string(kAccessLogFile)
                                      : fmt::format("{}/{}", folder, kAccessLogFile),
      dropped);
  spawn_task(access_log_writer(queue, writer), "access log");
  // An orderly end writes the repeats still being counted; a crash may lose them.
  on_process_exit([queue] {
    queue->close();
    queue->wait_done(std::chrono::seconds(2));
  });
  return queue;
}

// --- Verifier -------------------------------------------------------------------------------

std::expected<AccessVerifyResult, std::string> verify_access_log(const std::string& path) {
  auto text = read_file(path, kAccessLogReadMaxBytes);
  if (!text) return std::unexpected(text.error().text);
  if (!is_valid_utf8(*text))
    return std::unexpected(fmt::format("cannot read {}: not valid UTF-8 text", path));
  AccessVerifyResult result;
  // A file without records passes, with this link as its tip and a count of zero.
  result.tip = access_first_link();
  std::optional<std::pair<uint64_t, std::string>> previous;
  const auto lines = text_lines(*text);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Counted from 1 with blank lines included, so messages name the line as an editor shows it.
    const size_t no = i + 1;
    if (trim_ws(lines[i]).empty()) continue;
    auto record = parse_json(lines[i]);
    if (!record) return std::unexpected(fmt::format("line {}: not valid JSON", no));
    const Json* hash = record->is_object() ? json_get(*record, "hash") : nullptr;
    if (!hash || !hash->is_string()) return std::unexpected(fmt::format("line {}: no hash", no));
    const Json* prev = json_get(*record, "prev");
    if (!prev || !prev->is_string()) return std::unexpected(fmt::format("line {}: no prev", no));
    const auto seq = whole_seq(json_get(*record, "seq"));
    if (!seq) return std::unexpected(fmt::format("line {}: no seq", no));
    // Copied, because the member that hash points to is erased before the comparison.
    const std::string hash_text = hash->get<std::string>();
    if (!previous) {
      // A first prev other than the first link means the chain began in an earlier file. That is
      // reported, not refused, and the first seq may be any number.
      result.continues = prev->get_ref<const std::string&>() != access_first_link();
    } else {
      if (prev->get_ref<const std::string&>() != previous->second)
        return std::unexpected(
            fmt::format("line {}: chain break - a record was removed, inserted or reordered", no));
      // After seq 7 only 8 is accepted, even when prev matches.
      if (*seq != previous->first + 1)
        return std::unexpected(fmt::format("line {}: sequence number {} where {} was expected", no,
                                           *seq, previous->first + 1));
    }
    record->erase("hash");
    if (audit_hash(*record) != hash_text)
      return std::unexpected(fmt::format("line {}: contents changed after it was written", no));
    previous = std::pair{*seq, hash_text};
    ++result.records;
  }
  if (previous) result.tip = previous->second;
  return result;
}

}  // namespace zorv
