// What the Clore order guard keeps between its passes: when it last read the account's orders,
// the last bitcoin rate a spot book gave, each order's losing, paused and price-change times,
// the raises waiting for the rival's answer, the outbid passes of the last hour, the lowering
// limits Clore named in its refusals, and what it last wrote to the orders-seen log. Memory
// only: a restart empties it. Belongs to the GPU-venue task alone; no locking.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/clore/hive_template.hpp"

namespace zorv {

inline constexpr std::string_view kCloreOrdersSeenFile = "zorv_clore_orders_seen.jsonl";

struct OrderGuardMemory {
  std::optional<int64_t> losing_since;
  int64_t last_change_at = 0;  // the last accepted price change, 0 when none
  int64_t last_note_at = 0;    // the last hold or refusal note, 0 when none
};

// A raise chosen by the headroom learner, waiting for the rival's answer.
struct PendingRaise {
  int64_t server = 0;
  size_t arm = 0;
  double bid_usd = 0;  // the new bid at the dollar rate of the time
  int64_t at = 0;
};

// Clore's own limits on lowering an order's bid, as its last refusal named them.
struct LoweringLimit {
  std::optional<double> max_step;  // BTC a day
  int64_t lower_after = 0;         // Unix seconds
};

struct CloreGuardMemory {
  int64_t orders_read = 0;  // the last read of the account's orders; 0 asks for a read
  uint32_t unguarded_running = 0;
  bool guard_active = false;  // a complete pass with Clore switched on has run
  double btc_usd_seen = 0;
  int64_t btc_usd_seen_at = 0;
  std::map<int64_t, OrderGuardMemory> orders;
  std::map<int64_t, PendingRaise> raises;
  std::map<int64_t, std::vector<int64_t>> outbid_times;
  std::map<int64_t, int64_t> paused_since;
  std::map<int64_t, int64_t> stop_note_at;
  std::map<int64_t, LoweringLimit> lowering;
  std::map<std::string, std::string> seen_logged;  // skipped row -> its last logged line
  HiveTemplateSlot hive;
  // Clore takes no more than one request a second.
  std::chrono::nanoseconds book_pause = std::chrono::milliseconds(1300);
  std::chrono::nanoseconds write_pause = std::chrono::milliseconds(1100);
};

}  // namespace zorv
