// What the watch task lends the Clore passes: the shared links, the agent with its key and
// memory, the published Clore block, and the record's two Clore switches (live, read at the
// start of the cycle and cleared as soon as it reads off; guard-only, Clore off while the
// program still holds Clore rentals). Owned by the watch task; lent for one pass.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/clore/clore_agent.hpp"
#include "gpu/clore/clore_records.hpp"
#include "gpu/clore/clore_venue.hpp"
#include "gpu/gpu_common.hpp"
#include "platform/runtime.hpp"

namespace zorv {

inline constexpr std::string_view kCloreWatchPaused =
    "paused: Clore is in WATCH mode, so ZORV only watches (to let it rent: zorv --market clore "
    "live)";

struct CloreLinks : GpuPassLinks {
  CloreAgent& clore;
  CloreVenue& venue;
  bool& clore_live;
  bool& guard_only;
};

// What the realisation factor learns from: the one mining Clore order.
struct MiningOrder {
  int64_t id = 0;
  std::string card;
  uint32_t gpus = 0;
};
// Moves the card's factor toward the worker's share of its rating (ratios outside 0.05..3.0
// teach nothing) and announces a new or moved factor.
void learn_realisation_factor(GpuCommon& state, CloreVenue& clore, const MiningOrder& order,
                              double hashrate_30m, int64_t now);

// ---- Stops: done only once a read of the orders no longer lists the order ----

struct CloreStop {
  int64_t id = 0;
  std::string_view why;   // the cancel's reason in the audit chain
  std::string done_text;  // the event once the orders no longer list it
  bool alert = true;
};
// The stop is sent after the pause (again, when one waits). One Clore confirms waits among the
// stops sent, its order's row saying so, until a read of the orders no longer lists the order.
Task<CloreCancel> clore_send_stop(CloreLinks& w, CloreStop stop, int64_t now,
                                  std::chrono::nanoseconds pause);
// A stop of the order waits for the orders to stop listing it.
bool clore_stop_waiting(const CloreAgent& agent, int64_t id);
// No stop of the order waits, or its last send is at least a minute old.
bool clore_stop_due(const CloreAgent& agent, int64_t id, int64_t now);
// A fresh read of the orders: each stop whose order it no longer lists is said, once, and done.
void clore_settle_stops(CloreLinks& w, const std::vector<CloreOrderRow>& rows, int64_t now);
// After stops went out at now: one more read after the pause settles the ones it no longer lists.
Task<void> clore_check_stops(CloreLinks& w, int64_t now, std::chrono::nanoseconds pause);
// The stops whose minute has passed: sent again while a fresh read still lists their orders (or
// the orders cannot be read).
Task<void> clore_resend_stops(CloreLinks& w, int64_t now);

// The passes, in the order the watch task runs them: the marketplace and the account's orders;
// the stops sent again, the kill-switch and FP8 fork stops, then the order guard; the no-shares
// watchdog (and, Clore being off, its status line); the status line while Clore is off but still
// guarded; auto-rent.
Task<void> clore_market_read(CloreLinks& w, int64_t now);
Task<void> clore_stops(CloreLinks& w, int64_t now);
Task<void> clore_order_guard(CloreLinks& w, int64_t now);
Task<void> clore_no_shares_watchdog(CloreLinks& w, int64_t now);
void clore_off_status(CloreLinks& w);
Task<void> clore_autorent(CloreLinks& w, int64_t now);

}  // namespace zorv
