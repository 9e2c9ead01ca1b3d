// Placeholder until the MiningRigRentals block is built; delete this file when it is. No rig
// list is read, the agent does not run, and the MRR hot window never holds.
#include "engine/engine.hpp"

namespace zorv {

Task<void> mrr_block(EngineState&, const OtherVenuesStepInputs&, OtherVenuesPass&) { co_return; }

std::optional<HotWindowOpening> mrr_hot_window(const EngineState&, const OtherVenuesStepInputs&,
                                               const OtherVenuesPass&) {
  return std::nullopt;
}

MrrSellInputs mrr_sell_inputs(const EngineState&) { return {}; }

}  // namespace zorv
