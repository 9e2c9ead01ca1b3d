// The debrief of the four-phase demonstration: what the engine really did, scored from the
// stand-in's request records, the engine's events log and its audit chain against what the
// mission brief promised. A pure function: it prints, locks and reads nothing but its arguments.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "run_records.hpp"
#include "standin.hpp"

namespace zorv::demo {

struct DebriefInput {
  std::vector<std::string> own_order_ids;    // the orders the engine placed on the stand-in
  std::optional<std::string> engine_end;     // why the engine did not run the whole script
  std::span<const StandinRequest> requests;  // every request, in arrival order
  std::string user_order_id;
  std::string user_worker;
  std::string events_text;  // zorv_events.log; empty when unreadable
  std::string audit_text;   // zorv_audit.jsonl; empty when unreadable
  double wallet_btc = 0;    // the wallet at the start of the run
  uint64_t own_orders_running = 0;
  bool user_order_running = false;
  bool audit_verified = false;
};

// The script marks the debrief judges against.
struct DebriefScript {
  uint64_t dip_start = 120;
  uint64_t dip_end = 730;  // first cycle after the dip
  uint64_t turn = 1045;
  uint64_t loss_cap_sats = 100;
  double mining_pays = 0.4696800685777862;  // BTC per EH per day before fees
};

// Six lines, in order: prices, money, the dip, the kill switch, cancels and the user's order,
// the audit chain; a seventh, never held, when the engine did not run the whole script.
std::vector<VerdictLine> run_debrief(const DebriefInput& input, const DebriefScript& script);

}  // namespace zorv::demo
