// Placeholder until the quant model is built; delete this file when it is. It reports no
// update, so no change point is ever raised.
#include "engine/engine.hpp"

namespace zorv {

QuantUpdate quant_sample_step(EngineState&, int64_t, double) { return QuantUpdate{}; }

}  // namespace zorv
