// The safety and wallet section of the decide step: NiceHash's spend and loss caps, the kill
// switch's section of the cycle (the checks and the trip of market/kill_switch.hpp, and the
// persistent cancels of the program's own NiceHash orders), the chase freeze, the wallet read
// with its deposit report, the refill-day change and the profit window.
//
// Everything runs on the main loop's task inside the engine cycle. State carried between
// cycles lives in CapsState (plus the SafetyState fields it names); the only shared things
// touched are the two reason slots, each written under its own lock.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "core/settings.hpp"
#include "core/shared_cells.hpp"
#include "market/day_books.hpp"
#include "market/kill_switch.hpp"
#include "market/venue_events.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/nh_books.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/own_orders.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "records/notify.hpp"
#include "records/safety.hpp"

namespace zorv {

inline constexpr std::string_view kNiceHashWebDomain = "www.nicehash.com";
inline constexpr std::string_view kKillSwitchWhy = "kill switch";
inline constexpr int64_t kWalletGapSecs = 60;
inline constexpr int64_t kOwnOrdersFreshSecs = 60;

// ---- Caps ----

// BTC a day: the larger of the own orders' limits and the largest allowed set of new orders,
// each at the hard ceiling with the fee and a tenth of slack.
double daily_spend_cap_btc(const std::vector<NhOwnOrder>& own, const TradingLimits& limits);
// Sats in the order books that are not closed (put-in when known, else available).
int64_t open_books_budget_sats(const NiceHashBooks& books);
// The loss cap in force (loss_cap_in_force_btc) over the open books' budget.
double loss_cap_btc(double base_cap_btc, std::optional<double> loss_cap_pct,
                    const NiceHashBooks& books);
// The same with ZORV_NH_LOSS_CAP_PCT read now.
double loss_cap_btc(const TradingLimits& limits, const NiceHashBooks& books);

// ---- Pending kill-switch cancels ----

// All three NiceHash credentials are set, so signed calls are possible.
bool nh_credentials_set(const CoreSettings& settings);

struct KillCancelPass {
  enum class Outcome { kNotDue, kNoCredentials, kWaitingForOrders, kPaced, kRan };
  Outcome outcome = Outcome::kNotDue;
  std::vector<std::string> cancelled;  // ids whose cancel NiceHash answered 2xx in this pass
  std::vector<std::string> failed;
  std::vector<std::string> confirmed;     // answered earlier, gone from this pass's list
  std::vector<std::string> still_listed;  // answered earlier, still listed: sent again
};

// One pass over the program's own orders while a kill-switch cancel is due. Each cancel is
// recorded as ORDER_CANCEL and announced; a failed one is tried again once a fresh own-orders
// list is there. A cancel answered 2xx is done only when a good read taken after the answer no
// longer lists the order; one still listed is sent again, paced as failing ones are. Orders
// outside the own list (or failing the own-order rule) are never sent. Without credentials the
// cancel is marked done for this run and its note file stays.
Task<KillCancelPass> run_pending_kill_cancels(SafetyState& safety, const OwnOrdersState& orders,
                                              int64_t& own_orders_read_at,
                                              int64_t& last_dip_cancel_at, Notifier& notifier,
                                              const NhCall& nh, int64_t now);

// "KILL SWITCH: {} - cancel sent for {}, NiceHash still lists it" while
// answered cancels wait for a read that shows them gone; none otherwise.
std::optional<std::string> kill_cancel_status_text(const SafetyState& safety);

// ---- State carried between cycles ----

struct CapsState {
  int64_t last_warning_day = -1;        // UTC day of the last early warning
  std::optional<double> available_btc;  // the wallet's last good reading
  std::optional<double> spendable_btc;  // available less the hardware reserve
  double previous_pending_btc = 0;
  int64_t last_idle_notice_at = 0;
  std::optional<std::string> wallet_error;
  int64_t last_dip_cancel_at = 0;  // also set by the dip step
  int64_t refill_day = 0;          // UTC day of refills_today
  uint32_t refills_today = 0;      // top-ups, refills and compound refills
  bool window_open = false;
  int64_t window_opened_at = 0;
  int64_t window_closed_at = 0;
};

// ---- The kill-switch section of one cycle ----

struct KillSwitchInputs {
  int64_t now = 0;
  std::string now_rfc3339;
  bool start_watch_only = true;
  OtherVenueDays other_days;
  std::optional<BtcPrice> btc_price;
  // The venues holding rentals, for the trip notice (TripContext).
  std::vector<std::string> gpu_rental_venues;
  bool mrr_rentals = false;
};

struct KillSwitchOutcome {
  double loss_cap_btc = 0;                 // the daily loss cap in force this cycle
  bool killed = false;                     // a kill reason is held
  std::optional<TripReason> tripped_now;   // the reason that fired this cycle
  std::optional<std::string> status_line;  // set the NiceHash status line to this
  KillCancelPass cancels;
};

// While not tripped: the day figures, the checks, the early warning and a trip (its notices
// sent before any cancel); then, on every cycle, the pending cancels.
Task<KillSwitchOutcome> kill_switch_step(CapsState& caps, SafetyState& safety,
                                         const OwnOrdersState& orders, int64_t& own_orders_read_at,
                                         const NiceHashBooks& books, ReasonSlot& hold_slot,
                                         ReasonSlot& kill_slot, Notifier& notifier,
                                         const NhCall& nh, const TradingLimits& limits,
                                         KillSwitchInputs in);

// ---- Chase freeze and price band ----

struct ChaseFreeze {
  size_t raises_last_hour = 0;
  double raise_sum = 0;
  bool raises_frozen = false;
  std::optional<Notice> notice;
};
ChaseFreeze chase_freeze_step(SafetyState& safety, int64_t now);
// min(max(0.5 x sqrt(var), 0.0001), 0.001).
double price_band(double price_var);

// ---- Wallet ----

struct WalletFigures {
  int64_t available_sats = 0;
  double pending_btc = 0;  // deposits still confirming
};
// The account2/BTC answer, or the wallet error text.
std::expected<WalletFigures, std::string> parse_wallet_answer(
    const std::expected<NhAnswer, std::string>& answer);
// What a reading changes (reserve, books' wallet tracking, spendable, idle funds); an error
// only sets the wallet error. Gives the notices in order.
std::vector<Notice> apply_wallet_reading(CapsState& caps, BrainState& brain, NiceHashBooks& books,
                                         const std::expected<WalletFigures, std::string>& reading,
                                         int64_t now);
// The signed read when the credentials are set and 60 s have passed since wallet_read_at
// (which becomes now, also after a failure).
Task<void> wallet_step(CapsState& caps, int64_t& wallet_read_at, BrainState& brain,
                       NiceHashBooks& books, Notifier& notifier, const NhCall& nh, int64_t now);

// Takes the books' deposit to announce; a deposit of 0.0005 BTC or more (with the spendable
// balance known) is split between orders and the hardware reserve and announced.
std::optional<Notice> deposit_report(CapsState& caps, BrainState& brain, NiceHashBooks& books,
                                     double funding_split_pct, int64_t now);

// ---- Day change and profit window ----

// A new UTC day resets the refills-today count.
void refill_day_change(CapsState& caps, int64_t now);

struct ProfitWindowInputs {
  bool guard_reason = false;  // the profit guard holds a reason
  std::optional<double> bid;
  std::optional<double> network_revenue;  // per EH/s and day before the pool fee
  double pool_fee = 0.03;
  double credit_factor = 1.0;
  double delivery_share = 1.0;
};
// Opens or closes the window; the notice of the change.
std::optional<Notice> profit_window_step(CapsState& caps, const ProfitWindowInputs& in,
                                         int64_t now);

}  // namespace zorv
