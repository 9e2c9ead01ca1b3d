// The ladder section of the engine cycle: the hour record, the flywheel and drawdown brake, the
// ceiling and step of the main order's speed ladder, and the compounding advice. The rules live
// in strategy/ladder; this file lends them the engine state, then writes their audit records and
// sends their notices before the next part runs.
#include <cmath>
#include <utility>

#include "core/settings.hpp"
#include "engine/engine.hpp"
#include "records/audit.hpp"
#include "records/notify.hpp"
#include "strategy/ladder.hpp"

namespace zorv {

namespace {

// Takes the effects by value, so the coroutine owns the records and notices while it is suspended.
// Each record is appended, with its result ignored, before the notices are awaited, so a slow send
// can't delay the audit trail.
Task<void> apply_effects(EngineState& state, LadderEffects effects) {
  for (LadderAudit& r : effects.records)
    (void)append_audit_record(r.event_type, std::move(r.fields), r.keep_on_failure);
  co_await notify_events(state.notifier, *state.http, std::move(effects.notices));
}

// The orders were read in this run and the last read carried no error.
bool own_orders_good(const EngineState& state) {
  const std::optional<std::string>& status = state.reading.orders.status;
  return state.reading.timers.own_orders > 0 && (!status || status->empty());
}

// The main order's money in sats: the books' remaining amount when they list it.
double main_order_budget_sats(const NiceHashBooks& books, const NhOwnOrder& order) {
  // The books' figure is already in sats, while the order's own amount is in BTC and is scaled:
  // 0.015 BTC gives 1,500,000.
  for (const BooksOrder& e : books.orders)
    if (e.id == order.id) return static_cast<double>(e.available);
  return order.available_amount * 1e8;
}

}  // namespace

// The inputs hold references to the book, the decide outcome and the holds, so the caller must
// keep these alive until the task finishes, across every co_await below.
Task<LadderOutcome> ladder_steps(EngineState& state, const LadderStepInputs& in) {
  LadderState& ladder = state.brain.ladder;
  const TradingLimits& limits = trading_limits();
  const DecideOutcome& decide = in.decide;
  const int64_t now = in.now;
  LadderOutcome out;

  // Hour record.
  std::optional<double> supply;
  if (decide.capped_max)
    supply = supported_supply_below(in.book.levels, *decide.capped_max, limits);
  // False when the capped maximum or the sampled price is missing; otherwise a maximum equal to
  // the sampled price counts as served.
  const bool served = decide.capped_max && state.market.sample_found && state.market.sample_price &&
                      *decide.capped_max >= *state.market.sample_price;
  ladder_record_hour(ladder, now, book_is_fresh(in.book_read_at), served, supply);

  // Flywheel and drawdown brake.
  {
    const std::optional<double> wallet = state.caps.available_btc;
    // Stays empty unless the wallet is known and the own orders were read without error, since a
    // total lacking the money held in orders would be too low. For example, 0.010 in the wallet,
    // 0.002 reserved and 0.003 left in orders make 0.015 BTC, or 1,500,000 sats.
    std::optional<double> candidate;
    if (own_orders_good(state) && wallet) {
      double btc = *wallet + state.brain.reserved_btc;
      for (const NhOwnOrder& o : state.reading.orders.own) btc += o.available_amount;
      candidate = btc * 1e8;
    }
    // Falls back to the verified paid amount while the books show no cost. The net can be
    // negative: 0.010 earned against 0.012 spent gives -200,000 sats.
    const double cost = state.nh_cost_btc > 0 ? state.nh_cost_btc : state.brain.verified.paid;
    const double net = (state.brain.verified.earned - cost) * 1e8;
    LadderEffects effects;
    out.brake_moved = update_flywheel(ladder, now, net, candidate,
                                      read_env_number("ZORV_DRAWDOWN_BRAKE_PCT"), effects);
    co_await apply_effects(state, std::move(effects));
  }

  // Ceiling and step of the main order's speed.
  const NhOwnOrder* main = main_order(state.reading.orders);
  const bool orders_ok = !state.reading.orders.status || state.reading.orders.status->empty();
  // A copy rather than the pointer into the state's order list, because it is used again after the
  // co_await below. It is also the sign, for the compounding advice, that a main order was read
  // without error.
  std::optional<NhOwnOrder> main_copy;
  if (main && orders_ok) {
    main_copy = *main;
    const double max_phs = limits.max_limit_ehs * 1000.0;
    ladder_ceiling(ladder, now,
                   LadderOrder{main_copy->price, main_copy->limit, main_copy->end_time},
                   main_order_budget_sats(state.books, *main_copy),
                   read_env_number("ZORV_NH_SPEED_CEILING"), max_phs);
    out.speed_ceiling_phs = ladder.ceiling;

    const OrderHolds holds{in.audit_hold, in.pool_hold};
    // The first reason found wins: the audit-aware check, then the pool hold, then the price chase
    // freeze.
    std::optional<std::string> raise_hold = hold_reason_with_audit(holds, audit_health());
    if (!raise_hold) raise_hold = in.pool_hold;
    if (!raise_hold && decide.raises_frozen) raise_hold = "the price chase freeze is on";
    out.hold_text = raise_hold;

    const std::optional<std::string> fly_text = flywheel_text(ladder);
    const double counted_btc =
        state.hash_cost_btc > 0 ? state.hash_cost_btc : state.brain.verified.paid;
    // The ladder works in PH/s while orders and limits are in EH/s, so 0.5 EH/s goes in as 500.
    const LadderHoldInputs hold_in{.now = now,
                                   .order_phs = main_copy->limit * 1000.0,
                                   .base_phs = limits.order_limit_ehs * 1000.0,
                                   .killed = state.safety.kill_reason.has_value() || decide.killed,
                                   .pool_hold = in.pool_hold.has_value(),
                                   .raise_hold = raise_hold,
                                   .payout = payout_check(decide.credit_raw, counted_btc * 1e8),
                                   .brake_tripped = out.brake_moved,
                                   .flywheel = fly_text};
    if (const std::optional<LadderMove> move = ladder_hold_reasons(ladder, hold_in)) {
      Json fields = log_ladder_move(*move);
      // The message is read out here because the next line moves the fields away.
      std::string message = json_text(fields, "message").value_or("");
      record_audit_quietly(move->up ? "LADDER_UP" : "LADDER_DOWN", std::move(fields));
      Notice notice{"ladder", std::move(message), now, NoticeLevel::Urgent};
      co_await notify_event(state.notifier, *state.http, std::move(notice));
    }
    out.ladder_limit_ehs = ladder_target_ehs(ladder, max_phs);
  }
  out.flywheel_text = flywheel_text(ladder).value_or("");

  // Compounding advice.
  {
    // Stays 0 without a main order, a ladder limit or a wallet figure. The alert still runs then,
    // and the funding need is handed on as 0, not as empty.
    double need = 0;
    const std::optional<double> wallet = state.caps.available_btc;
    if (main_copy && out.ladder_limit_ehs && wallet) {
      need = compound_need_sats(*out.ladder_limit_ehs * 1000.0, main_copy->price,
                                ladder_served_share(ladder, now), main_copy->available_amount,
                                *wallet);
    }
    LadderEffects effects;
    out.kryptex_credit_sats = compound_alert(ladder, now, need, state.brain.verified.earned * 1e8,
                                             state.brain.last_deposit_ts,
                                             read_env_number("ZORV_COMPOUND_ALERT_SATS"), effects);
    out.funding_need_sats = need;
    co_await apply_effects(state, std::move(effects));
  }
  co_return out;
}

void ladder_record_closed_day(EngineState& state, int64_t day_number, const LedgerRow& row) {
  ladder_record_day(state.brain.ladder, day_number, row.verified_pnl_btc, row.eh_days,
                    row.kill_events);
}

}  // namespace zorv
