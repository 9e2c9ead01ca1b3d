// The account's active NiceHash orders: the signed myOrders read, the rule that tells the
// program's orders from the operator's (placed ids, or the program's worker names on its pool),
// and what follows from a good read: ended orders, the paid total, dip re-adoption and the
// current bid. Orders that are not the program's are listed for the screen and never touched.
// Runs on the main loop's task only; nothing here locks.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/nh_client.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "records/notify.hpp"
#include "records/safety.hpp"

namespace zorv {

inline constexpr int64_t kOwnOrdersGapSecs = 20;
// An order of the program that good reads stop listing before it ended is kept, unconfirmed;
// once reads spanning this long have all left it out, it is cancelled, and it ends only when
// NiceHash answers that cancel.
inline constexpr int64_t kMissingOrderSecs = 600;
inline constexpr std::string_view kMissingKeysText =
    "NiceHash API keys not set - add NH_API_KEY, NH_API_SECRET, NH_ORG_ID to zorv.env (watching "
    "only)";

struct NhOwnOrder {
  std::string id;
  std::string pool_username;
  std::string pool_stratum_host;
  double price = 0;              // BTC per EH/s per day
  double limit = 0;              // EH/s
  double accepted_speed = 0;     // EH/s
  double available_amount = 0;   // BTC
  double payed_amount = 0;       // BTC
  int64_t end_time = 0;          // Unix seconds, 0 = none
  std::string market;            // "market", empty when not shown
  std::string algorithm;         // "algorithm" (a text, or its "algorithm" member), empty if not
  std::optional<double> amount;  // "amount" in BTC, when it is a usable number
  // Not from the answer: the first and the latest good read that left this order out (Unix
  // seconds), 0 while it is listed. Such an order is kept as last seen and nothing changes it
  // but its cancel.
  int64_t missing_since = 0;
  int64_t missing_seen_at = 0;
  // That cancel's tries while it gets no answer (Unix seconds, 0 = none).
  struct CancelTries {
    int64_t failing_since = 0;
    int64_t last_try = 0;
    int64_t noticed_at = 0;  // the latest failure notice
  } cancel_tries;

  bool unconfirmed() const { return missing_since != 0; }
  // Good reads spanning 10 minutes have left it out.
  bool missing_too_long() const {
    return unconfirmed() && missing_seen_at - missing_since >= kMissingOrderSecs;
  }
};

// The pool account and the worker prefix the program's workers are named with.
struct WorkerNaming {
  std::string account;
  std::string prefix;
};

// ZORV_POOL_USER split at its first "." (no ".": the worker "NiceHashWorker1"), trailing
// digits taken off the worker.
WorkerNaming worker_prefix_of(std::string_view pool_user);
// The same for the configured pool user.
WorkerNaming worker_prefix();

// N when name is exactly "{account}.{prefix}N" (N an unsigned 64-bit decimal, optional "+").
std::optional<uint64_t> worker_number(std::string_view name, const WorkerNaming& naming);
std::optional<uint64_t> worker_number(std::string_view name);
std::vector<uint64_t> worker_numbers_in_use(const std::vector<NhOwnOrder>& orders,
                                            const WorkerNaming& naming);
std::vector<uint64_t> worker_numbers_in_use(const std::vector<NhOwnOrder>& orders);

// A placed id, or the program's worker name on the configured pool host; never an id that is not
// plain (it could not be sent back safely).
bool is_own_order(const NhOwnOrder& order, const std::vector<std::string>& placed_ids,
                  const WorkerNaming& naming, std::string_view pool_host);
bool is_own_order(const NhOwnOrder& order, const std::vector<std::string>& placed_ids);

struct SplitOrders {
  std::vector<NhOwnOrder> own;
  std::vector<NhOwnOrder> others;
};
SplitOrders split_own_orders(const std::vector<NhOwnOrder>& orders,
                             const std::vector<std::string>& placed_ids, const WorkerNaming& naming,
                             std::string_view pool_host);

// Ids of previous own orders missing from the new list, except the dip order, in old order.
// The notice of an ended order: what happens next. While the kill switch is tripped nothing new
// starts; otherwise a new order can start once the wallet holds what one needs.
std::string ended_order_text(std::string_view id, bool killed, int64_t new_order_needs_sats);
std::vector<std::string> ended_own_orders(const std::vector<NhOwnOrder>& previous,
                                          const std::vector<NhOwnOrder>& now,
                                          const std::optional<std::string>& dip_order_id);

// "{short id} ({pool user or 'pool not shown'}, price {:.4}, limit {:.0} TH/s)".
// With full_id the whole order id, for the notice that asks the user to find the order by hand.
std::string describe_other_order(const NhOwnOrder& order, bool full_id = false);

// Counts only the rise of payedAmount above what was already counted for the id.
void record_paid(BrainState& brain, const std::string& id, double payed_amount);

// The myOrders answer text: the active standard orders with a text id, in answer order. An
// order whose price (above 0), limit or available amount (0 or more) is not a finite number
// fails the whole read.
std::expected<std::vector<NhOwnOrder>, std::string> parse_my_orders(std::string_view text);

// A create (standard or dip) that went out without a usable answer: the first good read after
// it looks for the order it may have made among the orders listed without the program's worker.
struct UnansweredCreate {
  int64_t sent_at = 0;  // cycle time of the create
  bool dip = false;
  std::string market;
  double price = 0;
  double limit = 0;  // EH/s
  int64_t amount_sats = 0;
  std::string pool_username;           // the worker the create's pool mines as
  std::vector<std::string> known_ids;  // every order listed before the create was sent
};

// Orders listed without a pool (or with the create's), new since the create, on its market and
// algorithm, with an amount within 1 % of its own: the ones that may be the create's order.
std::vector<const NhOwnOrder*> unanswered_create_matches(const UnansweredCreate& create,
                                                         const std::vector<NhOwnOrder>& listed);

// What the engine keeps of the account's orders between reads.
struct OwnOrdersState {
  std::vector<NhOwnOrder> own;  // the program's orders, as of the last good read
  std::vector<NhOwnOrder>
      others;  // the account's other orders: never changed, counted or cancelled
  std::vector<std::string> announced_other_ids;  // sorted
  std::optional<std::string> status;             // last failure or the missing-keys text
  std::optional<std::string> dip_order_id;
  std::optional<double> current_bid;
  std::optional<std::string> latest_event;
  int64_t wallet_read_at = 0;  // set to 0 to force a wallet read
  bool read_afresh = false;    // this cycle's read was good
  // Orders the program cancelled: ended as soon as a good read leaves them out.
  std::vector<std::string> cancelled_ids;
  // Money sent to NiceHash in the order step of the cycle at money_cycle_at: the wallet figure
  // drops by it and an order that got money gets no more in the same cycle.
  int64_t money_cycle_at = 0;
  int64_t sent_this_cycle_sats = 0;
  std::vector<std::string> funded_this_cycle;
  std::optional<UnansweredCreate> unanswered;
  // Two or more orders could be an unanswered create's: none is taken and no new create goes out
  // while any of them is listed.
  std::vector<std::string> unclear_ids;
};

// Notes a create without a usable answer, with the ids the account listed before it.
void note_unanswered_create(OwnOrdersState& state, UnansweredCreate create);

inline constexpr std::string_view kUnconfirmedOrderText =
    "an order of ZORV's is missing from NiceHash's list without having ended - no new order "
    "until it shows again or, after 10 min, NiceHash has answered its cancel";

// Why a create's answer id cannot be taken as the new order's: not a plain id, or already one of
// the account's orders (the program's or not). None when it can; "?" is left to the caller.
std::optional<std::string> create_answer_id_fault(std::string_view id,
                                                  const OwnOrdersState& orders);

inline constexpr std::string_view kUnclearCreateText =
    "a create got no usable answer and NiceHash lists more than one order that could be it - no "
    "new order while they are listed (see the notice)";

// The latest own-orders read was good (no status text), so the lists are NiceHash's own.
bool own_orders_read_good(const OwnOrdersState& state);
// Some own order is unconfirmed (missing from the latest good reads).
bool has_unconfirmed_order(const OwnOrdersState& state);
// The wallet less what the order step of the cycle at `now` already sent; none while the wallet
// is unknown.
std::optional<double> wallet_left(std::optional<double> wallet_btc, const OwnOrdersState& state,
                                  int64_t now);
// Sats sent in the cycle at `now`.
int64_t sent_this_cycle(const OwnOrdersState& state, int64_t now);
// Counts money sent to an order in the cycle at `now` (id empty when NiceHash named none).
void note_sent_this_cycle(OwnOrdersState& state, int64_t now, std::string_view id, int64_t sats);
bool funded_this_cycle(const OwnOrdersState& state, int64_t now, std::string_view id);

// The first own order that is not the dip order.
const NhOwnOrder* main_order(const OwnOrdersState& state);

// Everything a good read changes, in the read's order; gives the notices to send, in order.
std::vector<Notice> apply_my_orders(OwnOrdersState& state, BrainState& brain, SafetyState& safety,
                                    std::vector<NhOwnOrder> orders, int64_t now,
                                    const WorkerNaming& naming, std::string_view pool_host,
                                    uint64_t max_orders);

// The query of the signed read at the given NiceHash time (ms).
std::string my_orders_query(int64_t nh_ms);

// One own-orders pass of the reading step: without keys only the status text and the read
// time change and nothing is sent; otherwise reads when 20 s have passed since last_read_at
// (set to now after the read) and applies a good answer. A failure changes only the status.
Task<void> own_orders_read(OwnOrdersState& state, int64_t& last_read_at, BrainState& brain,
                           SafetyState& safety, Notifier& notifier, const NhCall& nh, int64_t now);

}  // namespace zorv
