// The safety state the NiceHash engine must not forget across a restart: today's totals, the
// orders it placed, the kill switch and an unfinished kill-switch cancel, plus the one-hour
// window of price raises, the order step's hold reason and the daily-loss texts.
// Owned by the main loop's task; nothing here locks, so callers keep it on that task.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "records/audit.hpp"

namespace zorv {

inline constexpr std::string_view kTodayFile = "zorv_today.json";
inline constexpr std::string_view kPlacedFile = "zorv_nh_placed.json";
inline constexpr std::string_view kKillCancelDueFile = "zorv_kill_cancel_due.json";
inline constexpr std::string_view kKillFlagFile = "zorv_KILLED.flag";
inline constexpr size_t kMaxPlacedOrders = 50;

struct RollingSample {
  int64_t at = 0;  // Unix seconds
  double amount = 0;
};

// Price raises, oldest first; samples must be pushed in time order.
struct RollingWindow {
  std::deque<RollingSample> samples;
};

struct RollingSum {
  size_t count = 0;
  double sum = 0;
};

struct TodayState {
  int64_t day = 0;       // Unix day number (Unix seconds / 86400)
  double spent = 0;      // BTC
  double pnl = 0;        // BTC, negative for a loss
  uint32_t creates = 0;  // create attempts, counted before each is sent
  uint32_t dips = 0;     // dip-order attempts, counted the same way
  // Unix seconds of the latest create sent, kept across days and restarts for the create gap.
  int64_t last_create_at = 0;
};

// NiceHash order ids this program created, oldest first (at most 50 after a save).
struct PlacedOrders {
  std::vector<std::string> orders;
};

// The note file of a kill-switch cancel that has not finished yet.
struct KillCancelDue {
  bool about_money = false;
  int64_t due_since = 0;  // Unix seconds
  bool nicehash_live = false;
};

struct KillCancelState {
  enum class Stage { kNone, kDue, kDone };
  Stage stage = Stage::kNone;
  bool about_money = false;    // meaningful while due
  bool nicehash_live = false;  // meaningful while due
  bool is_none() const { return stage == Stage::kNone; }
  bool is_due() const { return stage == Stage::kDue; }
  bool is_done() const { return stage == Stage::kDone; }
};

// A kill-switch cancel NiceHash answered with 2xx. It is done only once a good own-orders read
// taken after the answer no longer lists the order; while one still does, it is sent again.
struct KillCancelSent {
  std::string id;
  std::string pool_user;
  int64_t answered_at = 0;  // Unix seconds of the latest 2xx answer; 0 while it is to be resent
};

// Why the kill switch tripped. about_money decides whether rentals are stopped too.
struct KillReason {
  std::string text;
  bool about_money = true;
  // Loaded from the flag of an earlier run: the flag on disk already says it and is not
  // written again.
  bool from_previous_run = false;
};

// zorv_KILLED.flag: while it exists the kill switch is tripped.
struct KillSwitchFlag {
  static constexpr std::string_view kFile = kKillFlagFile;
  // True unless the flag is known to be absent: a folder that cannot be examined counts as a
  // tripped switch, never as an armed one.
  static bool exists();
  // None only when there is no flag. Otherwise the text trimmed of white space, invalid UTF-8
  // replaced by U+FFFD; an unreadable flag gives an empty text.
  static std::optional<std::string> read_text();
  // Writes "{reason} at {time}" (one line) through a temporary file.
  static std::expected<void, std::string> write(std::string_view reason,
                                                std::string_view time_rfc3339);
};

struct SafetyState {
  RollingWindow raises;
  PlacedOrders placed;
  std::optional<std::string> placed_read_warning;
  std::optional<std::string> placed_write_warning;
  bool placed_write_warned = false;
  TodayState today;
  KillCancelState kill_cancel;
  // Set while neither zorv_today.json nor the audit chain gives today's totals: no new money
  // action until the next UTC day (hold_day) or until the file reads again.
  std::optional<std::string> today_hold;
  int64_t today_hold_day = 0;
  // Set once the kill switch trips (or at start from an earlier run's flag); kept for the run.
  std::optional<KillReason> kill_reason;

  // Kept by the decide and order steps for their own rules.
  uint32_t failed_order_calls = 0;                // NiceHash order calls failed in a row
  std::vector<std::string> kill_cancelled_ids;    // already cancelled by the kill switch
  std::vector<KillCancelSent> kill_cancels_sent;  // answered, not yet seen gone from the list
  int64_t raise_freeze_until = 0;                 // Unix seconds
  std::deque<int64_t> raise_freeze_times;         // last 24 hours
  int64_t last_cancel_fail_notice = 0;            // Unix seconds
  // Kill-switch cancels that keep failing: the first failed pass and the latest try (Unix
  // seconds, 0 = none), so the retries slow down after the first minute.
  int64_t kill_cancel_failing_since = 0;
  int64_t kill_cancel_last_try = 0;
};

// A fresh state: everything zero and today's day number of now.
SafetyState new_safety_state(int64_t now_unix);

// Reads zorv_today.json into today when it belongs to today.day (a missing file or another
// day's leaves today as it is). A file that cannot be read, is not the totals this program
// writes, or holds today's day without a count of creates gives the problem, naming the file.
std::optional<std::string> load_today(SafetyState& state);
// Writes today through a temporary file, so a crash mid-write keeps the old totals; while
// today_hold is set the file is left alone (an error). Callers that are about to spend stop
// on an error; the periodic save ignores it.
std::expected<void, std::string> save_today(const SafetyState& state);

// While today_hold is set: ends it at the next UTC day, or once zorv_today.json reads again
// (replaced by the operator; its totals are taken). Gives the text that says so.
std::optional<std::string> release_today_hold(SafetyState& state, int64_t now_unix);

// Counts one attempt on counter (today.creates or today.dips) and saves today's totals before
// the request goes out. A failed save gives the count back: nothing may be sent then.
std::expected<void, std::string> count_attempt_durably(SafetyState& state, uint32_t& counter);
// Gives back an attempt refused for certain or never sent, and saves (failures ignored).
void give_back_attempt(SafetyState& state, uint32_t& counter);

// Only [0-9A-Za-z-], not empty: the order ids that may be stored or go into a request path.
bool is_plain_order_id(std::string_view id);

// Ids that are not plain are dropped when read and never stored.
void load_nh_placed(SafetyState& state);
void save_nh_placed(SafetyState& state, std::string_view order_id);

std::expected<void, std::string> note_kill_cancel_due(SafetyState& state, bool about_money,
                                                      bool nicehash_live, int64_t now_unix);
void clear_kill_cancel_due(SafetyState& state);

// At start, before load_kill_state: when a flag from an earlier run exists, the kill switch
// starts tripped with "{} (from a previous run - delete zorv_KILLED.flag to resume)".
// Returns whether it did.
bool load_kill_flag_at_start(SafetyState& state);
// At start: takes a kill-switch cancel that was still due. A note that exists but cannot be
// read (damaged, a link, a FIFO, too large) is kept as a damaged copy and named in the warning
// returned; while the kill switch is tripped its cancels are then due (the rentals' too), never
// taken as done, and a good note is written in its place.
std::optional<std::string> load_kill_state(SafetyState& state);

void push_rolling_sample(RollingWindow& window, int64_t at, double amount);
// Drops the samples more than 3600 s old and sums the rest.
RollingSum rolling_hour_sum(RollingWindow& window, int64_t now_unix);

// The order step's holds: the cycle's hold reason and the order's own hold.
struct OrderHolds {
  std::optional<std::string> cycle_hold;
  std::optional<std::string> own_hold;
};

std::optional<std::string> hold_reason_with_audit(const OrderHolds& holds);
std::optional<std::string> hold_reason_with_audit(const OrderHolds& holds,
                                                  const std::optional<AuditHealth>& health);
std::optional<std::string> order_hold_reason(const OrderHolds& holds);
std::optional<std::string> order_hold_reason(const OrderHolds& holds,
                                             const std::optional<AuditHealth>& health);

// Today's results in BTC (negative = loss) of NiceHash, MiningRigRentals, Clore, Vast,
// OctaSpace and SaladCloud, in that order.
using MarketDayResults = std::array<double, 6>;

// The early warning above 75 % of the daily loss cap, once per UTC day (updates
// last_warned_day when it gives a text).
std::optional<std::string> loss_warning_text(const MarketDayResults& results, double cap_btc,
                                             bool tripped, int64_t now_unix,
                                             int64_t& last_warned_day);
// The kill-switch reason once the summed loss passes the cap.
std::optional<std::string> loss_cap_text(const MarketDayResults& results, double cap_btc);

// The items of a JSON array that are texts, in order.
std::vector<std::string> collect_json_strings(const Json& array);

// An I/O error's kind in words ("permission denied", "entity not found"), from the system
// error text the file helpers give ("... (os error N)"); other texts come back unchanged.
std::string io_error_kind_words(std::string_view error_text);

}  // namespace zorv
