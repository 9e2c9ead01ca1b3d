// The automation log's tick and weekly summary, fed from the six markets' AUTO states.
#include "core/clock.hpp"
#include "engine/engine.hpp"

namespace zorv {

namespace {

// The venues do not publish AUTO states yet, so each reads as waiting.
std::vector<AutoFlags> market_auto_flags() {
  std::vector<AutoFlags> out;
  for (std::string_view name : {"braiins", "mrr", "clore", "vast", "octa", "salad"})
    out.push_back(AutoFlags{std::string(name), false, false});
  return out;
}

}  // namespace

void autolog_tick_step(EngineState& state, int64_t now) {
  autolog_tick(state.autolog, now, market_auto_flags());
}

std::optional<std::string> autolog_weekly_step(EngineState& state, int64_t now) {
  return autolog_weekly_summary(state.autolog, now_local(), now, {});
}

}  // namespace zorv
