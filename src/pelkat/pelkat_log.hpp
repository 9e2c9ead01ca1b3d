// The dashboard's access log zorv_pelkat_access.log: a hash chain of JSON lines of its own.
// Request tasks queue entries without waiting (a full queue drops and counts); one writer task
// owns the file, folds repeats of the same event from the same client into counted lines,
// chains and appends each line and rotates the file at 5 MiB into .1/.2/.3. And the verifier
// of one such file for --verify-audit.
//
// AccessLogWriter belongs to the writer task alone; the queue is thread-safe.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pelkat/pelkat_access.hpp"
#include "pelkat/pelkat_limits.hpp"
#include "pelkat/pelkat_users.hpp"
#include "platform/json.hpp"

namespace zorv {

inline constexpr std::string_view kAccessLogFile = "zorv_pelkat_access.log";
// Names this log's format: its SHA-256 is the "prev" of a chain's first line. Fixed once logs
// exist (the writer and the verifier share it).
inline constexpr std::string_view kAccessFirstLinkLabel = "zorv-pelkat-access-v1";
inline constexpr uint64_t kAccessRotateBytes = 5'242'880;
// The most of one access-log file that is read back (files rotate well before it).
inline constexpr uint64_t kAccessLogReadMaxBytes = 8'388'608;
inline constexpr size_t kAccessQueueSize = 1024;
inline constexpr size_t kAccessTableMax = 4096;
inline constexpr auto kAccessWindow = std::chrono::seconds(600);
inline constexpr auto kAccessBadKeyWindow = std::chrono::seconds(60);

// The lower-case hex SHA-256 of the first-link label.
const std::string& access_first_link();
// Codes 33 to 126 only, at most 128 of them.
std::string printable_login(std::string_view login);
// "{path}.{n}"
std::string rotated_log_path(const std::string& path, int n);

class AccessLogWriter {
 public:
  // utc_now gives Unix seconds (the shared clock when null); mono the folding clock.
  AccessLogWriter(std::string path, std::shared_ptr<std::atomic<uint64_t>> dropped,
                  MonotonicClock mono = nullptr, std::function<int64_t()> utc_now = nullptr);

  // Folds the entry into the table: the first of its kind is written at once, repeats within
  // the window are counted for a later line.
  void coalesce(const AccessLogEntry& entry);
  // Writes the counted repeats whose window has passed (all of them when closing).
  void flush(bool closing);
  // The "log_dropped" line first when entries were dropped, then the entry's line with n.
  void write_entry(const AccessLogEntry& entry, uint64_t n);
  // Chains, rotates and appends one object.
  void append(Json object);

  size_t table_size() const { return table_.size(); }

 private:
  struct Key {
    std::string client;
    std::optional<std::string> login, site;
    std::string ev, view;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Peers and logins are chosen by clients: keyed like the limiter's tables.
  struct KeyHash {
    KeyedHash keys;
    size_t operator()(const Key& k) const;
  };
  using MonoPoint = std::chrono::steady_clock::time_point;
  struct Folded {
    AccessLogEntry entry;
    MonoPoint window_start;
    uint64_t count = 0;
  };
  // When each key's window started, oldest first, one list per window length; an item whose
  // key has moved on to a later window is passed over. A flush looks only at what is due.
  struct Due {
    MonoPoint window_start;
    Key key;
  };
  static Key key_of(const AccessLogEntry& entry);
  static std::chrono::seconds window_of(const AccessLogEntry& entry);
  std::deque<Due>& due_list(const AccessLogEntry& entry);
  std::string ts_text() const;
  void find_tip();

  std::string path_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  MonotonicClock mono_;
  std::function<int64_t()> utc_now_;
  std::optional<std::pair<uint64_t, std::string>> tip_;
  std::unordered_map<Key, Folded, KeyHash> table_;
  std::deque<Due> due_bad_key_, due_other_;
  bool need_newline_ = false;
};

struct AccessVerifyResult {
  std::string tip;
  uint64_t records = 0;
  bool continues = false;
};
// Checks one access-log file line by line; the first fault as a message.
std::expected<AccessVerifyResult, std::string> verify_access_log(const std::string& path);

}  // namespace zorv
