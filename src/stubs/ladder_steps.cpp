// Placeholder until the speed ladder, flywheel, drawdown brake and compounding advice are built;
// delete this file when they are. No ladder limit, no ceiling, no advice.
#include "engine/engine.hpp"

namespace zorv {

Task<LadderOutcome> ladder_steps(EngineState&, const LadderStepInputs&) {
  LadderOutcome out;
  out.flywheel_text = "the speed ladder is not built yet in this version of ZORV";
  co_return out;
}

void ladder_record_closed_day(EngineState&, int64_t, const LedgerRow&) {}

}  // namespace zorv
