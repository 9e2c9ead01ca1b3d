// Settings: the number rule every number setting is read with, the bounds table, the lists of
// number settings and known names, the start-up checks of zorv.env and the environment, and the
// three settings records of the NiceHash side (CoreSettings, TradingLimits, TunedParams).
//
// Every read goes through env_get, so values come from the environment after zorv.env was loaded
// into it. All functions are thread-safe; the tables are constants. TradingLimits and TunedParams
// are built once on first use and never change afterwards.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace zorv {

// ---- Number rule and print rule ----

// Trim, drop every "," and "_", read a decimal number; only finite numbers count.
std::optional<double> parse_number_text(std::string_view text);
// The setting's value by the number rule; none when absent, not UTF-8, empty or not a number.
// The caller applies its own default and clamp.
std::optional<double> read_env_number(std::string_view name);
// Whole numbers below 10^15 in magnitude without a point, else the shortest round-trip decimal
// without an exponent.
std::string format_number(double value);

// ---- Bounds ----

struct SettingBound {
  std::string_view name;
  std::optional<double> lowest;
  std::optional<double> highest;
};

// Looked up by exact name, first match. Every row's name is in NUMERIC_SETTINGS.
extern const std::span<const SettingBound> LIMITS;
// The number settings whose value must read as a number, in the order of the start-up warnings.
extern const std::span<const std::string_view> NUMERIC_SETTINGS;
// The names the program knows, ascending byte order, compared exactly.
extern const std::span<const std::string_view> KNOWN_SETTINGS;

// Bounds fixed in code, not in LIMITS: the start-up check does not bound them, the schema and
// the settings' own readers do.
extern const std::span<const SettingBound> CODE_BOUNDS;

const SettingBound* find_limit(std::string_view name);

struct SettingBounds {
  std::optional<double> lowest;
  std::optional<double> highest;
  // "LIMITS", "code", or none when the setting has no bounds.
  std::optional<std::string_view> source;
};
SettingBounds setting_bounds(std::string_view name);

// Clamps into the setting's bounds (LIMITS row or code bounds); unbounded names pass through.
double clamp_to_setting_bounds(std::string_view name, double value);
// read_env_number, the default when it gives none, then clamp_to_setting_bounds.
double read_bounded_number(std::string_view name, double fallback);

// ---- Start-up checks of number settings ----

// The warning for one setting's value (not a number, below the lowest, above the highest), or
// none. Absent, blank and sealed ("dpapi:") values give none.
std::optional<std::string> check_number_setting(std::string_view name);
// check_number_setting over NUMERIC_SETTINGS, in list order.
std::vector<std::string> number_setting_warnings();
// True when the value is set, not blank, not sealed and not a number.
bool is_not_a_number_setting(std::string_view name);
// The names of NUMERIC_SETTINGS, in list order, for which is_not_a_number_setting holds.
std::vector<std::string> list_non_number_settings();
// "WATCH-ONLY until fixed: ..." for the names of list_non_number_settings.
std::string watch_only_warning(const std::vector<std::string>& names);

// ---- Known names and the unknown-name scan ----

bool is_known_setting(std::string_view name);
// "ZORV_FLEET_" + one or more of A-Z / 0-9 + "_KEY".
bool is_fleet_site_key(std::string_view name);

struct UnknownSetting {
  std::string name;
  std::optional<std::string> suggestion;
  friend bool operator==(const UnknownSetting&, const UnknownSetting&) = default;
};

// Levenshtein distance over code points (invalid bytes count one each), case-sensitive.
size_t edit_distance(std::string_view a, std::string_view b);
// The known name nearest to name and its distance; ties go to the first in byte order.
std::pair<std::string_view, size_t> closest_setting_name(std::string_view name);
std::string unknown_setting_warning(const UnknownSetting& finding);
// The setting lines of zorv.env whose name is not known, in line order, each name once.
std::vector<UnknownSetting> scan_unknown_settings(std::string_view env_text);
// scan_unknown_settings turned into warning texts.
std::vector<std::string> find_unknown_settings(std::string_view env_text);

// True when the variable is present and its trimmed value is not empty.
bool setting_is_set(std::string_view name);

// A GPU venue's account key, trimmed; none when blank, still sealed ("dpapi:", "cred:") or
// holding a control character, since such a value can only fail or break the request header.
std::optional<std::string> venue_key_setting(std::string_view name);

// ---- Start-up warning lines ----

// The unknown-name findings of the env file's text, then number_setting_warnings; nothing when
// the env file could not be read as text.
std::vector<std::string> startup_setting_warnings(std::optional<std::string_view> env_text);
// Shows every text of startup_setting_warnings.
void show_startup_setting_warnings(std::optional<std::string_view> env_text);
// When a number setting is not a number, turns watch_only on; the WATCH-ONLY line is shown only
// when the run was not watch-only already. Returns the offending names.
std::vector<std::string> force_watch_only_for_non_numbers(bool& watch_only);

// ---- Text settings and flags ----

// The trimmed value; none when absent, not UTF-8 or blank.
std::optional<std::string> read_env_text(std::string_view name);
// The trimmed value when present and not blank, else the default.
std::string read_env_text_or(std::string_view name, std::string_view fallback);
// The value is exactly text (no trimming). Absent or not UTF-8: false.
bool env_is_exactly(std::string_view name, std::string_view text);
// On-rule "1": the trimmed value is exactly "1".
bool env_flag_one(std::string_view name);
// On-rule "not 0": on unless the trimmed value is exactly "0" (absent counts as on).
bool env_flag_not_zero(std::string_view name);
// On-rule "1 yes true on": the trimmed value is one of those words, in any ASCII case.
bool env_flag_yes(std::string_view name);

// ---- CoreSettings ----

struct CoreSettings {
  std::optional<double> park_price;        // BTC/EH/day, only above 0
  std::optional<double> gpu_sats_per_day;  // planning only, only above 0
  std::string api_key;
  std::string api_secret;
  std::string org_id;
  std::vector<std::string> order_ids;  // empty: every SHA-256 order of the account
  std::optional<std::string> market;   // none: the market the orders are on
  double kryptex_sats = 0.0;
  double funding_split = 100.0;  // percent
  double budget_days = 7.0;
  bool watch_only = true;
  bool debug_raw = false;
  bool auto_create = false;
  bool credentials_present = false;  // set by the start-up sequence
};

// Split at ",", trim each piece, drop empty pieces; order and duplicates kept.
std::vector<std::string> split_order_ids(std::string_view text);
// Trim, drop every trailing "%", the number rule; 100 when not a number; clamped to 0..100.
double parse_funding_split(std::optional<std::string_view> text);
// Credentials present is always false here.
CoreSettings read_core_settings();

// ---- TradingLimits ----

struct TradingLimits {
  std::string pool_name = "ZORV pool";
  std::string pool_host;
  std::string pool_user;
  std::string pool_pass = "x";
  double min_margin_pct = 1.0;  // percent, not divided by 100
  double pool_fee = 0.03;       // fraction
  uint64_t max_orders = 1;
  double order_limit_ehs = 0.001;  // EH/s
  int64_t order_sats = 205000;
  int64_t max_order_sats = 1000000;
  double max_limit_ehs = 0.005;        // EH/s
  double max_daily_loss_btc = 0.0002;  // 0 turns the all-markets cap off
  double min_speed_ehs = 0.001;        // EH/s
  int64_t min_miners = 5;
  double min_volume_sats = 200.0;
  double hard_ceiling = 0.55;  // BTC/EH/day
  double market_floor = 0.4;   // BTC/EH/day
  uint32_t pool_port = 3333;
};

// Reads the settings now. Callers use trading_limits() instead.
TradingLimits load_trading_limits();
// The process-wide record, built by the first reader; later readers get the same record.
const TradingLimits& trading_limits();
// Tests only: builds the record again from the current environment. References handed out
// earlier stay valid (they keep the old record).
const TradingLimits& rebuild_trading_limits_for_test();

// ---- TunedParams ----

struct TunedParams {
  uint64_t hour_span = 3;
  double hour_prior_secs = 10800.0;
  bool by_hour = true;
  friend bool operator==(const TunedParams&, const TunedParams&) = default;
};

inline constexpr const char* kTunedParamsFile = "zorv_tuned.json";

// zorv_tuned.json's text read by the rules of the file; none when anything is off.
std::optional<TunedParams> parse_tuned_params(std::string_view text);
// zorv_tuned.json in the working folder; none when missing, unreadable or off.
std::optional<TunedParams> load_tuned_params();
// The process-wide record (defaults when the file gave none), built by the first reader.
const TunedParams& tuned_params();
// Tests only: reads zorv_tuned.json again; earlier references stay valid.
const TunedParams& rebuild_tuned_params_for_test();

}  // namespace zorv
