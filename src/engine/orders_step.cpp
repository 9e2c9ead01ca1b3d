// The NiceHash order step of the engine cycle: the cancel of orders missing from NiceHash's list,
// the new standard order, the dip order (open, then cancel), then the running-order sections
// (top-up, refills, price moves, margin and wanted speeds, one speed change). The sections live in
// missing_orders, orders, dip_orders and orders_manage; this file lends them the engine state in
// that order and sends their notices, each section's before the next section runs.
#include <algorithm>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "nicehash/dip_orders.hpp"
#include "nicehash/missing_orders.hpp"
#include "nicehash/orders.hpp"
#include "nicehash/orders_manage.hpp"
#include "nicehash/own_orders.hpp"
#include "records/audit.hpp"
#include "records/notify.hpp"
#include "records/safety.hpp"
#include "strategy/ladder.hpp"
#include "strategy/order_sizing.hpp"
#include "strategy/quant.hpp"

namespace zorv {

namespace {

// The vector is taken by value so that the coroutine owns the notices while it is suspended.
Task<void> send_all(EngineState& state, std::vector<Notice> notices) {
  co_await notify_events(state.notifier, *state.http, std::move(notices));
}

// The figures the margin width reads; none before the model has a sample. The forecast band
// scores changes in units of the model's scale, so its quantile is turned back into a price.
std::optional<QuantFigures> quant_figures(const QuantModel& q) {
  if (q.recent.empty()) return std::nullopt;
  QuantFigures f;
  f.samples = q.samples;
  f.price_mean = q.level;
  // The model keeps its spread as a scale in price units, so the variance is its square: 0.002
  // gives 0.000004.
  f.price_var = q.scale * q.scale;
  // The scale is floored at 0.0003 so that a very quiet market can't shrink the band to nothing.
  // With a quantile of 1.5, a scale of 0.002 gives 0.003, while a scale of 0.0001 is lifted to
  // 0.0003 and gives 0.00045. Without a quantile conformal_q keeps its default.
  if (const std::optional<double> band = conformal_quantile(q.forecast_band))
    f.conformal_q = *band * std::max(q.scale, 0.0003);
  return f;
}

}  // namespace

// Takes the shared figures once, then runs the sections one after another. Each section gets its
// inputs as values and the state it may change as links, so a later section sees the orders, books
// and safety records as the earlier ones left them. Moving a section changes what the next one
// decides on.
Task<OrdersOutcome> orders_step(EngineState& state, const OrdersStepInputs& in) {
  const NhCall nh = nh_call(state);
  const TradingLimits& limits = trading_limits();
  const DecideOutcome& decide = in.decide;
  const int64_t now = in.now;
  // Audit health is read once per step, so every hold below is judged on the same reading.
  const std::optional<AuditHealth> audit = audit_health();
  const OrderHolds holds{in.audit_hold, in.pool_hold};
  // Two strings are built from the same holds. The running-order sections get both, the dip order
  // only `hold`, and the new-order pass gets the raw holds and the audit reading instead.
  const std::optional<std::string> audit_hold = hold_reason_with_audit(holds, audit);
  const std::optional<std::string> hold = order_hold_reason(holds, audit);
  // This is a copy from before any section has spent, and it isn't lowered between sections. What
  // they send is totalled from the shared order state at the end of the step. An empty value means
  // the wallet is unknown, which differs from a balance of 0.
  const std::optional<double> wallet = state.caps.spendable_btc;
  // The new, dip and running-order sections all use this one factor, so they value income alike
  // within a cycle.
  const double credit = current_credit_factor();
  const OrderAmountFn order_amount = order_amount_sats;
  const std::optional<double> served_share = ladder_served_share(state.brain.ladder, now);
  OrdersOutcome result;

  // Orders missing from NiceHash's list too long are cancelled before anything may replace them.
  {
    // The members are handed over by name from the live state, so the section works on the same
    // orders, brain and safety records that the sections below read next.
    MissingCancelLinks missing_links{.orders = state.reading.orders,
                                     .brain = state.brain,
                                     .safety = state.safety,
                                     .own_orders_read_at = state.reading.timers.own_orders,
                                     .status_line = state.market.status_line,
                                     .nh = nh};
    std::vector<Notice> missing = co_await cancel_missing_orders(missing_links, now);
    co_await send_all(state, std::move(missing));
  }

  // 1. New standard order.
  {
    // Here the holds and the audit reading go in separately, not as a finished reason text as they
    // do for the dip order.
    NewOrderInputs order_in{.now = now,
                            .book_read_at = in.book_read_at,
                            .decide = decide,
                            .delivery_share = in.delivery_share,
                            .credit_factor = credit,
                            .numbers = state.reading.net.numbers,
                            .wallet_btc = wallet,
                            .holds = holds,
                            .audit = audit,
                            .book_market_names = in.book.market_names,
                            .history = state.history,
                            .shift_time = last_shift_time.load(),
                            .ladder_speed_phs = state.brain.ladder.phs,
                            .ladder_served_share = served_share,
                            .order_amount = order_amount,
                            .nh = nh,
                            .limits = limits};
    // The inputs are moved into the pass, but this state is passed as a named object that must
    // outlive the await. It therefore stays a local of this block.
    NewOrderState order_state{.memory = state.new_order,
                              .safety = state.safety,
                              .orders = state.reading.orders,
                              .own_orders_read_at = state.reading.timers.own_orders,
                              .books = state.books};
    NewOrderOutcome created = co_await new_order_pass(std::move(order_in), order_state);
    // The status line is replaced only when the pass has something to say. Otherwise the text an
    // earlier section left there stays on the screen.
    if (created.status) state.market.status_line = std::move(*created.status);
    co_await send_all(state, std::move(created.notices));
  }

  // 2. Dip order: open, then cancel.
  {
    // The worker number is worked out after the new-order pass, from both own and other orders.
    // Taken earlier, it would miss an order that pass had just added to the list, and two orders
    // could get the same name.
    const WorkerNaming naming = worker_prefix();
    const uint64_t worker =
        next_worker_number(state.reading.orders.own, state.reading.orders.others, naming);
    DipInputs dip_in;
    dip_in.now = now;
    dip_in.book_read_at = in.book_read_at;
    dip_in.target = decide.effective_price;
    dip_in.capped_max = decide.capped_max;
    dip_in.killed = decide.killed;
    // Both the open and the close time go along with the flag, so the dip sections can judge how
    // long the window has been in its present state.
    dip_in.window_open = state.caps.window_open;
    dip_in.window_opened_at = state.caps.window_opened_at;
    dip_in.window_closed_at = state.caps.window_closed_at;
    dip_in.delivery_share = in.delivery_share;
    dip_in.credit_factor = credit;
    dip_in.numbers = state.reading.net.numbers;
    dip_in.wallet_btc = wallet;
    dip_in.hold = hold;
    dip_in.market = order_market(state.core, in.book.market_names).value_or("");
    dip_in.worker_name = order_worker_name(naming, worker);
    dip_in.history = &state.history;
    // The verdict needs a sample from this market reading. An undecided verdict leaves `reversion`
    // unset, so the dip logic can tell "no answer" from "no": kYes with 20 minutes becomes {true,
    // 20}, and a decided verdict other than kYes carries false with its minutes.
    if (state.market.sample_found && state.market.sample_price) {
      const ReversionVerdict v = reversion_verdict(state.quant, *state.market.sample_price);
      if (v.verdict != Verdict::kUndecided)
        dip_in.reversion = DipNoiseVerdict{v.verdict == Verdict::kYes, v.minutes};
    }
    // Two status texts are linked here, the general line and the dip order's own, and the painter
    // reads both later in the cycle.
    DipLinks dip_links{.safety = state.safety,
                       .brain = state.brain,
                       .books = state.books,
                       .orders = state.reading.orders,
                       .own_orders_read_at = state.reading.timers.own_orders,
                       .wallet_read_at = state.reading.orders.wallet_read_at,
                       .last_dip_cancel_at = state.caps.last_dip_cancel_at,
                       .status_line = state.market.status_line,
                       .dip_status_line = state.market.dip_status_line,
                       .nh = nh,
                       .limits = limits};
    std::vector<Notice> dip_notices =
        co_await dip_order_sections(state.dip, dip_links, std::move(dip_in));
    co_await send_all(state, std::move(dip_notices));
  }

  // 3-7. Top-up, refills, price moves, margin, one speed change and the compound refill.
  {
    ManageInputs manage_in;
    manage_in.now = now;
    manage_in.book_read_at = in.book_read_at;
    manage_in.target = decide.effective_price;
    manage_in.bid = decide.bid;
    manage_in.capped_max = decide.capped_max;
    // A missing band falls back to 0.0001, not to 0, so the price moves still have a width to work
    // with. The screen shows the same missing band as 0.
    manage_in.price_band = decide.price_band.value_or(0.0001);
    // The cap is set only once the depth figures are ready. Left unset it means "no measured cap",
    // which a default number couldn't express.
    if (decide.depth_ready) manage_in.speed_cap = decide.depth_half;
    manage_in.credit_from_series = decide.credit_from_series;
    manage_in.in_profit = decide.in_profit;
    manage_in.killed = decide.killed;
    manage_in.raises_frozen = decide.raises_frozen;
    manage_in.delivery_share = in.delivery_share;
    manage_in.credit_factor = credit;
    manage_in.numbers = state.reading.net.numbers;
    manage_in.wallet_btc = wallet;
    manage_in.window_open = state.caps.window_open;
    manage_in.ladder_limit = in.ladder_limit_ehs;
    manage_in.ladder_amount = order_amount;
    manage_in.ladder_served_share = served_share;
    manage_in.audit_hold = audit_hold;
    manage_in.hold = hold;
    manage_in.history = &state.history;
    // Passes a small set of figures, not the model itself, and stays empty until the model has a
    // sample.
    manage_in.quant = quant_figures(state.quant);
    // The refill count, the down step and its source are linked because they outlast this cycle.
    // The painter shows the down step and its source after this step has run.
    ManageLinks manage_links{.safety = state.safety,
                             .brain = state.brain,
                             .books = state.books,
                             .orders = state.reading.orders,
                             .own_orders_read_at = state.reading.timers.own_orders,
                             .wallet_read_at = state.reading.orders.wallet_read_at,
                             .refills_today = state.caps.refills_today,
                             .down_step = state.down_step,
                             .down_step_source = state.down_step_source,
                             .status_line = state.market.status_line,
                             .nh = nh,
                             .limits = limits};
    ManageResult managed =
        co_await manage_running_orders(state.manage, manage_links, std::move(manage_in));
    // These two fields come from the running-order sections alone, so `result` keeps its defaults
    // until here.
    result.margin_pct = managed.margin_pct;
    result.largest_topup_sats = managed.wallet_topup_needed_sats;
    co_await send_all(state, std::move(managed.notices));
  }

  // The wallet figures drop by what went out, until the next wallet read shows the account.
  if (const int64_t sent = sent_this_cycle(state.reading.orders, now); sent > 0) {
    // Amounts sent are counted in sats and the wallet figures in BTC: 250,000 sats are 0.0025 BTC.
    const double sent_btc = static_cast<double>(sent) / 100'000'000.0;
    // The next cycle takes its wallet from spendable_btc, so without this cut it could spend the
    // same coins again before a new wallet read. An unknown figure stays unknown, and the floor
    // keeps the rest at or above zero: 0.0020 less 0.0025 becomes 0, not -0.0005.
    for (std::optional<double>* figure : {&state.caps.spendable_btc, &state.caps.available_btc}) {
      if (*figure) **figure = std::max(**figure - sent_btc, 0.0);
    }
  }

  // 8. What the rest of the cycle reads back.
  state.last_order_price = state.reading.orders.current_bid;
  // The later of the two times wins, so an older time from the manage record can't move the clock
  // back: 800 against 500 stays 800.
  state.clocks.last_order_change_time =
      std::max(state.clocks.last_order_change_time, state.manage.last_order_change_at);
  co_return result;
}

}  // namespace zorv
