// The go-live readiness report: for each market, what still stands between it and live trading
// (mode, keys, auto-rent switch, hours watched in dry-run, kill switch, settings that force
// watch-only or are set outside zorv.env), as one JSON value. The report reads its inputs once
// and changes nothing. golive_status_json and the helpers are pure; the two readers read one file
// each. Thread-safe.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/venue_keys.hpp"
#include "platform/json.hpp"

namespace zorv {

struct GoLiveMarket {
  std::string_view market;
  std::string_view name;
  std::span<const std::string_view> keys;
};

// The seven markets in the order of the report.
extern const std::array<GoLiveMarket, 7> GO_LIVE_MARKETS;

inline constexpr double kWatchHoursWanted = 24.0;

struct GoLiveInputs {
  std::optional<int64_t> watch_start;  // Unix seconds of the earliest dry-run START record
  std::vector<std::string> watch_only_forced;
  std::vector<std::string> set_outside_env;
  std::optional<std::string> kill_reason;
  SettingLookup lookup;
  // Mode word ("off", "watch", "live") by market; a market not held counts as off.
  std::map<std::string, std::string, std::less<>> modes;
  int64_t now = 0;  // Unix seconds
  int64_t braiins_budget_sat = 0;
  bool env_found = false;
  bool dry_run = true;
  bool auto_create = false;
  bool mrr_autorent = false;
  bool clore_autorent = false;
  bool vast_autorent = false;
  bool octa_autorent = false;
  bool salad_autorent = false;
};

// The report as a JSON object (write it with write_json). Reads nothing but lookup and modes.
Json golive_status_json(const GoLiveInputs& in);

// The names, in list order, that the process environment holds with valid text (empty counts).
std::vector<std::string> set_setting_names(std::span<const std::string_view> names);
// The record's "ts" string as whole Unix seconds; none when missing, not a string or not a time.
std::optional<int64_t> record_time_secs(const Json& record);

// The smallest time of the dry-run START records in an audit log's text; lines that are not
// JSON, not such a record or without a readable time are skipped.
std::optional<int64_t> earliest_dry_run_start(std::string_view audit_text);
// earliest_dry_run_start of zorv_audit.jsonl; none when the file cannot be read as text.
std::optional<int64_t> read_watch_start();

// The kill switch's reason while zorv_KILLED.flag stands: its trimmed text cut to 300
// characters, or the file name when it is empty or cannot be read. None without a flag.
std::optional<std::string> read_kill_reason();
// The reason of a flag's bytes (as text, blanks trimmed): cut to 300 characters, or the file
// name when it is empty.
std::string parse_kill_reason(std::string_view flag_text);

}  // namespace zorv
