// The NiceHash speed ladder and the flywheel: the hour and day records the ladder learns from,
// the market statistics derived from them, the flywheel with its principal and drawdown brake,
// the ceiling, the step decision and the compounding advice. Every function here is a pure
// section over the LadderState it is lent: audit records and notices come back as values for the
// engine glue to write and send, in order. Main loop's task only; nothing here locks.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nicehash/ladder_record.hpp"
#include "platform/json.hpp"
#include "records/notify.hpp"

namespace zorv {

inline constexpr std::array<double, 4> kLadderRungsPhs = {2.5, 16.0, 31.0, 63.0};
inline constexpr int64_t kLadderStepWindowDays = 10;
inline constexpr double kLadderTolerance = 1e-9;
inline constexpr double kLadderMinShare = 0.05;
inline constexpr double kLadderPayoutNeeded = 0.989;
inline constexpr double kLadderPayoutCountedSats = 100000.0;
inline constexpr double kLadderPayoutExistsSats = 20000.0;
inline constexpr double kLadderSupplyShare = 0.25;
inline constexpr double kLadderHeadroom = 0.03;
inline constexpr double kLadderDefaultBrakePct = 10.0;
inline constexpr double kLadderDefaultCompoundAlertSats = 50000.0;

// An audit record for the glue to append, and whether it waits in the pending queue on failure.
struct LadderAudit {
  std::string event_type;
  Json fields;
  bool keep_on_failure = true;
};

// What a section asks the glue to write and send, in order.
struct LadderEffects {
  std::vector<LadderAudit> records;
  std::vector<Notice> notices;
};

// ---- Hour and day records, market statistics ----

// One observation of a cycle: `fresh` the book is recent, `served` NiceHash cleared at or under
// the profitable maximum, `supply` the supported supply under that maximum (EH/s).
void ladder_record_hour(LadderState& ladder, int64_t now, bool fresh, bool served,
                        std::optional<double> supply);
// Share of recent time served, hours weighted by exp(-age / 48 h); none under 6 hours observed.
std::optional<double> ladder_served_share(const LadderState& ladder, int64_t now);
// Weighted median of the hours' median supply (EH/s); none under 6 hours observed.
std::optional<double> ladder_profitable_supply(const LadderState& ladder, int64_t now);
// Sats per PH/s per day over the newest 7 day records; none without PH/s-days.
std::optional<double> ladder_week_margin(const LadderState& ladder);
// A closed UTC day; each day once, in increasing order, at most 31 kept.
void ladder_record_day(LadderState& ladder, int64_t day, double net_btc, double eh_days,
                       uint32_t kills);

// ---- Flywheel ----

// Principal, book value, best value and the drawdown brake. `net` is the verified NiceHash net
// in sats; `candidate` the principal to record when none is (wallet plus order balances, sats).
// Gives whether the brake tripped in this cycle.
bool update_flywheel(LadderState& ladder, int64_t now, double net, std::optional<double> candidate,
                     std::optional<double> brake_pct_setting, LadderEffects& effects);
// Why the flywheel blocks a step up; none when it does not.
std::optional<std::string> flywheel_text(const LadderState& ladder);

// ---- Ceiling and steps ----

// The main order as the ceiling needs it.
struct LadderOrder {
  double price = 0;      // BTC per EH/s per day
  double limit_ehs = 0;  // EH/s
  int64_t end_time = 0;  // Unix seconds, 0 or less when none
};
// Sets the ladder's ceiling (PH/s) from the supply, the served share, the order's money
// (budget, sats), the operator's ceiling setting and the largest order speed (PH/s).
void ladder_ceiling(LadderState& ladder, int64_t now, const LadderOrder& order, double budget_sats,
                    std::optional<double> ceiling_setting, double max_phs);

// What the pool paid against the model, over the NiceHash cost counted (sats).
struct PayoutCheck {
  double ratio = 0;
  double counted_sats = 0;
};
// Present only when at least 20,000 sats are counted.
std::optional<PayoutCheck> payout_check(double ratio, double counted_sats);

struct LadderHoldInputs {
  int64_t now = 0;
  double order_phs = 0;  // the main order's limit in PH/s
  double base_phs = 0;   // the smallest order speed in PH/s
  bool killed = false;
  bool pool_hold = false;
  std::optional<std::string> raise_hold;
  std::optional<PayoutCheck> payout;
  bool brake_tripped = false;
  std::optional<std::string> flywheel;
};

struct LadderMove {
  std::string why;
  double from_phs = 0;
  double to_phs = 0;
  double week_net_sats = 0;
  uint32_t green_days = 0;
  bool up = false;
};

// The step decision: sets phs, step_day, down_day and why; gives the move when one was made.
std::optional<LadderMove> ladder_hold_reasons(LadderState& ladder, const LadderHoldInputs& in);
// The audit fields of a move (LADDER_UP / LADDER_DOWN), "message" included.
Json log_ladder_move(const LadderMove& move);
// The order step's ladder limit (EH/s): min(phs, max_phs) / 1000; none without a rung.
std::optional<double> ladder_target_ehs(const LadderState& ladder, double max_phs);

// ---- Compounding advice ----

// The sats the main order still needs for the target speed (never below 0).
double compound_need_sats(double target_phs, double order_price, std::optional<double> share,
                          double order_available_btc, double wallet_btc);
// The deposit baseline, the once-a-day "compound" notice and the move note. `need` and
// `credit` in sats; `deposit_marker` the latest deposit's time. Gives the credit since the
// deposit (sats).
double compound_alert(LadderState& ladder, int64_t now, double need, double credit,
                      int64_t deposit_marker, std::optional<double> alert_setting,
                      LadderEffects& effects);

}  // namespace zorv
