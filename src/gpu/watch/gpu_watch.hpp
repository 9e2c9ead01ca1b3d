// The GPU-venue watch task: one long-lived task beside the engine that owns the GPU-venue state,
// lends it to each venue's pass in a fixed order, refreshes the pool's card rates and the BTC
// price, credits the pool farm, publishes a copy of its state for the screen and the snapshot,
// and sleeps 5 s of real time. It never advances the simulated clock.
//
// Threading: GpuWatch belongs to the task alone. Shared with the engine, through the handles of
// GpuSharedCells: the hold and kill slots (each locked only to copy its text), the published
// copy (locked to store it), the card-name list (locked to copy it) and the venue switches
// (atomics). No lock is held across a co_await, and never two at once.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/clore/clore_agent.hpp"
#include "gpu/clore/clore_settings.hpp"
#include "gpu/octa/octa_state.hpp"
#include "gpu/salad/salad_state.hpp"
#include "gpu/watch/gpu_venue_state.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"

namespace zorv {

inline constexpr std::string_view kKillSwitchHold = "kill switch tripped";
inline constexpr std::string_view kInternalErrorHold = "internal error";
inline constexpr std::string_view kFarmNeedsKryptex =
    "WHOLE FARM needs your Kryptex account as the pool user (ZORV_POOL_USER)";
inline constexpr std::string_view kFarmWaitsForPrice =
    "waiting for a fresh BTC price to value the farm";
inline constexpr std::string_view kFarmMissingCoin =
    "Kryptex didn't answer for every coin: nothing counted until it does";
inline constexpr int64_t kFarmGapSecs = 300;
inline constexpr int64_t kBtcPriceGapSecs = 600;
inline constexpr int64_t kBtcPriceFreshSecs = 1800;

// The task's whole record: the state it publishes (which holds no secret), the Clore agent with
// its key and memory, the Salad record with its keys, and the handles it shares
// with the engine.
struct GpuWatch {
  GpuVenueState state;
  CloreAgent clore;
  GpuSharedCells cells;
  SharedHttpClient http;
  SaladState salad;
  // Set each cycle: a venue's stop should go out before the next market read.
  std::function<bool()> stops_due;
};

// The Clore block's settings as the screen and snapshot show them: flags, never the key.
void lend_clore_settings(GpuVenueState& state, const CloreSettings& settings);
// The state before the task's first publish: the Clore settings, the farm record and the hold
// "starting up".
GpuVenueState fresh_gpu_venue_state(const CloreSettings& settings);

// hold_reason from the engine's slot ("internal error" when unreadable), kill_reason taken over
// once, clore_live cleared when the switch reads off; then "kill switch tripped", else the
// audit log's hold, for an empty hold.
void refresh_hold_reason(GpuWatch& w);

// GET on the Kryptex pool API.
Task<std::expected<HttpResponse, std::string>> kryptex_get(const GpuWatch& w, std::string path);

// The pool's per-card tables for the model keys not fetched within 1800 s, at most six a call.
Task<void> kryptex_gpu_algos(GpuWatch& w, int64_t now, std::vector<std::string> keys);
// At most one request per 600 s; the price and its time change only on a usable answer.
Task<void> btc_price_usd(GpuWatch& w, int64_t now);
// Reads the farm's worker lists, values them and books the credit into zorv_farm.json.
Task<void> farm_step(GpuWatch& w, int64_t now);

// Stores a copy of the state with the next publish number.
void publish_gpu_state(GpuWatch& w);
// One cycle without its closing sleep.
Task<void> gpu_watch_cycle(GpuWatch& w);
// Cycles forever, 5 s of real time apart.
Task<void> gpu_watch_task(GpuWatch w);
// Spawns the task once as "gpu_watch_task".
void start_gpu_watch(const GpuSharedCells& cells, SharedHttpClient client);

}  // namespace zorv
