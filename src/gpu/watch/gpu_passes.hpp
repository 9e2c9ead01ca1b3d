// The venue passes the watch task awaits in its cycle, each with the task's record by exclusive
// reference. Each leaves its results (and its failures, as its venue's status text) in the
// state and returns nothing. Run on the watch task only.
#pragma once
#include <cstdint>

#include "gpu/clore/clore_pass.hpp"
#include "gpu/watch/gpu_watch.hpp"

namespace zorv {

// The Clore marketplace and the account's orders.
Task<void> clore_market_read(GpuWatch& w, int64_t now);
// The kill-switch and FP8 fork stops, then the order guard.
Task<void> clore_stops(GpuWatch& w, int64_t now);
Task<void> clore_order_guard(GpuWatch& w, int64_t now);
// The no-shares watchdog (and, Clore being off, its status line).
Task<void> clore_no_shares_watchdog(GpuWatch& w, int64_t now);
// Clore off but still guarded: the status line says what still runs.
void clore_off_status(GpuWatch& w);
Task<void> clore_autorent(GpuWatch& w, int64_t now);
// Vast's host prices and market sweep, at their own spacings.
Task<void> vast_host_prices(GpuWatch& w, int64_t now);
Task<void> vast_market_sweep(GpuWatch& w, int64_t now);
// The model keys of the Vast market and of the program's Vast rentals.
std::vector<std::string> vast_market_model_keys(const GpuWatch& w);
Task<void> vast_tick(GpuWatch& w, int64_t now, bool live);
// Each venue's stops alone, before any market read (the list when due, then the stops).
Task<void> vast_stops_first(GpuWatch& w, int64_t now);
Task<void> octa_stops_first(GpuWatch& w, int64_t now);
Task<void> salad_stops_first(GpuWatch& w, int64_t now);
Task<void> octa_pass(GpuWatch& w, int64_t now, bool live);
Task<void> salad_pass(GpuWatch& w, int64_t now, bool live);
// Each reads its venue's settings and state file and marks the block loaded.
void load_vast_state(GpuWatch& w);
void load_octa_settings(GpuWatch& w);
void load_salad_settings(GpuWatch& w);
// SALAD_API_KEY, SALAD_ORGANIZATION and SALAD_PROJECT are all set.
bool salad_settings_set(const GpuWatch& w);

// Moves the Clore card's factor toward the worker's share of its rating (ratios outside 0.05..3.0
// teach nothing) and announces a new or moved factor.
void learn_realisation_factor(GpuVenueState& state, const MiningOrder& order, double hashrate_30m,
                              int64_t now);

}  // namespace zorv
