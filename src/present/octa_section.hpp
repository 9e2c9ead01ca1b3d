// The OctaSpace block's rows: the best node, the offers by margin, the held sessions, the day
// figures and the limits, from the published OctaSpace record. Read-only; no lock.
#pragma once
#include <cstdint>
#include <vector>

#include "gpu/watch/gpu_venue_state.hpp"
#include "platform/json.hpp"
#include "present/rental_section.hpp"

namespace zorv {

RentalSection octa_rental_section(const GpuVenueState& state, int64_t now);
// At most 8 offers with a known margin, highest first (stable).
Json octa_offer_rows_json(const std::vector<OctaNodeOffer>& offers, const GpuVenueState& state,
                          int64_t now);
Json octa_machine_rows_json(const std::vector<OctaSession>& sessions, int64_t now);

}  // namespace zorv
