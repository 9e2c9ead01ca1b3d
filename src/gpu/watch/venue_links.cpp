// How the watch task lends its record to each venue's pass: the shared part, the rent rules and
// the client, with the venue's own records and nothing of another venue's. Also the Vast market
// steps (host prices, the sweep with a copy of the rent rules, the model keys whose card
// rates the sweep's verdicts read).
#include "core/clock.hpp"
#include "gpu/card_names.hpp"
#include "gpu/clore/clore_autorent.hpp"
#include "gpu/clore/clore_guard.hpp"
#include "gpu/clore/clore_pass.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/octa/octa_pass.hpp"
#include "gpu/salad/salad_pass.hpp"
#include "gpu/vast/vast_market_inputs.hpp"
#include "gpu/vast/vast_pass.hpp"
#include "gpu/watch/gpu_passes.hpp"

namespace zorv {

namespace {

GpuPassLinks pass_links(GpuWatch& w) {
  return GpuPassLinks{w.state, w.clore, w.http, [&w] { refresh_hold_reason(w); }, w.stops_due};
}

VastLinks vast_links(GpuWatch& w) {
  return VastLinks{pass_links(w), w.state.vast_state, w.state.vast, w.state.market.board};
}

OctaLinks octa_links(GpuWatch& w) {
  return OctaLinks{pass_links(w), w.state.octa_state, w.state.octa, w.state.market.octa};
}

SaladLinks salad_links(GpuWatch& w) {
  return SaladLinks{pass_links(w), w.salad, w.state.salad, w.state.salad_state, w.state.octa_state};
}

CloreLinks clore_links(GpuWatch& w) {
  return CloreLinks{pass_links(w), w.clore, w.state.clore, w.state.clore_live, w.state.guard_only};
}

void ensure_vast_loaded(GpuWatch& w) {
  if (!w.state.vast_state.loaded) load_vast_state(w);
}

}  // namespace

void load_vast_state(GpuWatch& w) {
  VastLinks links = vast_links(w);
  load_vast_state(links);
}

Task<void> clore_market_read(GpuWatch& w, int64_t now) {
  CloreLinks links = clore_links(w);
  co_await clore_market_read(links, now);
}

Task<void> clore_stops(GpuWatch& w, int64_t now) {
  CloreLinks links = clore_links(w);
  co_await clore_stops(links, now);
}

Task<void> clore_order_guard(GpuWatch& w, int64_t now) {
  CloreLinks links = clore_links(w);
  co_await clore_order_guard(links, now);
}

Task<void> clore_no_shares_watchdog(GpuWatch& w, int64_t now) {
  CloreLinks links = clore_links(w);
  co_await clore_no_shares_watchdog(links, now);
}

void clore_off_status(GpuWatch& w) {
  CloreLinks links = clore_links(w);
  clore_off_status(links);
}

Task<void> clore_autorent(GpuWatch& w, int64_t now) {
  CloreLinks links = clore_links(w);
  co_await clore_autorent(links, now);
}

void learn_realisation_factor(GpuVenueState& state, const MiningOrder& order, double hashrate_30m,
                              int64_t now) {
  learn_realisation_factor(state, state.clore, order, hashrate_30m, now);
}

void load_octa_settings(GpuWatch& w) {
  OctaLinks links = octa_links(w);
  load_octa_settings(links);
}

Task<void> octa_pass(GpuWatch& w, int64_t now, bool live) {
  OctaLinks links = octa_links(w);
  co_await octa_pass(links, now, live);
}

void load_salad_settings(GpuWatch& w) {
  SaladLinks links = salad_links(w);
  load_salad_settings(links);
}

Task<void> salad_pass(GpuWatch& w, int64_t now, bool live) {
  SaladLinks links = salad_links(w);
  co_await salad_pass(links, now, live);
}

Task<void> vast_tick(GpuWatch& w, int64_t now, bool live) {
  VastLinks links = vast_links(w);
  co_await vast_tick(links, now, live);
}

Task<void> vast_stops_first(GpuWatch& w, int64_t now) {
  VastLinks links = vast_links(w);
  co_await vast_stops_first(links, now);
}

Task<void> octa_stops_first(GpuWatch& w, int64_t now) {
  OctaLinks links = octa_links(w);
  co_await octa_stops_first(links, now);
}

Task<void> salad_stops_first(GpuWatch& w, int64_t now) {
  SaladLinks links = salad_links(w);
  co_await salad_stops_first(links, now);
}

Task<void> vast_host_prices(GpuWatch& w, int64_t now) {
  ensure_vast_loaded(w);
  const HttpClient& client = *w.http;
  const MarketPacing pacing{.stops_due = w.stops_due};
  co_await vast_host_price_step(w.state.market.host_prices, w.state.vast_state, client, now,
                                pacing);
}

Task<void> vast_market_sweep(GpuWatch& w, int64_t now) {
  ensure_vast_loaded(w);
  const HttpClient& client = *w.http;
  GpuRentSettings settings = w.clore;
  SweepInputs in = sweep_inputs(w.state, std::move(settings), now);
  in.pacing.stops_due = w.stops_due;
  const VastSweepLinks out{w.state.market.board, w.state.vast_offers, w.state.vast_offers_at};
  co_await vast_market_sweep(out, w.state.vast_state, client, now, std::move(in));
}

std::vector<std::string> vast_market_model_keys(const GpuWatch& w) {
  std::vector<std::string> names(known_gpu_models().begin(), known_gpu_models().end());
  for (const VastInstance& i : w.state.vast_state.instances) names.push_back(i.gpu_name);
  return model_keys_of(names);
}

}  // namespace zorv
