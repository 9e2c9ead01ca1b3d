// The pool's view of the held Vast rentals turned into measured hashrates: each running rental
// whose worker the pool lists exactly once adds its figures to the measured list, in the fork
// era they were taken in. Runs in the GPU-venue watch task on the state it owns; no lock.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "gpu/gpu_common.hpp"
#include "gpu/vast/vast_state.hpp"
#include "platform/json.hpp"

namespace zorv {

// Before the fork without a fork height; after it once confirmed; otherwise as a fresh pool
// height says, and none while the height is stale.
std::optional<MeasureEra> measure_era(const GpuCommon& state, int64_t now);

// Samples the held rentals from the pool's worker-list answer (only with the coin PRL, never in
// an era's first 2700 s) and saves the measured-hashrate file.
void vast_measure_step(GpuCommon& state, const std::vector<VastInstance>& held,
                       const Json& answer, int64_t now);

}  // namespace zorv
