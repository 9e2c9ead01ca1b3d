// The Clore order guard's pieces: one pass's values and one order's figures, the bidding war
// and the lowering, the loss stop and the release, the rows, and the end of the pass; the pass
// itself is clore_order_guard (gpu_passes.hpp). Every write waits the write pause and is one
// audited Clore call; no price changes under a hold, outside live mode or in guard-only mode.
// Runs inside the GPU-venue task on the state it owns; no locking.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/clore/clore_client.hpp"
#include "gpu/clore/clore_market.hpp"
#include "gpu/clore/clore_pass.hpp"
#include "platform/json.hpp"

namespace zorv {

// The values of one pass over the account's orders.
struct GuardPass {
  CloreLinks& w;
  int64_t now = 0;
  CloreCall call;
  std::map<int64_t, double> pass_prices;   // order -> committed bid, BTC a day
  double pending_sats = 0;                 // what the waiting rental requests would cost a day
  std::map<int64_t, CloreOrder> previous;  // the last pass's rows
  std::vector<CloreOrder> rows;            // this pass's rows
};

// One guarded order's figures in this pass.
struct GuardedOrder {
  const CloreOrderRow& row;
  SpotBookBtc book;
  double price = 0;      // what it bids now
  double row_price = 0;  // what its row shows: the new bid after an accepted change
  std::optional<double> ceiling;
  std::optional<double> margin;
  OrderGuardMemory mem;
  bool outbid = false;
  std::string status;  // the text shown
  std::string word;    // "mining", "outbid", "paused", "rebid", "losing" or "stopped"
};

// Bid a day of every order the pass has seen but this one, in sats, with the waiting requests.
double others_spend_sats(const GuardPass& p, int64_t order);

// The bidding war of an outbid order, and the lowering of one winning with room to spare.
Task<void> clore_bidding_war(GuardPass& p, GuardedOrder& o);
Task<void> clore_lower_winning(GuardPass& p, GuardedOrder& o);
// The loss stop or the release, then the order's memory and row.
Task<void> clore_finish_order(GuardPass& p, GuardedOrder& o);
// The row of an order whose stop waits for the orders to stop listing it.
void clore_stopping_row(GuardPass& p, const CloreOrderRow& row);
// The row of an order whose spot book could not be read.
void clore_unread_book_row(GuardPass& p, const CloreOrderRow& row);
// The rows replace the table, the waiting rentals are confirmed or expired, the memory saved.
void clore_end_guard_pass(GuardPass& p);

// The orders-seen line of a row the guard skips, without its time.
Json orders_seen_line(const Json& row);
// Appends the line with its time when the row is new in this run or its values changed.
void log_skipped_order(CloreGuardMemory& guard, const Json& row, int64_t now);

// Clore's lowering limits from a refused price change, when the refusal names them.
std::optional<LoweringLimit> lowering_limit_of(const CloreAnswer& answer, int64_t now);

// Clore's texts in our events and statuses: without control characters, cut short.
std::string clore_outside_text(std::string_view text);

// After the write pause: a price change may be sent (no hold unless despite_hold, as for a cut
// of ZORV's own order; Clore live; not guard-only); otherwise the status says why it was not.
Task<bool> price_change_still_allowed(GuardPass& p, GuardedOrder& o, bool despite_hold);

}  // namespace zorv
