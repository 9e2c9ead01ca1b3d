// What the watch task lends the Clore passes: the shared links, the agent with its key and
// memory, the published Clore block, and the record's two Clore switches (live, read at the
// start of the cycle and cleared as soon as it reads off; guard-only, Clore off while the
// program still holds Clore rentals). Owned by the watch task; lent for one pass.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"

#include "gpu/clore/clore_agent.hpp"
#include "gpu/clore/clore_venue.hpp"
#include "gpu/gpu_common.hpp"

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
void learn_realisation_factor(GpuCommon& state, CloreVenue& clore, const MiningOrder& order, double hashrate_30m,
                              int64_t now);


// The passes, in the order the watch task runs them: the marketplace and the account's orders;
// the kill-switch and FP8 fork stops, then the order guard; the no-shares watchdog (and, Clore
// being off, its status line); the status line while Clore is off but still guarded; auto-rent.
Task<void> clore_market_read(CloreLinks& w, int64_t now);
Task<void> clore_stops(CloreLinks& w, int64_t now);
Task<void> clore_order_guard(CloreLinks& w, int64_t now);
Task<void> clore_no_shares_watchdog(CloreLinks& w, int64_t now);
void clore_off_status(CloreLinks& w);
Task<void> clore_autorent(CloreLinks& w, int64_t now);

}  // namespace zorv
