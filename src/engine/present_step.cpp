// Lends the painter a copy of the engine's figures each cycle and keeps what it gives back.
#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/clock.hpp"
#include "engine/engine.hpp"
#include "engine/present_venues.hpp"
#include "gpu/clore/clore_venue.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/vast/vast_pass.hpp"
#include "nicehash/decide.hpp"
#include "present/painter.hpp"

namespace zorv {

namespace {

// The dashboard's address without its key: what a phone on the same network would open.
std::string dashboard_address(const DashboardValues& d) {
  // Cuts at the first `?` or `#`, so a link ending in /view?k=1 is shown as /view. With neither
  // character present the whole link is kept.
  if (!d.link.empty()) return d.link.substr(0, d.link.find_first_of("?#"));
  return fmt::format("http://{}:{}/", d.bind, d.port);
}

// Returns a copy of the first level with the same key, or nothing when there is no price or the
// book doesn't hold that level.
std::optional<BookLevel> level_at(const std::vector<BookLevel>& levels,
                                  std::optional<double> price) {
  if (!price) return std::nullopt;
  // Prices are compared through level_key because two doubles meant as the same level may differ
  // in their last bits.
  const int64_t key = level_key(*price);
  for (const BookLevel& l : levels)
    if (level_key(l.price) == key) return l;
  return std::nullopt;
}

}  // namespace

// Fills a local view, updates the summary and income histories, lends the large histories and
// paints. It is a plain function, not a coroutine, so no other step of the cycle can run while the
// histories are swapped out. The order steps must come first, since the bid, wallet and status
// lines are read as they left them.
void screen_and_snapshot_step(EngineState& state, const PresentStepInputs& in) {
  PresentView v;
  v.now = in.now;
  v.local_now = now_local();
  v.cycle = state.clocks.book_polls;

  const DecideOutcome& d = in.decide;
  v.max_bid = d.capped_max;
  v.model_max = d.profitable_max;
  v.target = state.decide.target;
  // Optional figures are set only when their condition holds, so the painter can leave a line out
  // instead of showing a meaningless value. The simulated bid, for example, exists only in
  // watch-only mode.
  if (d.guard_reason) v.guard_park = d.park_price;
  if (state.market.sample_found) v.clearing = state.market.sample_price;
  if (state.core.watch_only) v.sim_bid = state.last_order_price;
  v.payout_delay_h = d.payout_lag_h;
  v.calibration_measured = d.credit_from_series;
  v.credit_ratio = d.credit_raw;
  v.income_calibration = current_credit_factor();
  v.delivered_share = in.delivery_share;
  v.down_step = state.down_step;
  v.glide_active = d.retarget_capped;
  if (const NhGlobalStats& g = state.reading.global; g.valid)
    v.feed = DashboardFeed{g.speed_eh, g.r, g.o, g.price};

  v.watch_only = state.core.watch_only;
  v.nh_market = state.core.market;
  v.park_setting = state.core.park_price;
  v.debug_raw = state.core.debug_raw;
  v.modes = state.modes;
  v.limits = trading_limits();
  v.loss_cap_btc = d.loss_cap_btc;

  v.book = in.book;
  v.network = state.reading.net.numbers;
  v.network_error = state.reading.net.error.value_or("");
  // The key and its start time come from the lasting decide state, but the level comes from this
  // cycle's outcome, so its figures are current.
  if (state.decide.lock_key) {
    v.lock.present = true;
    v.lock.key = *state.decide.lock_key;
    v.lock.level = d.locked_level;
    v.lock.since = state.decide.target_since;
  }
  if (state.decide.pending_level)
    v.candidate =
        CandidateView{*state.decide.pending_level, state.decide.pending_polls, d.polls_needed};
  v.lowest_supported = level_at(in.book.levels, lowest_supported_price(in.book.levels));
  const OwnOrdersState& orders = state.reading.orders;
  v.own_orders = orders.own;
  v.other_orders = orders.others.size();
  v.orders_error = orders.status;
  v.dip_order_id = orders.dip_order_id;
  v.bid = state.last_order_price;
  // `read` separates an unknown wallet from an empty one, since the balance is 0 in both cases.
  // The balance already excludes what orders_step sent this cycle.
  v.wallet.read = state.caps.available_btc.has_value();
  v.wallet.balance_btc = state.caps.available_btc.value_or(0);
  v.wallet.confirming_btc = state.caps.previous_pending_btc;
  v.wallet.error = state.caps.wallet_error;
  v.reserved_btc = state.brain.reserved_btc;

  v.delivery_observations = state.brain.delivery2.n;
  v.verified_paid_btc = state.brain.verified.paid;
  v.verified_earned_btc = state.brain.verified.earned;
  v.charged_btc = state.nh_cost_btc;

  v.today = state.safety.today;
  v.kill_reason = in.kill_text;
  // state.hot needs at least as many entries as the view. The index is the venue order of
  // hot_window_notices: 0 NiceHash, 1 Braiins, 2 MRR, 3 Clore.
  for (size_t i = 0; i < v.hot.size(); ++i)
    v.hot[i] = HotWindowView{state.hot[i].open, state.hot[i].begin};
  v.other_venue_block = state.venue_block;
  v.braiins_trading = state.braiins_trading;
  // The assignment above copies the whole record, key included, so this reset must stay after it
  // and before the paint.
  v.braiins_trading.api_key.reset();  // the view never holds the key
  v.autos[0] = state.braiins_trading.auto_status;

  v.screen_note = state.algo_note;
  if (!state.env_note.empty()) v.start_hint = state.env_note;
  v.decision_note = state.latest_event;
  v.decision_note_on = !state.latest_event.empty();
  v.last_action = state.market.status_line;
  v.dip_status = state.market.dip_status_line;
  v.dashboard_address = dashboard_address(state.dashboard);
  v.notices.assign(state.notifier.last_notices.begin(), state.notifier.last_notices.end());
  v.email_on = state.notifier.email != nullptr;

  v.books = state.books;
  v.guard_reason = d.guard_reason;
  v.hold_first = in.audit_hold;
  v.hold_second = in.pool_hold;
  v.raises_last_hour = d.raises_last_hour;
  v.raise_sum = d.raise_sum;
  v.raises_frozen = d.raises_frozen;
  v.freeze_until = state.safety.raise_freeze_until;
  v.chase_times.assign(state.safety.raise_freeze_times.begin(),
                       state.safety.raise_freeze_times.end());
  v.polls = state.brain.polls;
  v.vol_recent = state.brain.moves.fast;
  v.vol_long = state.brain.moves.slow;
  v.adaptive_park = state.decide.fill_record;
  // The plan exists only once a park result has been made. Without one the view has no pacing
  // block.
  if (const auto& plan = state.decide.park_result)
    v.pacing = PacingPlan{.budget_btc = plan->params.budget_btc,
                          .horizon_h = plan->params.horizon_h,
                          .planned_spend_btc = plan->choice.planned_spend,
                          .expected_sats = plan->choice.planned_profit,
                          .shadow_price = plan->choice.cost_weight};
  v.learn_hours = covered_hours(state.history);
  v.depth_ewma = state.brain.depth.ewma;
  v.depth_n = state.brain.depth.n;
  v.running_spent_btc = state.brain.ledger.spent;
  v.running_pnl_btc = state.brain.ledger.pnl;
  if (state.reading.pool.reading.valid) v.pool_ehs = state.reading.pool.reading.avg_30m_eh;
  v.error_band = delivery_error_band(state.quant);
  v.ladder = state.brain.ladder;
  v.btc = state.btc;
  v.autolog = state.autolog;
  v.farm = state.gpu.farm;
  v.price_watch = state.price_watch;
  // These pointers lend live state without a copy. They hold because the view is a local of this
  // call and the engine state outlives it.
  v.brain = &state.brain;
  v.quant = &state.quant;
  v.shift = &state.shift;
  v.history = &state.history;
  v.utc_hour = state.clocks.utc_hour;
  v.confirm_interval = state.clocks.interval_avg;
  v.confirm_choppy = d.choppy;
  v.deadband = d.price_band.value_or(0.0);

  v.gpu_sats_per_day = state.core.gpu_sats_per_day;
  v.kryptex_sats = state.core.kryptex_sats;
  v.funding_split = state.core.funding_split;
  v.last_deposit_ts = state.brain.last_deposit_ts;
  v.funding_start = state.funding_start;
  v.last_cut_at = state.manage.last_cut_pass_at;
  // A cut is ready again after 600 seconds: with the last one at 1000, 1599 is still too early and
  // 1600 is ready.
  v.cut_ready = in.now - state.manage.last_cut_pass_at >= 600;
  v.down_step_origin = state.down_step_source;
  // A failed read counts as well as a valid one, so the screen can tell "not read yet" from "read
  // and failed".
  v.pool_read_once = state.reading.pool.error.has_value() || state.reading.pool.reading.valid;
  if (d.depth_ready) {
    v.speed_cap_count = state.brain.depth.n;
    v.speed_cap_ehs = next_order_speed_cap(d.depth_half, v.limits);
  }
  v.funds_needed_sats = in.funding_need_sats.value_or(0);
  // This full copy must come before the lines that use v.gpu. The instance figures are worked out
  // from it, and the fork marks change the copy's offers, not the engine's own list.
  v.gpu = state.gpu;
  v.vast_figures = vast_instance_figures(v.gpu, v.gpu.vast_state.instances, in.now);
  lend_venue_settings(v);
  lend_mrr_record(v, state.mrr, kryptex_account().has_value());
  v.other_days = other_venue_days(state, in.now);
  mark_fork_skipped_offers(v.gpu.clore.offers, v.gpu.rent.coin, fork_ready_only_setting());
  // These two point into the view itself, not into the engine state. They must be set after v.gpu
  // is filled, and a copied view would still point at the first one.
  v.bandit = &v.gpu.clore.bandit;
  v.rivals = &v.gpu.clore.rival_records;
  // The slots have fixed places: 0 is Braiins, 2 Clore, 3 Vast, 4 OctaSpace and 5 Salad.
  v.autos[2] = state.gpu.clore.auto_status;
  v.autos[3] = state.gpu.vast_state.auto_status;
  v.autos[4] = state.gpu.octa_state.auto_status;
  v.autos[5] = state.gpu.salad_state.auto_status;

  v.snapshot_on = state.dashboard.on;
  v.snapshot_cell = state.snapshot;
  // Needs v.feed and v.book, both set above. The history is brought up to date first, so the
  // pointer lent next includes this cycle.
  update_summary_history(state.summary_history, in.now, market_summary(v.feed, v.book));
  v.summary_history = &state.summary_history;
  // Without network numbers the income history gets no sample and the change figure stays unset,
  // so a gap in the readings isn't recorded as a drop in income.
  if (v.network)
    v.income_change_pct =
        update_income_history(state.income_history, in.now, v.network->income_btc_per_eh_day);
  v.today_pnl = &state.today_pnl;

  // The histories are lent for the paint, not copied, and given back even if it throws: a copy a
  // cycle would cost a week of samples on whichever thread runs the cycle.
  struct Lend {
    PresentView& view;
    EngineState& owner;
    // A swap undoes itself, so the same function lends and returns. During the paint the engine's
    // own members hold the view's empty ones, and code that reads them through the engine state
    // would find nothing there.
    void swap_all() {
      view.stability.swap(owner.reading.support);
      std::swap(view.braiins, owner.braiins);
      std::swap(view.sell, owner.sell);
    }
    // `lend` is declared after `v`, so it is destroyed first and the view still exists when the
    // histories go back. Declaring it before the view would break that.
    ~Lend() { swap_all(); }
  } lend{v, state};
  // The destructor swaps whatever happened before it, so this call must follow the guard directly.
  // A return between the two would swap only once and leave the engine with the view's empty
  // histories.
  lend.swap_all();
  // Runs after the swap so that figures drawn from the lent histories find them in the view, and
  // before the paint that shows them.
  fill_view_figures(v);
  state.figures = paint_screen_and_snapshot(v);
}

}  // namespace zorv
