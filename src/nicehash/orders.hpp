// The NiceHash order step's new-order section: the gates and pacing of a new standard order,
// its size from the wallet, the margin check, the intent record, the pool and the create call,
// and what a created order changes (placed ids, today's creations, the books, the current bid).
//
// Runs inside the engine cycle on the main loop's task. The section takes every input
// explicitly and hands the status text and the notices back for the cycle to show and send;
// the state it changes is lent by reference for the length of one awaited pass.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "market/market_memory.hpp"
#include "market/park.hpp"
#include "nicehash/decide.hpp"
#include "nicehash/nh_books.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/orders_manage.hpp"
#include "nicehash/own_orders.hpp"
#include "nicehash/reading.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "records/audit.hpp"
#include "records/notify.hpp"
#include "records/safety.hpp"

namespace zorv {

inline constexpr int64_t kCreateGapSecs = 600;
inline constexpr int64_t kCreateRetrySecs = 60;
inline constexpr int64_t kFundsNoticeGapSecs = 86400;
inline constexpr int64_t kWalletReserveSats = 1000;     // kept back when judging the wallet
inline constexpr int64_t kBudgetHeadroomSats = 102000;  // kept back when sizing from the wallet
inline constexpr double kDefaultLadderPhs = 2.5;
inline constexpr double kOrderHeadroom = 0.03;
inline constexpr double kMaxOrderLifeDays = 10.0;

// Only an answer NiceHash gave with a 4xx status refuses a create for certain; anything else
// (no answer, a server error, an unreadable 2xx) may have left an order behind.
bool create_was_refused(std::string_view error_text);

// The (n+1)-th smallest free worker number over the program's orders and then the account's
// others, n being the orders whose user name carries no number.
uint64_t next_worker_number(const std::vector<NhOwnOrder>& own,
                            const std::vector<NhOwnOrder>& others, const WorkerNaming& naming);
// "{account}.{prefix}{number}".
std::string order_worker_name(const WorkerNaming& naming, uint64_t number);

// The wallet budget in sats for a new order; none when the wallet is unknown or too small.
std::optional<int64_t> new_order_budget_sats(std::optional<int64_t> wallet_sats,
                                             const TradingLimits& limits);
// "waiting for funds to start an order: wallet ... sats, need ... (send ... incl. Kryptex fee)".
std::string waiting_for_funds_text(std::optional<double> wallet_btc, const TradingLimits& limits);

// The market an order goes to: NH_MARKET when set, else the first market of the latest book.
std::optional<std::string> order_market(const CoreSettings& core,
                                        const std::vector<std::string>& book_market_names);

// What the section keeps between cycles (the engine stores it).
struct NewOrderMemory {
  int64_t last_create_attempt_at = 0;  // Unix seconds
  int64_t last_funds_notice_at = 0;    // Unix seconds of the last "funds-create"
  // A create went out and its answer never came: no new create until a later own-orders read
  // has shown whether the order exists.
  bool unanswered_create = false;
  // The fill share of the last sizing. It is a pass over the whole 7-day history, so it is kept
  // while the history (which changes with each 30-second sample), the price and the fill
  // inputs stay the same.
  struct FillShare {
    size_t samples = 0;
    int64_t first_at = 0;
    int64_t last_at = 0;
    double band = 0;
    bool exact_fill = false;
    double price = 0;
    ParkContext ctx;
    std::optional<double> share;  // none while the history covers less than a day
  };
  std::optional<FillShare> fill_share;
};

struct NewOrderInputs {
  int64_t now = 0;
  int64_t book_read_at = 0;  // Unix seconds of this cycle's order-book reading
  const DecideOutcome& decide;
  double delivery_share = 1.0;
  double credit_factor = 1.0;
  const std::optional<NetworkNumbers>& numbers;
  std::optional<double> wallet_btc;            // the spendable balance, none while unknown
  OrderHolds holds;                            // this cycle's audit hold and pool hold texts
  std::optional<AuditHealth> audit;            // audit_health() of this cycle
  std::vector<std::string> book_market_names;  // of the latest order book, in its order
  const MarketHistory& history;
  int64_t shift_time = 0;                     // latest market shift, for the fill share
  std::optional<double> ladder_speed_phs;     // the ladder's level; none: 2.5 PH/s
  std::optional<double> ladder_served_share;  // ladder_served_share at now
  OrderAmountFn order_amount;                 // without it no order is sized
  const NhCall& nh;  // client, settings (live watch-only flag, auto-create, keys), offset, factors
  const TradingLimits& limits;
};

// What the section changes in the engine state, lent for one pass.
struct NewOrderState {
  NewOrderMemory& memory;
  SafetyState& safety;     // today's creations, failed calls, placed ids
  OwnOrdersState& orders;  // own and other orders, their status, current bid, wallet read time
  int64_t& own_orders_read_at;
  NiceHashBooks& books;
};

struct NewOrderPlan {
  std::string market;
  double price = 0;
  double limit_ehs = 0;
  int64_t amount_sats = 0;
  std::optional<double> margin_sats;
};

enum class NewOrderResult {
  kSkipped,          // a gate closed quietly
  kWaitingForFunds,  // no budget
  kNotWorth,         // the margin check refused
  kDryRun,           // watch-only: shown, nothing written or sent
  kIntentFailed,     // the audit record could not be written; nothing sent
  kCreated,
  kFailed,      // the pool step failed or NiceHash refused the create
  kUnanswered,  // the create went out and no answer came back
};

struct NewOrderOutcome {
  NewOrderResult result = NewOrderResult::kSkipped;
  std::optional<std::string> status;  // the NiceHash status line's new text, when written
  std::vector<Notice> notices;        // to hand to notify_event, in order
  std::optional<NewOrderPlan> plan;
  std::optional<std::string> order_id;
};

// The new-order section of one cycle. Sends at most a pool list, a pool creation and one create.
// Build both arguments as named locals before the co_await (g++ 12 and temporaries there).
Task<NewOrderOutcome> new_order_pass(NewOrderInputs in, NewOrderState state);

}  // namespace zorv
