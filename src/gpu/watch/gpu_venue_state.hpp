// The GPU-venue watch task's record: the shared part every pass is lent, and each venue's block.
// The engine keeps its own copy of it for the screen and the snapshot.
// Until the GPU-venue task publishes one, the copy holds its "never read" values: no key, no
// marketplace read, no rentals, empty status texts. Plain data; not shared between threads.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shared_cells.hpp"
#include "gpu/clore/clore_venue.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/kryptex_rates.hpp"
#include "gpu/octa/octa_pass.hpp"
#include "gpu/octa/octa_state.hpp"
#include "gpu/pool_measured.hpp"
#include "gpu/salad/salad_pass.hpp"
#include "gpu/salad/salad_state.hpp"
#include "gpu/vast/vast_pass.hpp"
#include "gpu/vast/vast_state.hpp"
#include "gpu/watch/gpu_market.hpp"
#include "platform/json.hpp"
#include "records/farm.hpp"

namespace zorv {

struct GpuVenueState : GpuCommon {
  CloreVenue clore;
  GpuVenue vast;
  // The Vast agent's whole record; the published copy holds no key.
  VastState vast_state;
  GpuVenue octa;
  // The OctaSpace agent's whole record; the published copy holds no key.
  OctaState octa_state;
  GpuVenue salad;
  // The Salad agent's whole record as published: no key.
  SaladState salad_state;
  std::vector<VastOffer> vast_offers;
  int64_t vast_offers_at = 0;        // Unix seconds, 0 when never read
  bool clore_live = false;           // cleared as soon as the switch reads off
  bool clore_live_at_start = false;  // as read at the start of the cycle
  bool guard_only = false;           // Clore off, but the program still holds Clore rentals
  GpuMarketState market;
};

// What the GPU-venue task publishes and the cells it shares with the engine.
using GpuVenueShared = PublishedCell<GpuVenueState>;
using GpuSharedCells = GpuSharedCellsOf<GpuVenueState>;

// The Clore table, one row per card model: what a host of the card earns renting it out on
// Clore and on Vast against mining it, your own models first; at most 22 rows.
std::vector<Json> clore_table_json(const GpuVenueState& state);

// The GPU venues that hold rentals of the program now, in the order the watch task ticks them,
// by the names the operator knows them by.
inline std::vector<std::string> gpu_venues_holding_rentals(const GpuVenueState& state) {
  std::vector<std::string> out;
  if (!state.clore.orders.empty()) out.emplace_back("Clore");
  if (!state.vast.rentals.empty()) out.emplace_back("Vast");
  if (!state.octa.rentals.empty()) out.emplace_back("OctaSpace");
  if (!state.salad.rentals.empty()) out.emplace_back("SaladCloud");
  return out;
}

// The OctaSpace node rules over the record's shared part and its OctaSpace market.
inline bool octa_node_allowed(const GpuVenueState& state, const OctaNodeOffer& offer, int64_t now) {
  return octa_node_allowed(state, state.market.octa, offer, now);
}
inline const OctaNodeOffer* best_octa_node(const std::vector<OctaNodeOffer>& offers,
                                           const GpuVenueState& state, int64_t now) {
  return best_octa_node(offers, state, state.market.octa, now);
}

// Today's Vast result in BTC for the daily loss cap.
inline double vast_loss_cap_day(const GpuVenueState& state, int64_t now) {
  return vast_loss_cap_day(state.vast_state, state.btc_usd, now);
}

// The OctaSpace figures and views over the record's OctaSpace part.
inline double octa_loss_cap_day(const GpuVenueState& state, int64_t now) {
  return octa_loss_cap_day(state.octa_state, state.btc_usd, now);
}
inline void accrue_octa_books(GpuVenueState& state, int64_t now) {
  accrue_octa_books(state, state.octa_state, now);
}
inline void update_octa_auto(GpuVenueState& state, int64_t now) {
  update_octa_auto(state, state.octa_state, state.market.octa, now);
}
inline void mirror_octa_market(GpuVenueState& state) {
  mirror_octa_market(state.octa_state, state.market.octa);
}

// The Salad figure and the published copy over the record's Salad part.
inline double salad_loss_cap_day(const GpuVenueState& state, int64_t now) {
  return salad_loss_cap_day(state.salad_state, state.btc_usd, now);
}
inline void mirror_salad(GpuVenueState& state, const SaladState& salad) {
  mirror_salad(state.salad, state.salad_state, salad);
}

}  // namespace zorv
