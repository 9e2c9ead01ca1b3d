// Placeholder until the Braiins block is built; delete this file when it is. Nothing is read or
// sent, and the Braiins hot window never holds.
#include "engine/engine.hpp"

namespace zorv {

Task<void> braiins_block(EngineState&, const OtherVenuesStepInputs&, OtherVenuesPass&) {
  co_return;
}

std::optional<HotWindowOpening> braiins_hot_window(const EngineState&, const OtherVenuesStepInputs&,
                                                   const OtherVenuesPass&) {
  return std::nullopt;
}

}  // namespace zorv
