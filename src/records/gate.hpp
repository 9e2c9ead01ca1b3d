// The new-action gate and its hold texts: whether a new money action (order, rental, raise,
// re-bid, dip order, top-up, refill) may start now, and the words shown when it may not.
// A block only stops new actions; nothing here cancels anything. Pure functions apart from
// the audit-health query and the read of the kill-switch flag; thread-safe.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"  // replace_file_via_tmp
#include "records/audit.hpp"

namespace zorv {

inline constexpr std::string_view kWatchOnlyReason = "watch-only (DRY_RUN=1)";

// "the audit record can't be written (...), so no new orders ... nothing is cancelled".
std::string audit_hold_text(std::string_view last_error, uint64_t lost);

// Watch-only, then the kill switch, then the audit log's health; none when actions may start.
std::optional<std::string> new_action_block_reason(bool watch_only,
                                                   const std::optional<std::string>& kill_reason);
// The same with the audit health given (none = writable), for callers that already hold it.
std::optional<std::string> new_action_block_reason(bool watch_only,
                                                   const std::optional<std::string>& kill_reason,
                                                   const std::optional<AuditHealth>& health);

// Whether one market may take a new money action: only a live market, with the kill switch
// not tripped and the gate open, and then the caller's own readiness.
bool market_may_act(bool mode_is_live, bool watch_only, bool kill_tripped, bool ready);

// What the learned values say about the pool's credit, as the engine cycle hands it over.
struct PoolCreditFigures {
  double samples = 0;          // ratio samples behind the mean
  double credited_share = 0;   // mean credited / billed, 0..1
  double verified_paid = 0;    // BTC billed in total so far
  int64_t unread_seconds = 0;  // since reading the pool's credit began to fail; 0 when fine
  uint32_t zero_credit_reads = 0;
};

// The reason to hold NiceHash raises and new dip orders, or none.
std::optional<std::string> pool_credit_alarm_text(const PoolCreditFigures& figures,
                                                  double min_verified_paid, double needed_share);

// ZORV_POOL_HEALTH_MIN_PCT as read (none when absent or no number) -> the needed share:
// 95 % by default, held to 80..100 %.
double pool_health_needed_share(std::optional<double> min_pct);

// The reason of a kill switch found on disk (zorv_KILLED.flag), or none when there is no flag.
// A flag that exists always gives a reason: text that cannot be read or decoded is replaced by
// what can be read of it, or by the file name.
std::optional<std::string> manual_kill_reason();

}  // namespace zorv
