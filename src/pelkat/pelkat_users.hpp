// The dashboard's named keys: the users file zorv_pelkat_users.json (each entry a person's key
// kept only as a hash, with its role, sites and Tailscale login), its reader and writer, and the
// UserStore the running program keeps of it. The store re-reads the file when it changes,
// records every change as a PELKAT_KEY_* audit record and checks presented keys in constant
// time.
//
// UserStore is thread-safe. Its lock guards the entries and the last read and is held only to
// look at or swap them, never for a read or parse of the file: reloads are serialised by a lock
// of their own, read and parse without the store lock, then swap the result in; the audit
// records are appended after the store lock is released, so it is never held with the audit
// writer's. A key check never reads the file: the server reloads on its blocking pool when
// reload_due says so. The file has one writer, the --pelkat-user command, which replaces it
// whole through a rename.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelkat/pelkat_keycheck.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/short_lock.hpp"

namespace zorv {

inline constexpr std::string_view kUsersFileName = "zorv_pelkat_users.json";
inline constexpr uint64_t kUsersFileMaxBytes = 1'048'576;
inline constexpr size_t kMaxDashboardUsers = 1000;
inline constexpr size_t kMaxRetiredHashes = 16;

struct DashboardUser {
  std::string id;  // 10 characters of the key-id alphabet
  std::string name;
  std::optional<std::string> device;
  DashboardRole role = DashboardRole::kFull;
  std::optional<std::vector<std::string>> sites;  // none: all sites
  std::optional<std::string> login;               // ASCII lower case
  Sha256Digest hash{};
  std::vector<Sha256Digest> retired;  // newest first, at most 16
  int64_t created = 0;                // Unix seconds
  std::optional<int64_t> revoked;
  friend bool operator==(const DashboardUser&, const DashboardUser&) = default;
};

// "full"/"owner", "rigs"/"tech"/"techs"/"technician", "finance"; trimmed, any ASCII case.
std::optional<DashboardRole> parse_role(std::string_view text);
// The name, or "{name} ({device})".
std::string user_label(const DashboardUser& user);
// "*" for all sites, "(none)" for none, else the ids joined by ",".
std::string sites_text(const std::optional<std::vector<std::string>>& sites);
// 1 to 32 (name) or 24 (device) bytes of ASCII letters, digits, space, ".", "_", "@", "-",
// not only blanks.
bool is_name_label(std::string_view text);
bool is_device_label(std::string_view text);
// 1 to 24 bytes of "a"-"z", "0"-"9", "-".
bool is_site_id(std::string_view text);
// 1 to 128 bytes, each 33 to 126.
bool is_login_text(std::string_view text);

// The entry as the file holds it.
Json user_to_json(const DashboardUser& user);
// The fields of a PELKAT_KEY_* record: key_id, name, device, role, sites, login (no hash).
Json key_event_fields(const DashboardUser& user);
// The whole file text: indented, keys in byte order, a final line feed.
std::string users_file_text(const std::vector<DashboardUser>& users);

// The entries in file order, or the fault as a predicate for after the file name ("is not
// valid JSON", "entry 3: bad role"). A missing file "cannot be read"; an empty one has no users.
std::expected<std::vector<DashboardUser>, std::string> read_users_file(const std::string& path);
// The same of the file's bytes.
std::expected<std::vector<DashboardUser>, std::string> parse_users_file(std::string_view text);
// Replaces the file through "{path}.tmp{pid}" created owner-only; "could not write {}: {}".
std::expected<void, std::string> write_users_file(const std::string& path,
                                                  const std::vector<DashboardUser>& users);

struct KeyChangeRecord {
  std::string event_type;  // PELKAT_KEY_ADD, _REVOKE, _ROTATE, _CHANGE, _REMOVE
  Json fields;
};
// What changed from before to after, by key id in byte order; removals last.
std::vector<KeyChangeRecord> key_change_records(const std::vector<DashboardUser>& before,
                                                const std::vector<DashboardUser>& after);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class UserStore final : public KeyChecker {
 public:
  // shared_key: the owner key, already off when ZORV_PELKAT_SHARED says so. Reads the file at
  // once; that first read records nothing.
  UserStore(std::string path, std::optional<std::string> shared_key,
            MonotonicClock clock = nullptr);

  // Brings the entries up to date with the file (at most one read every 5 s while its
  // last-write time and size stay the same) and appends the change records. Blocking.
  void reload() override;
  // The file's last-write time or size changed, or 5 s passed since the last read.
  bool reload_due() override;
  // Checks against the entries of the last reload; never touches the file.
  KeyCheckOutcome check_presented_key(std::string_view key,
                                      const std::optional<std::string>& login) override;
  std::optional<std::string> users_file_error() override;
  size_t count_active_keys();
  // Tests: how many constant-time comparisons the last key check made.
  size_t last_check_comparisons() const { return last_comparisons_.load(); }

 private:
  struct FileState {
    bool present = false;
    int64_t mtime_ns = 0;
    uint64_t size = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
  };

  FileState current_file_state() const;
  // Under mutex_.
  bool due(const FileState& state) const;

  std::string path_;
  std::optional<std::string> shared_key_;
  MonotonicClock clock_;
  std::mutex reload_mutex_;  // one reload at a time; taken before mutex_, never inside it
  std::optional<std::vector<DashboardUser>> baseline_;  // under reload_mutex_
  ShortLock mutex_;
  std::vector<DashboardUser> entries_;
  std::optional<std::string> last_error_;
  FileState file_state_;
  std::optional<std::chrono::steady_clock::time_point> last_read_;
  std::atomic<size_t> last_comparisons_{0};
};

// The store of the run (or of the doctor report): ZORV_PELKAT_SHARED " 0 " turns the shared
// key off; an absent or empty owner key means none.
std::shared_ptr<UserStore> open_user_store(const std::string& path,
                                           std::optional<std::string> owner_key,
                                           MonotonicClock clock = nullptr);

}  // namespace zorv
