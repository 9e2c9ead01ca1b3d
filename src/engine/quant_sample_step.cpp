// The quant model's part of the 30-second sample block: one sample (the model itself keeps one
// every 600 s at most) and what the change-point record reads back.
#include "engine/engine.hpp"
#include "strategy/quant.hpp"

namespace zorv {

QuantUpdate quant_sample_step(EngineState& state, int64_t now, double price) {
  QuantUpdate out;
  out.updated = update_quant_model(state.quant, now, price);
  if (out.updated && state.quant.changepoints) {
    out.run_lengths = state.quant.changepoints->run_probs;
    out.likeliest_level = likeliest_run_level(*state.quant.changepoints);
  }
  return out;
}

}  // namespace zorv
