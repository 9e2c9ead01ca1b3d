// Placeholder until the automation log is built; delete this file when it is.
#include "engine/engine.hpp"

namespace zorv {

void autolog_tick_step(EngineState&, int64_t) {}

std::optional<std::string> autolog_weekly_step(EngineState&, int64_t) { return std::nullopt; }

}  // namespace zorv
