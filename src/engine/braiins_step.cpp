// Lends the Braiins block of the other-venues pass the engine state: the public reads and the
// park refresh (Braiins watch or live), the AUTO status with its notice, the bid tick and its
// events. With Braiins off, only a tripped kill switch runs the tick, without a market read, so
// a bid of the program's is still cancelled.
#include <fmt/format.h>

#include <cmath>

#include "engine/engine.hpp"
#include "market/venue_events.hpp"
#include "records/gate.hpp"
#include "venues/braiins/braiins_market.hpp"
#include "venues/braiins/braiins_pass.hpp"

namespace zorv {

namespace {

// The kill switch's own run: a key, and a bid of the program's known (until Braiins lists it
// ended), pending, cancelled but not yet listed ended, or not yet looked for in this run. It does
// not wait for a NiceHash cancel to be due: a Braiins bid left running after the kill switch spends
// all the same.
bool guard_only_run(const BraiinsSettings& s, const OtherVenuesPass& pass) {
  return pass.killed && s.api_key.has_value() &&
         (s.bid.has_value() || !s.live.empty() || s.pending.has_value() ||
          s.cancel_sent.has_value() || s.bids_read_at < 1);
}

std::optional<double> profitable_max(const OtherVenuesPass& pass, double fee) {
  if (!pass.network) return std::nullopt;
  return pass.network_revenue / (1 + trading_limits().min_margin_pct / 100) / (1 + fee);
}

}  // namespace

BraiinsCall braiins_call(EngineState& state) {
  return BraiinsCall{*state.http, state.braiins_trading};
}

Task<void> braiins_block(EngineState& state, const OtherVenuesStepInputs& in,
                         OtherVenuesPass& pass) {
  BraiinsSettings& s = state.braiins_trading;
  BraiinsMarket& m = state.braiins;
  const double min_margin_pct = trading_limits().min_margin_pct;
  if (pass.braiins == MarketMode::Off) {
    if (!guard_only_run(s, pass)) co_return;
  } else {
    const BraiinsReadInputs reads{pass.network, pass.network_revenue, min_margin_pct, in.now};
    const HttpClient& client = *state.http;
    co_await braiins_public_reads(m, client, reads);
    if (in.now - pass.carry.braiins_park_at >= 600) {
      pass.carry.braiins_park_at = in.now;
      if (pass.network) refresh_park_price(m, pass.network_revenue, min_margin_pct, in.park_hour);
    }
  }

  const bool fresh = m.last_ok > 0 && in.now - m.last_ok < 61;
  const bool may_act =
      market_may_act(pass.braiins == MarketMode::Live, in.watch_only, pass.killed, fresh);
  const double fee = std::max(m.fee, 0.0);
  const double revenue = pass.network_revenue;
  const bool has_margin = pass.network && m.clearing && std::isfinite(revenue) && revenue > 0 &&
                          std::isfinite(*m.clearing) && *m.clearing > 0;
  const double margin = has_margin ? revenue / (*m.clearing * (1 + fee) * 1.0005) - 1 : NAN;
  if (auto_offer_reason(s.auto_status, "Braiins", has_margin, margin, m.last_ok,
                        fresh && pass.network, std::max(min_margin_pct / 100, 0.01), 2)) {
    std::vector<Notice> notice{Notice{"braiins-auto", "Braiins " + auto_status_line(s.auto_status),
                                      in.now, NoticeLevel::Info}};
    co_await send_venue_notices(state, std::move(notice));
    // Armed in this pass: the tick acts now rather than after its 20 s.
    if (s.auto_status.armed) s.last_tick = 0;
  }
  // A verdict on fresh data: armed, or no margin (a streak still confirming is none).
  if (fresh && pass.network && (s.auto_status.armed || s.auto_status.streak == 0))
    s.auto_judged = true;

  const BraiinsTickInput tick{
      .bid_price = s.auto_status.armed
                       ? m.clearing
                       : (m.park ? std::optional<double>(m.park->price) : std::nullopt),
      .max_profitable_price = profitable_max(pass, m.fee),
      .now = in.now,
      .price_ceiling = trading_limits().hard_ceiling,
      .may_act = may_act,
      .kill_tripped = pass.killed};
  const BraiinsCall call = braiins_call(state);
  co_await braiins_bid_tick(call, tick);

  s.auto_status.acting = braiins_bid_active(s.bid);
  if (s.fee) {
    m.fee = *s.fee;
    m.history.band = m.fee;
    m.trades.band = m.fee;
  }
  std::vector<Notice> events =
      venue_event_notices(s.events, pass.carry.braiins_watermark, "braiins-", in.now);
  co_await send_venue_notices(state, std::move(events));
}

std::optional<HotWindowOpening> braiins_hot_window(const EngineState& state,
                                                   const OtherVenuesStepInputs& in,
                                                   const OtherVenuesPass& pass) {
  const BraiinsSettings& s = state.braiins_trading;
  const BraiinsWindowInputs window{
      .network = pass.network,
      .revenue = pass.network_revenue,
      .min_margin_pct = trading_limits().min_margin_pct,
      .now = in.now,
      .can_bid = pass.braiins == MarketMode::Live && s.api_key.has_value() && s.budget_sat > 0,
      .own_bid = s.bid};
  return braiins_window_opening(state.braiins, window);
}

}  // namespace zorv
