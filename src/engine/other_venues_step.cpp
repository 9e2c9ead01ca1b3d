// Lends the other-venues pass the engine state: the block reason and the GPU switches, the
// Braiins and MRR blocks, the sell-side watch and the pool shares, the GPU-venue copy with its
// order notices, and the hot windows. Every failure ends as a status text, a skipped read or a
// notice; the cycle goes on.
#include <fmt/format.h>

#include <cmath>

#include "core/hosts.hpp"
#include "engine/engine.hpp"
#include "gpu/clore/clore_autorent.hpp"
#include "gpu/clore/clore_window.hpp"
#include "intel/radar_lines.hpp"
#include "platform/text.hpp"
#include "records/gate.hpp"
#include "market/venue_events.hpp"

namespace zorv {

namespace {

OtherVenuesPass start_pass(const EngineState& state, const OtherVenuesStepInputs& in) {
  OtherVenuesPass pass;
  pass.block = new_action_block_reason(in.watch_only, in.kill_text);
  if (const auto& numbers = state.reading.net.numbers) {
    pass.network = true;
    pass.network_revenue = net_revenue_rate(*numbers, numbers->hours_to_retarget <= 24).first;
    pass.current_revenue =
        income_net_of_fee(*numbers, trading_limits().pool_fee, current_credit_factor());
  }
  pass.braiins = state.modes.mode_of("braiins");
  pass.mrr = state.modes.mode_of("mrr");
  pass.killed = in.kill_text.has_value();
  pass.carry = state.venues_carry;
  return pass;
}

void set_switch(VenueSwitch& venue_switch, MarketMode mode) {
  venue_switch.enabled.store(mode != MarketMode::Off);
  venue_switch.live.store(mode == MarketMode::Live);
}

// Step 1: the switches the GPU task reads and the block reason other tasks read.
void gate_and_switches(EngineState& state, const OtherVenuesPass& pass) {
  GpuVenueSwitches& s = *state.gpu_cells.switches;
  set_switch(s.clore, state.modes.mode_of("clore"));
  set_switch(s.vast, state.modes.mode_of("vast"));
  set_switch(s.octa, state.modes.mode_of("octa"));
  set_switch(s.salad, state.modes.mode_of("salad"));
  if (pass.block)
    state.gpu_cells.book_hold->set(*pass.block);
  else
    state.gpu_cells.book_hold->clear();
  state.venue_block = pass.block;
}

// Step 4: the sell-side watch, at its own 60 s.
void sell_watch_update(EngineState& state, const OtherVenuesStepInputs& in,
                       const OtherVenuesPass& pass) {
  const MrrSellInputs mrr = mrr_sell_inputs(state);
  const auto [median, count] = median_of_values(mrr.rented_prices);
  const double rigs = static_cast<double>(mrr.ranked + mrr.rented_prices.size());
  const SellFigures figures{.pool_known = pass.network,
                            .pool = pass.current_revenue,
                            .nh_known = in.nh_clearing.has_value(),
                            .nh_clearing = in.nh_clearing.value_or(0.0),
                            .mrr_median = median,
                            .mrr_count = count,
                            .util_known = rigs > 0,
                            .util = rigs > 0 ? mrr.rented_prices.size() / rigs : 0.0};
  update_sell_watch(state.sell, in.now, figures, trading_limits().pool_fee);
}

// Step 5: the block explorer's pool shares, at most every six hours; failures are silent.
Task<void> pool_shares_read(EngineState& state, int64_t now) {
  if (!pool_shares_due(state.sell, now)) co_return;
  HttpRequest request{.url = rewrite_outbound_url(
                          fmt::format("https://{}/api/v1/mining/pools/1m", kBlockExplorerHost)),
                      .timeout = std::chrono::seconds(15)};
  const HttpClient& client = *state.http;
  auto answer = co_await client.send(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return;
  take_pool_shares(state.sell, now, utf8_lossy_taken(std::move(answer->body)));
}

// Step 6: a full copy of the GPU task's state when its stamp moved, only if the lock is free.
void take_gpu_copy(EngineState& state, OtherVenuesPass& pass) {
  if (auto copy = state.gpu_cells.venue_state->try_get(pass.carry.gpu_copy_stamp)) {
    state.gpu = std::move(copy->value);
    pass.carry.gpu_copy_stamp = copy->stamp;
  }
}

// Step 7: the GPU venues' new order events, Clore, Vast, OctaSpace, Salad.
std::vector<Notice> gpu_order_notices(EngineState& state, OtherVenuesPass& pass, int64_t now) {
  std::vector<Notice> out;
  const auto add = [&](const std::vector<VenueEventEntry>& list, uint64_t& mark,
                       std::string_view kind) {
    for (Notice& n : venue_event_notices(list, mark, kind, now)) out.push_back(std::move(n));
  };
  add(state.gpu.clore.events, pass.carry.clore_watermark, "clore-order-");
  add(state.gpu.vast.events, pass.carry.vast_watermark, "vast-order-");
  add(state.gpu.octa.events, state.octa_watermark, "octa-order-");
  add(state.gpu.salad.events, state.salad_watermark, "salad-order-");
  return out;
}

// The Clore window's condition: a rentable offer of a marketplace read at most 600 s old.
std::optional<HotWindowOpening> clore_hot_window(const EngineState& state,
                                                 const OtherVenuesPass& pass, int64_t now) {
  const GpuVenueState& gpu = state.gpu;
  if (gpu.clore.read_at <= 0 || now - gpu.clore.read_at > 600) return std::nullopt;
  const std::optional<CloreOffer> best = first_rentable_clore_offer(gpu, gpu.clore, now);
  if (!best) return std::nullopt;
  const bool can_rent = state.gpu_cells.switches->clore.live.load() && gpu.clore.autorent &&
                        !clore_rent_block_reason(gpu, gpu.clore).has_value() && !pass.block.has_value();
  return clore_window_opening(gpu, gpu.clore, *best, can_rent,
                              clore_server_skipped(gpu, gpu.clore, best->server, now));
}

// Step 9: the four hot windows; a venue whose gate is shut is left as it stands.
std::vector<Notice> hot_window_notices(EngineState& state, const OtherVenuesStepInputs& in,
                                       const OtherVenuesPass& pass) {
  std::vector<Notice> out;
  const auto advance = [&](size_t venue, std::optional<HotWindowOpening> opening) {
    if (auto notice = advance_hot_window(state.hot[venue], kHotWindowVenues[venue],
                                         std::move(opening), in.now))
      out.push_back(std::move(*notice));
  };
  const NiceHashWindowInputs nh{.clearing = in.nh_clearing,
                                .profitable_max = in.nh_profitable_max,
                                .watch_only = in.nh_watch_only,
                                .own_order_running = in.own_order_running,
                                .own_order_price = in.own_order_price};
  advance(0, nicehash_hot_window(nh));
  if (pass.braiins != MarketMode::Off) advance(1, braiins_hot_window(state, in, pass));
  if (pass.mrr != MarketMode::Off) advance(2, mrr_hot_window(state, in, pass));
  if (state.modes.mode_of("clore") != MarketMode::Off)
    advance(3, clore_hot_window(state, pass, in.now));
  return out;
}

// Step 8: the price watch's copy (only when the task is not holding its lock) judged against
// the GPU-venue copy's card values, the card names whose pool rates the GPU task keeps, and
// one notice per new profit-radar alert.
std::vector<Notice> radar_step(EngineState& state, int64_t now) {
  refresh_shared_copy(state.price_watch_copy);
  const std::string_view set_coin = trim_ws(state.gpu.rent.coin);
  const std::string coin = set_coin.empty() ? std::string("AUTO") : std::string(set_coin);
  const CardValueInputs inputs{state.gpu.card_rates, state.gpu.delivery, coin, now};
  const CardValueLookup values = [&inputs](std::string_view card) {
    return card_coin_values(inputs, card);
  };
  const std::optional<BtcPrice> btc = latest_btc_usd(state);
  state.price_watch = watch_views(state.price_watch_copy, now, values, coin,
                                  btc ? std::optional<double>(btc->usd) : std::nullopt);
  state.gpu_cells.rented_models->set(watched_card_names(state.price_watch_copy, now));
  std::vector<Notice> notices;
  for (RadarAlertLine& line :
       radar_alert_lines(state.price_watch_copy.radar.alert_memory, state.price_watch.sources, now))
    notices.push_back(Notice{.kind = std::move(line.id),
                             .text = std::move(line.text),
                             .at = now,
                             .level = NoticeLevel::Info});
  return notices;
}

}  // namespace

Task<void> send_venue_notices(EngineState& state, std::vector<Notice> notices) {
  for (Notice& n : notices) {
    Notice notice = std::move(n);
    co_await notify_event(state.notifier, *state.http, std::move(notice));
  }
}

Task<void> other_venues_step(EngineState& state, const OtherVenuesStepInputs& in) {
  OtherVenuesPass pass = start_pass(state, in);
  gate_and_switches(state, pass);
  co_await braiins_block(state, in, pass);
  co_await mrr_block(state, in, pass);
  sell_watch_update(state, in, pass);
  co_await pool_shares_read(state, in.now);
  take_gpu_copy(state, pass);
  std::vector<Notice> orders = gpu_order_notices(state, pass, in.now);
  co_await send_venue_notices(state, std::move(orders));
  std::vector<Notice> radar = radar_step(state, in.now);
  co_await send_venue_notices(state, std::move(radar));
  std::vector<Notice> windows = hot_window_notices(state, in, pass);
  co_await send_venue_notices(state, std::move(windows));
  state.venues_carry = pass.carry;
}

std::optional<BtcPrice> latest_btc_usd(const EngineState& state) {
  if (state.gpu.btc_at <= 0 || !(state.gpu.btc_usd > 0)) return std::nullopt;
  return BtcPrice{state.gpu.btc_usd, state.gpu.btc_at};
}

}  // namespace zorv
