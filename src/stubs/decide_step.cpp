// Placeholder until the decide step is built; delete this file when it is. It holds: no target,
// no maximum, no bid, so nothing downstream can trade.
#include "engine.hpp"
#include "gate.hpp"

namespace zorv {

namespace {
constexpr const char* kNotBuilt = "the decide step is not built yet in this version of ZORV";
}

Task<DecideOutcome> decide_step(EngineState& state, const DecideStepInputs& in) {
  DecideOutcome out;
  out.hold_reason = kNotBuilt;
  out.guard_reason = kNotBuilt;
  out.killed = state.safety.kill_reason.has_value() || manual_kill_reason().has_value();
  out.raises_frozen = in.now < state.safety.raise_freeze_until;
  out.regime = market_regime(state.brain.moves);
  co_return out;
}

}  // namespace zorv
