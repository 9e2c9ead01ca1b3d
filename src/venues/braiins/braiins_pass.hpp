// The Braiins bid manager: at most one bid of the account, kept within its budget and daily cap
// and Braiins' market settings, on a 20-second tick. Each tick learns the account's fee, reads
// the market's settings, the balance and the bids, books closed bids, settles a placement whose
// outcome was open, asks the decision what to do and carries out that one action. Every money
// action is audited; a placement is saved with its client id before it is sent and is never
// sent again: an unclear one is found by that id among the account's bids.
// Runs on the engine loop's task; the record is lent to it alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime.hpp"
#include "venues/braiins/braiins_client.hpp"
#include "venues/braiins/braiins_decide.hpp"

namespace zorv {

inline constexpr int64_t kBraiinsTickSecs = 20;
inline constexpr int64_t kBraiinsPendingHaltSecs = 1800;
inline constexpr size_t kBraiinsEventsKept = 50;
// A cancel Braiins took is sent again at most this often while Braiins lists the bid running.
inline constexpr int64_t kBraiinsStopSpacingSecs = 60;

struct BraiinsTickInput {
  std::optional<double> bid_price;             // BTC per EH per day
  std::optional<double> max_profitable_price;  // BTC per EH per day
  int64_t now = 0;                             // Unix seconds
  double price_ceiling = 0;
  bool may_act = false;
  bool kill_tripped = false;
};

// Raises event_seq, appends the event and keeps the last 50.
void push_braiins_event(BraiinsSettings& settings, std::string text, bool urgent);

// One tick; all outcomes stay in the record, its state file, the audit log and the events.
Task<void> braiins_bid_tick(const BraiinsCall& call, BraiinsTickInput in);

// Whether zorv_audit.jsonl holds a Braiins ORDER_CREATE for that bid.
bool audit_has_braiins_create(std::string_view bid_id);

}  // namespace zorv
