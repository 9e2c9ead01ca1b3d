// The quant model as one JSON object for the status snapshot's quant block and the quant
// report's dump. Reads the model only.
#pragma once
#include "platform/json.hpp"
#include "strategy/quant.hpp"

namespace zorv {

// {"bocpd", "forecast", "kalman", "ou", "samples"}; a part with nothing to show is null, and so
// is every number that is not finite.
Json quant_desk_json(const QuantModel& model);

}  // namespace zorv
