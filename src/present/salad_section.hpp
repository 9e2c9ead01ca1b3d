// The SaladCloud block's figures, built from the Salad agent's published record: AUTO with the
// learning mode, the limits in force, today's books against the cap, the best class, every class
// of the price list and the groups held. Pure; run on the engine loop's task.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "gpu/watch/gpu_venue_state.hpp"
#include "platform/json.hpp"
#include "present/rental_section.hpp"

namespace zorv {

// The part of the shared rental block taken from the record, with the best class (its index in
// the price list) worked out beside it; the "never read" values while the agent never read its
// settings.
RentalSection salad_rental_section(const GpuVenueState& gpu, std::optional<size_t> best_class,
                                   int64_t now);
// The offer rows, highest margin first, classes without a margin last, stable.
Json salad_rows_json(const GpuVenueState& gpu, int64_t now);
Json salad_machine_rows(const SaladState& s, int64_t now);

}  // namespace zorv
