// The audit records the NiceHash order step writes for its own order actions (ORDER_INTENT,
// ORDER_LIMIT, ORDER_PRICE, COMPOUND, and ORDER_CANCEL for the kill switch's cancels), their
// number forms, and the two calculations that gate a new order (its speed for a budget and its
// margin check). No state of their own; the appends take the audit writer's lock themselves.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "nicehash/own_orders.hpp"
#include "platform/json.hpp"
#include "records/audit.hpp"
#include "records/safety.hpp"

namespace zorv {

inline constexpr std::string_view kVenueNiceHash = "nicehash";
// The NiceHash fee both order callers pass to the margin check.
inline constexpr int64_t kOrderFeeSats = 1000;

// Action words of ORDER_INTENT.
inline constexpr std::string_view kActionCreate = "create";
inline constexpr std::string_view kActionDipOrder = "dip order";
inline constexpr std::string_view kActionTopUp = "top-up";
inline constexpr std::string_view kActionRefill = "refill";
inline constexpr std::string_view kActionSpeedRaise = "speed raise";
inline constexpr std::string_view kActionCompound = "compound";
inline constexpr std::string_view kActionRaise = "raise";
inline constexpr std::string_view kActionCancel = "cancel";
inline constexpr std::string_view kActionPriceCut = "price cut";
inline constexpr std::string_view kActionSpeedCut = "speed cut";

// Reasons of ORDER_LIMIT.
inline constexpr std::string_view kWhyAfterTopUp = "after a top-up";
inline constexpr std::string_view kWhyAfterRefill = "after a refill";
inline constexpr std::string_view kWhyMarginWide = "margin is wide: spending into the dip";
inline constexpr std::string_view kWhyMarginThin = "margin is thin";
// The margin speed change's reason: wide when the new limit is above the current one.
std::string_view margin_limit_why(double current_limit_ehs, double new_limit_ehs);

// ---- Number forms ----

// EH/s as whole TH/s: x 1,000,000 rounded half away from zero; not a number gives 0, beyond the
// 64-bit range the nearest end.
int64_t whole_ths(double limit_ehs);
// The price rounded half away from zero to 4 decimals, printed with exactly 4 ("0.0500").
std::string price_text(double price);

// ---- Record fields (what the appends below write) ----

Json order_intent_fields(std::string_view action, const std::optional<std::string>& order_id,
                         double price, std::optional<int64_t> amount_sats, double limit_ehs);
Json order_limit_fields(const NhOwnOrder& order, double price, double new_limit_ehs,
                        std::string_view why);
Json order_price_fields(const NhOwnOrder& order, double new_price);
// "compounded {} sats of profit into order {}".
std::string compound_message(int64_t amount_sats, std::string_view order_id);
Json compound_fields(std::string_view order_id, int64_t amount_sats, int64_t target_budget_sats);
// nicehash_live: the pending cancel's NiceHash-live flag ("live", else "watch").
Json order_cancel_fields(std::string_view order_id, std::string_view pool_user,
                         std::string_view why, bool nicehash_live, bool ok);

// ---- Appends ----

// ORDER_CREATE for an order found in the account's list after its create got no usable answer
// ("confirmed_late"); kept in the pending backlog on failure.
Json order_create_late_fields(const NhOwnOrder& order, bool dip, int64_t amount_sats);
void order_create_late_event(const NhOwnOrder& order, bool dip, int64_t amount_sats);

// Written before the action is sent and not kept on failure: an error means the action must
// not be sent. The error is the audit writer's text.
std::expected<void, std::string> order_intent_record(std::string_view action,
                                                     const std::optional<std::string>& order_id,
                                                     double price,
                                                     std::optional<int64_t> amount_sats,
                                                     double limit_ehs);
// Written after NiceHash accepted the change; kept in the pending backlog on failure.
void order_limit_event(const NhOwnOrder& order, double price, double new_limit_ehs,
                       std::string_view why);
void order_price_event(const NhOwnOrder& order, double new_price);
void compound_event(std::string_view order_id, int64_t amount_sats, int64_t target_budget_sats);
void order_cancel_event(std::string_view order_id, std::string_view pool_user, std::string_view why,
                        bool nicehash_live, bool ok);
// The intent of a cancel, written before it is sent and never refused: the cancel goes whatever
// the audit log's state, its intent then waiting in the pending backlog (the result says so).
KeptAuditRecord cancel_intent_record(const NhOwnOrder& order, std::string_view why);
// The intent of a price or speed cut: like a cancel's, it lowers exposure and is never refused.
KeptAuditRecord cut_intent_record(std::string_view action, const NhOwnOrder& order, double price,
                                  double limit_ehs);

// ---- Today's attempts from the audit chain ----

struct TodayAttempts {
  uint32_t creates = 0;  // "create" intents
  uint32_t dips = 0;     // "dip order" intents
  int64_t last_create_at = 0;
};
// Counts the NiceHash create and dip-order intents of the UTC day in zorv_audit.jsonl (a torn
// last line is left out), read line by line within the verifier's bounds. Error: why the chain
// gives no count (missing, a link, which is not followed, no regular file, unreadable, a line
// longer than the verifier reads, or an intent line that is not a record).
std::expected<TodayAttempts, std::string> today_attempts_from_audit(int64_t day);

// Today's spending as the daily ledger counts it (the running totals less the day's start).
struct LedgerDaySpend {
  double spent_btc = 0;
  double pnl_btc = 0;
};
// After load_today gave a problem: today's attempts come from the audit chain and the spending
// from the ledger, and the file is written again; when the chain gives no count, today_hold is
// set until the next UTC day. Gives the warning to announce.
std::string recover_today(SafetyState& safety, std::string_view problem,
                          const LedgerDaySpend& ledger, int64_t now);

// ---- New-order gates ----

// The limit (EH/s) at which budget_btc lasts `days` at that price and fill share, in steps of
// 0.0001 EH/s rounded up, then held to the order limits; none when budget or cost is not above 0.
std::optional<double> speed_for_budget(double budget_btc, double price, double fill_share,
                                       double days, const TradingLimits& limits);
std::optional<double> speed_for_budget(double budget_btc, double price, double fill_share,
                                       double days);

// The margin when it is at least three times the fee; else the refusal text.
std::expected<double, std::string> order_margin_check(std::optional<double> expected_margin_sats,
                                                      int64_t order_fee_sats);

}  // namespace zorv
