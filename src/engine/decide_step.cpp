// The decide step of the engine cycle: target and lock, profitability and the profit guard, then
// the caps, kill switch, chase freeze, wallet, deposits and profit window, then depth learning.
// The sections live in decide and caps; this file only hands them the engine state in order and
// sends their notices, each awaited before the next section runs.
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "engine/engine.hpp"
#include "gpu/clore/clore_agent.hpp"
#include "gpu/octa/octa_pass.hpp"
#include "gpu/salad/salad_pass.hpp"
#include "gpu/vast/vast_pass.hpp"
#include "nicehash/caps.hpp"
#include "nicehash/decide.hpp"
#include "platform/time.hpp"
#include "records/notify.hpp"
#include "strategy/quant.hpp"

namespace zorv {

namespace {

Task<void> send_all(EngineState& state, std::vector<Notice> notices) {
  co_await notify_events(state.notifier, *state.http, std::move(notices));
}

Task<void> send_one(EngineState& state, Notice notice) {
  co_await notify_event(state.notifier, *state.http, std::move(notice));
}

}  // namespace

OtherVenueDays other_venue_days(const EngineState& state, int64_t now) {
  const GpuVenueState& gpu = state.gpu;
  return OtherVenueDays{
      .mrr = mrr_loss_cap_day(state, now),
      .clore = clore_loss_cap_day(gpu.clore, gpu.rent.coin, now, kryptex_account().has_value()),
      .vast = vast_loss_cap_day(gpu, now),
      .octa = octa_loss_cap_day(gpu, now),
      .salad = salad_loss_cap_day(gpu, now)};
}

Task<DecideOutcome> decide_step(EngineState& state, const DecideStepInputs& in) {
  const TradingLimits& limits = trading_limits();
  const TunedParams& tuned = tuned_params();
  const int64_t now = in.now;
  const DecideInputs din{.now = now,
                         .utc_hour = in.utc_hour % 24,
                         .poll_interval_secs = in.interval_avg,
                         .delivery_share = in.delivery_share,
                         .down_step = in.down_step,
                         .book = in.book,
                         .book_read_at = in.book_read_at,
                         .numbers = state.reading.net.numbers,
                         .support = state.reading.support,
                         .own_orders = state.reading.orders.own,
                         .wallet_spendable_btc = state.caps.spendable_btc,
                         .history = state.history,
                         .core = state.core,
                         .limits = limits,
                         .tuned = tuned,
                         .nh_cost = state.nh_cost_btc,
                         .hash_cost = state.hash_cost_btc,
                         .shift_time = last_shift_time.load()};

  // Target and lock, then profitability and the guard.
  DecideOutcome out;
  decide_target(state.decide, state.brain, din, out);
  decide_profit(state.decide, state.brain, din, out);
  if (out.delivery_estimate_due)
    run_delivery_filter(state.quant, state.brain.calib_snaps, out.payout_lag_for_series, now);
  std::vector<Notice> early = std::move(out.notices);
  out.notices.clear();
  co_await send_all(state, std::move(early));

  // Caps and the kill switch; its trip notices go out inside, before any cancel.
  KillSwitchInputs kill_in;
  kill_in.now = now;
  kill_in.now_rfc3339 = rfc3339_utc(UtcTime{now, 0});
  kill_in.start_watch_only = in.start_watch_only;
  kill_in.btc_price = latest_btc_usd(state);
  kill_in.other_days = other_venue_days(state, now);
  kill_in.gpu_rental_venues = gpu_venues_holding_rentals(state.gpu);
  kill_in.mrr_rentals = !state.mrr.agent.rentals.empty();
  const NhCall nh = nh_call(state);
  const KillSwitchOutcome kill = co_await kill_switch_step(
      state.caps, state.safety, state.reading.orders, state.reading.timers.own_orders, state.books,
      *state.gpu_cells.book_hold, *state.gpu_cells.kill_reason, state.notifier, nh, limits,
      std::move(kill_in));
  out.killed = kill.killed;
  out.loss_cap_btc = kill.loss_cap_btc;
  if (kill.status_line) state.market.status_line = *kill.status_line;

  // Chase freeze and the price band.
  ChaseFreeze freeze = chase_freeze_step(state.safety, now);
  out.raises_last_hour = static_cast<uint32_t>(freeze.raises_last_hour);
  out.raise_sum = freeze.raise_sum;
  out.raises_frozen = freeze.raises_frozen;
  if (freeze.notice) {
    Notice notice = std::move(*freeze.notice);
    co_await send_one(state, std::move(notice));
  }
  out.price_band = price_band(state.brain.price.var);

  // Wallet, deposits, the refill day and the profit window.
  co_await wallet_step(state.caps, state.reading.orders.wallet_read_at, state.brain, state.books,
                       state.notifier, nh, now);
  if (auto deposit =
          deposit_report(state.caps, state.brain, state.books, state.core.funding_split, now)) {
    Notice notice = std::move(*deposit);
    co_await send_one(state, std::move(notice));
  }
  refill_day_change(state.caps, now);
  ProfitWindowInputs window_in;
  window_in.guard_reason = out.guard_reason.has_value();
  window_in.bid = out.bid;
  if (state.reading.net.numbers)
    window_in.network_revenue = state.reading.net.numbers->income_btc_per_eh_day;
  window_in.pool_fee = limits.pool_fee;
  window_in.credit_factor = out.credit_factor;
  window_in.delivery_share = in.delivery_share;
  if (auto window = profit_window_step(state.caps, window_in, now)) {
    Notice notice = std::move(*window);
    co_await send_one(state, std::move(notice));
  }

  // Depth learning and the verified result.
  decide_finish(state.brain, din, out);
  co_return out;
}

}  // namespace zorv
