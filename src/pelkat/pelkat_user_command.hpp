// The operator's command for named dashboard keys, zorv --pelkat-user add|revoke|rotate|list.
// It changes nothing but the users file, which it reads once and writes back whole; add, revoke
// and rotate hold an exclusive lock on "{users file}.lock" from the read to the write, so two
// commands run at once never lose each other's change. A new key's secret exists only in the
// output and in memory.
//
// One-shot and single-threaded; the functions below hold no state of their own.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelkat/pelkat_users.hpp"

namespace zorv {

inline constexpr std::string_view kLegacyAccessLogFile = "zorv_pelkat_access.jsonl";
inline constexpr auto kUsersLockWait = std::chrono::seconds(10);
inline constexpr size_t kMaxLoginBytes = 128;

// The whole process argument list; the code the process ends with.
int run_user_command(const std::vector<std::string>& args);

// args: what follows "--pelkat-user". Everything printed is appended to out.
int user_cli(const std::vector<std::string>& args, const std::string& users_path,
             const std::vector<std::string>& access_logs, bool shared_key_on, std::string& out,
             std::chrono::milliseconds lock_wait = kUsersLockWait);

// The complaint about a name for a new key, or none.
std::optional<std::string> check_user_name(std::string_view name);
// All sites (none), the site ids, or the complaint.
std::expected<std::optional<std::vector<std::string>>, std::string> parse_sites_option(
    std::string_view value);
// Indexes into users: an id (any case) matches that entry alone, revoked or not; else every
// unrevoked entry of that name, ignoring ASCII case.
std::vector<size_t> find_user_matches(const std::vector<DashboardUser>& users,
                                      std::string_view target);
// "%Y-%m-%d %H:%M" in UTC, "?" outside years 0 to 9999.
std::string format_list_time(int64_t unix_seconds);
// The latest "ts" of each "user" over the access-log files, in byte order of the texts.
std::map<std::string, std::string> last_seen_by_key(const std::vector<std::string>& files);
// The link for a key: port and landing page from the settings, the host given or this PC's
// Tailscale name.
std::string key_link(const std::optional<std::string>& host, std::string_view key);
// "\"name\"" when it holds a blank.
std::string quote_if_spaced(std::string_view name);
// The current hash goes to the front of the retired list, which keeps its 16 newest.
void insert_retired_hash(DashboardUser& user, const Sha256Digest& hash);

}  // namespace zorv
