// Clore auto-rent: the pass that rents one server at most when every gate allows it (the best
// ranked offer that passes the rules, paid from the Clore bitcoin balance, written into the
// memory and onto disk before it is sent), and the rent rules it shares with the engine's Clore
// window, which asks them of its copy of the state. The pass (clore_autorent, gpu_passes.hpp)
// runs in the GPU-venue task on the state it owns; everything else here is pure.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gpu/clore/clore_agent.hpp"
#include "gpu/clore/clore_readers.hpp"
#include "gpu/clore/clore_venue.hpp"
#include "platform/json.hpp"

namespace zorv {

// Whether a rival's highest bid on the server would eat the margin below the needed one, and
// the offer's margin at 1 % above that bid.
struct RivalWar {
  bool blocked = false;
  double margin = 0;
};
RivalWar rival_war_blocks(const CloreVenue& venue, const CloreOffer& offer, double min_margin,
                          int64_t now);

// The first ranked Clore offer that is profitable, not held, not pending or blocked, and passes
// the per-server check.
std::optional<CloreOffer> first_rentable_clore_offer(const GpuCommon& state, const CloreVenue& clore, int64_t now);
// Why Clore auto-rent cannot rent; none means it may.
std::optional<std::string> clore_rent_block_reason(const GpuCommon& state, const CloreVenue& clore);
// The server was put on the skip list less than 21,600 s ago.
bool clore_server_skipped(const GpuCommon& state, const CloreVenue& clore, int64_t server, int64_t now);

// Why no new rental may start: the coin "AUTO", a pool that is not Kryptex, no template.
std::optional<std::string> clore_rent_block_text(std::string_view coin, bool kryptex_pool,
                                                 bool has_template);

// What the guarded orders and the pending requests cost a day, sats.
double committed_sats_day(const CloreVenue& venue);

// Undoes the memory entries of one request and saves the state file; keep_attempt leaves its
// time in creates (the request still counts for the day and the cool-down).
void forget_rental_request(CloreAgent& agent, int64_t server, int64_t at, int64_t now,
                           bool keep_attempt = false);
// (server, at) of the oldest pending request.
std::optional<std::pair<int64_t, int64_t>> oldest_pending_rental(const CloreMemory& memory);

// Copies what the rent rules read of the agent into the block: the pending requests, the skip
// list, the rival sightings, the rented prices and the own GPUs.
void lend_clore_rent_marks(CloreVenue& venue, const CloreAgent& agent);

// Why no offer was chosen: the first profitable offer clearing min_margin and the first rule
// it fails ("armed · passed on #{} ({:+.0}% net): {}"), or that none clears the rules.
std::string clore_passed_on_text(const GpuCommon& state, const CloreVenue& clore,
                                 const CloreAgent& agent, double committed_sats, int64_t now);

}  // namespace zorv
