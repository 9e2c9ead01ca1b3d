// The watch task's Vast market steps on the Vast agent's state: the host prices, the market
// sweep with the Clore settings' verdict copy, and the model keys whose card rates the sweep's
// verdicts read.
#include "core/clock.hpp"
#include "gpu/card_names.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/watch/gpu_passes.hpp"
#include "gpu/watch/market_inputs.hpp"

namespace zorv {

namespace {

void ensure_vast_loaded(GpuWatch& w) {
  if (!w.state.vast_state.loaded) load_vast_state(w);
}

}  // namespace

Task<void> vast_host_prices(GpuWatch& w, int64_t now) {
  ensure_vast_loaded(w);
  const HttpClient& client = *w.http;
  const MarketPacing pacing;
  co_await vast_host_price_step(w.state, w.state.vast_state, client, now, pacing);
}

Task<void> vast_market_sweep(GpuWatch& w, int64_t now) {
  ensure_vast_loaded(w);
  const HttpClient& client = *w.http;
  VerdictSettings settings{.coin = w.clore.coin,
                           .min_margin = w.clore.min_margin,
                           .min_reliability = w.clore.min_reliability,
                           .hold_hours = w.clore.hold_hours,
                           .max_gpus = w.clore.max_gpus};
  SweepInputs in = sweep_inputs(w.state, std::move(settings), now);
  co_await vast_market_sweep(w.state, w.state.vast_state, client, now, std::move(in));
}

std::vector<std::string> vast_market_model_keys(const GpuWatch& w) {
  std::vector<std::string> names(known_gpu_models().begin(), known_gpu_models().end());
  for (const VastInstance& i : w.state.vast_state.instances) names.push_back(i.gpu_name);
  return model_keys_of(names);
}

}  // namespace zorv
