// The automation log's tick and weekly summary, fed from the six markets' AUTO states.
#include "core/clock.hpp"
#include "engine/engine.hpp"

namespace zorv {

namespace {

// Braiins from its bid manager, MRR from its agent, Clore and Vast from the GPU task's copy;
// the venues that do not publish an AUTO state yet read as waiting.
std::vector<AutoFlags> market_auto_flags(const EngineState& state) {
  std::vector<AutoFlags> out;
  const AutoStatus& braiins = state.braiins_trading.auto_status;
  out.push_back(AutoFlags{"braiins", braiins.armed, braiins.armed && braiins.acting});
  for (std::string_view name : {"mrr", "clore", "vast", "octa", "salad"})
    out.push_back(AutoFlags{std::string(name), false, false});
  const AutoStatus& mrr = state.mrr.auto_status;
  out[1].armed = mrr.armed;
  out[1].acting = mrr.armed && mrr.acting;
  const AutoStatus& clore = state.gpu.clore.auto_status;
  out[2].armed = clore.armed;
  out[2].acting = clore.armed && clore.acting;
  const AutoStatus& vast = state.gpu.vast_state.auto_status;
  out[3].armed = vast.armed;
  out[3].acting = vast.armed && vast.acting;
  const AutoStatus& octa = state.gpu.octa_state.auto_status;
  out[4].armed = octa.armed;
  out[4].acting = octa.armed && octa.acting;
  const AutoStatus& salad = state.gpu.salad_state.auto_status;
  out[5].armed = salad.armed;
  out[5].acting = salad.armed && salad.acting;
  return out;
}

}  // namespace

void autolog_tick_step(EngineState& state, int64_t now) {
  autolog_tick(state.autolog, now, market_auto_flags(state));
}

std::optional<std::string> autolog_weekly_step(EngineState& state, int64_t now) {
  return autolog_weekly_summary(state.autolog, now_local(), now, {});
}

}  // namespace zorv
