#include "engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include "records/audit.hpp"
#include "core/clock.hpp"
#include "nicehash/decision_log.hpp"
#include "core/events_log.hpp"
#include "records/gate.hpp"
#include "core/heartbeat.hpp"
#include "records/notify.hpp"
#include "platform/console.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"

namespace zorv {

namespace {

constexpr const char* kReleaseNotesUrl = "https://zorv.app/releases";
constexpr double kMinPoolPaidBtc = 0.00002;

std::string utc_clock_text(int64_t unix_seconds) {
  const CivilDateTime c = civil_from_unix(unix_seconds);
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

// Always called with a named notice: g++ 12 destroys temporaries inside co_await twice.
Task<void> send_notice(EngineState& state, Notice notice) {
  co_await notify_event(state.notifier, *state.http, std::move(notice));
}

// The kill reason of this cycle and whether it is about money.
struct CycleKill {
  std::optional<std::string> text;
  bool about_money = true;
};

CycleKill cycle_kill_reason(const SafetyState& safety) {
  if (safety.kill_reason) return {safety.kill_reason->text, safety.kill_reason->about_money};
  // A hand-made flag counts as about money.
  if (auto manual = manual_kill_reason()) return {std::move(*manual), true};
  return {};
}

std::vector<BookLevelInput> reading_levels(const NhOrderBook& book) {
  std::vector<BookLevelInput> out;
  out.reserve(book.levels.size());
  for (const BookLevel& l : book.levels)
    out.push_back(BookLevelInput{l.price, l.speed, l.miners, l.spend_15m});
  return out;
}

std::vector<BooksLiveOrder> books_live_orders(const std::vector<NhOwnOrder>& own) {
  std::vector<BooksLiveOrder> out;
  out.reserve(own.size());
  for (const NhOwnOrder& o : own)
    out.push_back(
        BooksLiveOrder{o.id, nh_btc_to_sats(o.payed_amount), nh_btc_to_sats(o.available_amount)});
  return out;
}

std::optional<double> income_rate(const EngineState& state) {
  if (!state.reading.net.numbers) return std::nullopt;
  const double v = income_net_of_fee(*state.reading.net.numbers, trading_limits().pool_fee,
                                     current_credit_factor());
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

// ---- Pieces ----

void check_restart_flag(const EngineState& state) {
  const auto mtime = file_mtime_ns(kRestartFlagFile);
  if (!mtime || *mtime < state.process_start_ns) return;
  auto text = read_file(kRestartFlagFile);
  const std::string body = text ? *text : std::string();
  remove_file(kRestartFlagFile);
  const bool golive = body.starts_with("golive");
  append_events_line(golive ? "restarting to read the settings changed by Go live"
                            : "restarting into the upgraded ZORV (asked by zorv --upgrade)");
  std::fputs(golive ? "Restarting to read your new settings...\n"
                    : "Restarting into the upgraded ZORV...\n",
             stdout);
  exit_process(75);
}

bool write_dip_audit_record(std::string_view event_type, Json fields) {
  return append_audit_record(event_type, std::move(fields), false).has_value();
}

void record_level_fill(BrainState& brain, double offset, double weight) {
  if (!std::isfinite(offset) || !std::isfinite(weight)) return;
  size_t best = 0;
  double best_distance = std::fabs(offset - kFillOffsetPrices[0]);
  for (size_t i = 1; i < kFillOffsetPrices.size(); ++i) {
    const double d = std::fabs(offset - kFillOffsetPrices[i]);
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  if (best_distance > 0.00026) return;
  brain.fill_sum[best] += std::clamp(weight, 0.0, 1.5);
  brain.fill_n[best] += 1.0;
}

bool gap_passed(int64_t now, int64_t last, int64_t gap) {
  // Written so that a far-past "last" cannot overflow.
  return now >= last &&
         static_cast<uint64_t>(now) - static_cast<uint64_t>(last) >= static_cast<uint64_t>(gap);
}

bool daily_report_due(int64_t now, int64_t last_day) {
  const int64_t second_of_day = floor_mod(now, 86400);
  return second_of_day >= 46800 && second_of_day <= 50399 && utc_day(now) != last_day;
}

BooksCost books_cost_figures(const NiceHashBooks& books) {
  int64_t costs = 0;
  int64_t paid = 0;
  for (const BooksOrder& e : books.orders) {
    int64_t cost = 0;
    const int64_t fee_cost = e.payed + e.payed * 3 / 100 + 1000;
    if (e.put_in && e.refund) {
      cost = std::max<int64_t>(0, *e.put_in - *e.refund);
    } else if (e.put_in) {
      cost = std::min(fee_cost, std::max(e.payed, *e.put_in - e.available));
    } else {
      cost = fee_cost;
    }
    costs += cost;
    paid += e.payed;
  }
  const int64_t entries = static_cast<int64_t>(books.orders.size());
  BooksCost out;
  out.nh_cost_btc = static_cast<double>(books.settled + costs) / 1e8;
  out.hash_cost_btc = static_cast<double>(std::max(
                          paid + books.settled_payed,
                          books.settled + costs - 1000 * (entries + books.settled_orders))) /
                      1e8;
  return out;
}

double change_probability(const std::vector<double>& run_lengths) {
  double sum = 0;
  for (size_t i = 2; i <= 8 && i < run_lengths.size(); ++i) sum += run_lengths[i];
  if (std::isnan(sum)) return 0;
  return std::clamp(sum, 0.0, 1.0);
}

bool kill_stops_rentals() { return env_flag_not_zero("ZORV_KILL_STOPS_RENTALS"); }

// ---- The cycle ----

Task<void> engine_cycle(EngineState& state) {
  // 1. Cycle time and heartbeat.
  const UtcTime now_time = now_utc();
  const int64_t now = now_time.sec;
  store_loop_heartbeat(now);

  // 2. Restart flag.
  check_restart_flag(state);

  // 3. Hour and day.
  state.clocks.utc_hour = static_cast<uint32_t>(floor_mod(now, 86400) / 3600);
  if (const int64_t day = utc_day(now); day != state.safety.today.day) {
    state.safety.today.day = day;
    state.safety.today.spent = 0;
    state.safety.today.pnl = 0;
    state.safety.today.creates = 0;
  }

  // 4. Kill switch and the two reason slots.
  const CycleKill kill = cycle_kill_reason(state.safety);
  ReasonSlot& hold_slot = *state.gpu_cells.book_hold;
  ReasonSlot& kill_slot = *state.gpu_cells.kill_reason;
  const std::optional<std::string> block =
      new_action_block_reason(state.start_watch_only, kill.text);
  if (block) hold_slot.set(*block);
  // Only a trip about money stops the rentals.
  if (kill.text && kill.about_money && !state.start_watch_only && kill_stops_rentals())
    kill_slot.fill_if_empty(*kill.text);

  // 5. Order book.
  std::optional<std::string> market_filter = state.core.market;
  auto read = co_await read_order_book(*state.http, std::move(market_filter));
  if (!read) {
    state.clocks.last_book_read_ok = false;
    hold_slot.fill_if_empty(std::string(kNiceHashUnreachable));
    const std::string line = fmt::format("{}[{}] order book error: {}{}\n", "\x1b[31m",
                                         utc_clock_text(now), single_line(read.error()), "\x1b[0m");
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    const std::chrono::nanoseconds pause = std::chrono::seconds(5);
    co_await sleep_or_advance_clock(pause);
    co_return;
  }
  state.clocks.last_book_read_ok = true;
  // One transient failure must not hold the GPU rentals for the rest of the run.
  if (!block) hold_slot.clear();

  // 6. The book serves this cycle only.
  const NhOrderBook book = std::move(*read);
  const int64_t book_read_at = now;
  ++state.clocks.book_polls;
  if (!book.market_names.empty())
    state.market.first_market =
        *std::min_element(book.market_names.begin(), book.market_names.end());
  const double interval =
      std::clamp(static_cast<double>(now - state.clocks.last_cycle_time), 0.0, 60.0);

  // 7. New version.
  if (auto version = take_update_notice()) {
    Notice notice{"update",
                  fmt::format("ZORV {} is available (you run 1.10.2). Install it with: zorv "
                              "--upgrade. Release notes: {}",
                              *version, kReleaseNotesUrl),
                  now, NoticeLevel::Info};
    co_await send_notice(state, std::move(notice));
  }

  // 8. Market modes and the NiceHash mode.
  const std::vector<MarketModeChange> changes = poll_market_modes(state.modes);
  for (const MarketModeChange& change : changes) {
    Notice notice{fmt::format("market-{}", change.market),
                  fmt::format("market {}: {} -> {}", change.market,
                              market_mode_word(change.old_mode), market_mode_word(change.new_mode)),
                  now, NoticeLevel::Info};
    co_await send_notice(state, std::move(notice));
  }
  if (state.modes.mode_of("nicehash") != MarketMode::Live) {
    if (!state.core.watch_only) {
      state.core.watch_only = true;
      state.clocks.nh_switched_to_watch = true;
      state.latest_event = std::string(kSwitchedToWatchEvent);
    }
  } else if (state.clocks.nh_switched_to_watch) {
    state.clocks.nh_switched_to_watch = false;
    if (state.core.credentials_present && state.started_live) {
      state.core.watch_only = false;
      state.latest_event = std::string(kSwitchedBackEvent);
    }
  }

  // 9. Cycle interval average.
  if (state.clocks.book_polls > 1 && interval > 0)
    state.clocks.interval_avg = 0.1 * interval + 0.9 * state.clocks.interval_avg;
  state.clocks.last_cycle_time = now;

  // 10. Reading.
  const ReadingInputs reading_in{.now = now,
                                 .elapsed_secs = interval,
                                 .nh_time_offset_ms = state.nh_time_offset_ms,
                                 .levels = reading_levels(book),
                                 .credit_factor = current_credit_factor()};
  const double delivery =
      co_await reading_step(state.reading, state.brain, state.safety, state.notifier, *state.http,
                            state.core, reading_in);
  if (state.reading.orders.latest_event) {
    state.latest_event = std::move(*state.reading.orders.latest_event);
    state.reading.orders.latest_event.reset();
  }

  // 11. NiceHash books, only after a fresh own-orders read of this very cycle.
  if (state.core.credentials_present && state.reading.orders.read_afresh &&
      state.reading.timers.own_orders == now) {
    const std::vector<BooksLiveOrder> live = books_live_orders(state.reading.orders.own);
    const std::map<std::string, double> paid_seen(state.brain.verified.paid_seen.begin(),
                                                  state.brain.verified.paid_seen.end());
    seed_nh_books(state.books, paid_seen, live);
    settle_nh_books(state.books, now, live);
  }

  // 12. Decide.
  const DecideStepInputs decide_in{.book = book,
                                   .book_read_at = book_read_at,
                                   .delivery_share = delivery,
                                   .down_step = state.down_step,
                                   .interval_secs = interval,
                                   .utc_hour = state.clocks.utc_hour,
                                   .interval_avg = state.clocks.interval_avg,
                                   .now = now,
                                   .now_utc = UtcTime{now, 0},
                                   .start_watch_only = state.start_watch_only};
  const DecideOutcome outcome = co_await decide_step(state, decide_in);

  // 13. Holds.
  flush_audit_pending();
  std::optional<std::string> audit_hold;
  if (auto health = audit_health()) audit_hold = audit_hold_text(health->last_error, health->lost);
  int64_t unread = 0;
  if (state.brain.pool_unread_since >= 1 && now - state.brain.pool_unread_since >= 1)
    unread = now - state.brain.pool_unread_since;
  const PoolCreditFigures pool_figures{.samples = state.brain.pool_health.n,
                                       .credited_share = state.brain.pool_health.mean,
                                       .verified_paid = state.brain.verified.paid,
                                       .unread_seconds = unread,
                                       .zero_credit_reads = state.brain.zero_credit_reads};
  const std::optional<std::string> pool_hold =
      pool_credit_alarm_text(pool_figures, kMinPoolPaidBtc, pool_health_needed());
  if (!state.prev_audit_hold && audit_hold) {
    Notice notice{"audit-hold",
                  fmt::format("HOLDING NEW SPENDING ON EVERY MARKET: {}", *audit_hold), now,
                  NoticeLevel::Urgent};
    co_await send_notice(state, std::move(notice));
  } else if (state.prev_audit_hold && !audit_hold) {
    Notice notice{"audit-hold-off",
                  "the audit record can be written again - new orders, rentals, raises and dip "
                  "orders are allowed again",
                  now, NoticeLevel::Email};
    co_await send_notice(state, std::move(notice));
  }
  if (auto resumed = take_audit_resumed_notice()) {
    Notice notice{"audit-resumed", std::move(*resumed), now, NoticeLevel::Email};
    co_await send_notice(state, std::move(notice));
  }
  if (!state.prev_pool_hold && pool_hold) {
    Notice notice{"pool-hold",
                  fmt::format("HOLDING NICEHASH RAISES AND DIP ORDERS: {}", *pool_hold), now,
                  NoticeLevel::Urgent};
    co_await send_notice(state, std::move(notice));
  } else if (state.prev_pool_hold && !pool_hold) {
    Notice notice{"pool-hold-off",
                  "the pool credits enough of the hash NiceHash bills again - raises and dip "
                  "orders are allowed again",
                  now, NoticeLevel::Email};
    co_await send_notice(state, std::move(notice));
  }
  state.prev_audit_hold = audit_hold;
  state.prev_pool_hold = pool_hold;

  // 14-17. Ladder hour, flywheel and brake, speed ceiling and ladder move, compounding.
  const LadderStepInputs ladder_in{.book = book,
                                   .book_read_at = book_read_at,
                                   .decide = outcome,
                                   .audit_hold = audit_hold,
                                   .pool_hold = pool_hold,
                                   .now = now};
  const LadderOutcome ladder = co_await ladder_steps(state, ladder_in);

  // 18. Orders.
  const OrdersStepInputs orders_in{.book = book,
                                   .book_read_at = book_read_at,
                                   .decide = outcome,
                                   .audit_hold = audit_hold,
                                   .pool_hold = pool_hold,
                                   .ladder_limit_ehs = ladder.ladder_limit_ehs,
                                   .delivery_share = delivery,
                                   .now = now};
  const OrdersOutcome orders = co_await orders_step(state, orders_in);

  // 19. NiceHash cost figures (not stored in the brain file).
  const BooksCost cost = books_cost_figures(state.books);
  state.nh_cost_btc = cost.nh_cost_btc;
  state.hash_cost_btc = cost.hash_cost_btc;
  const double nh_cost = state.nh_cost_btc > 0 ? state.nh_cost_btc : state.brain.verified.paid;

  // 20. Settled orders into the audit chain, then the books file.
  while (auto settled = take_settled_record(state.books))
    (void)append_audit_record("ORDER_SETTLED", settled->fields(), true);
  (void)save_nh_books(state.books);

  // 21. Ledger day.
  std::vector<LedgerOrder> ledger_orders;
  for (const NhOwnOrder& o : state.reading.orders.own)
    ledger_orders.push_back(LedgerOrder{o.price, o.accepted_speed});
  const LedgerTotals totals{.spent = state.brain.ledger.spent,
                            .model = state.brain.ledger.pnl,
                            .billed = nh_cost,
                            .credited = state.brain.verified.earned};
  const bool killed_now =
      state.safety.kill_reason.has_value() || kill.text.has_value() || outcome.killed;
  const bool kill_trip_started = killed_now && !state.clocks.kill_tripped_last_cycle;
  state.clocks.kill_tripped_last_cycle = killed_now;
  const std::optional<double> clearing =
      state.market.sample_found ? state.market.sample_price : std::nullopt;
  const std::optional<LedgerRow> closed_day =
      update_ledger(state.ledger, now, interval, ledger_orders, clearing, income_rate(state),
                    totals, kill_trip_started);

  // 22. Profit-window results.
  const AuditCallback audit_cb = write_dip_audit_record;
  dip_result_event(state.dips, now, state.caps.window_open, nh_cost, state.brain.verified.earned,
                   !state.reading.pool.error.has_value(), audit_cb);
  if (closed_day) {
    confirm_dip_results(state.dips, now, *closed_day, audit_cb);
    ladder_record_closed_day(state, utc_day(now) - 1, *closed_day);
  }
  std::optional<std::string> dip_text = save_dip_results(state.dips);
  if (!dip_text) dip_text = take_dip_load_problem(state.dips);
  if (dip_text) {
    Notice notice{"dip-results", std::move(*dip_text), now, NoticeLevel::Email};
    co_await send_notice(state, std::move(notice));
  }

  // 23. Other venues.
  const OtherVenuesResult venues = co_await other_venues_step(state, now);

  // 24. Automation log, BTC watch and the weekly summary.
  autolog_tick_step(state, now);
  if (auto price = latest_btc_usd(state); price && price->usd > 0 && now - price->at <= 1800) {
    if (auto moved = update_btc_watch(state.btc, now, price->usd)) {
      Notice notice{"btc-move", std::move(*moved), now, NoticeLevel::Alert};
      co_await send_notice(state, std::move(notice));
    }
  }
  if (auto weekly = autolog_weekly_step(state, now)) {
    Notice notice{"weekly-summary", std::move(*weekly), now, NoticeLevel::Alert};
    co_await send_notice(state, std::move(notice));
  }

  // 25. The 30-s block.
  if (gap_passed(now, state.clocks.last_sample_time, kSampleGapSecs)) {
    state.clocks.last_sample_time = now;
    const std::optional<double> lowest = lowest_supported_price(book.levels);
    push_market_sample(state.history, now, lowest);
    state.market.sample_found = lowest.has_value();
    state.market.sample_price = lowest;
    if (lowest) {
      state.market.last_lowest = lowest;
      if (gap_passed(now, state.clocks.last_order_change_time, kLevelFillQuietSecs)) {
        for (const NhOwnOrder& o : state.reading.orders.own) {
          if (!(o.limit > 0) || !(o.available_amount > 0)) continue;
          record_level_fill(state.brain, o.price - *lowest,
                            (o.accepted_speed / o.limit) / std::max(delivery, 0.5));
        }
        store_shared_model(fit_monotone_buckets(state.brain.fill_sum, state.brain.fill_n));
      }
      const QuantUpdate quant = quant_sample_step(state, now, *lowest);
      if (quant.updated && !quant.run_lengths.empty()) {
        const double p = change_probability(quant.run_lengths);
        if (p > 0.9 && state.clocks.changepoint_armed) {
          state.clocks.changepoint_armed = false;
          state.decide.last_park_eval = 0;
          record_audit_quietly("QUANT_CHANGEPOINT", Json{{"venue", "nicehash"},
                                                         {"posterior", p},
                                                         {"level", quant.likeliest_level},
                                                         {"clearing", *lowest}});
        } else if (p < 0.3) {
          state.clocks.changepoint_armed = true;
        }
      }
      if (auto alarm = update_shift_detector(state.shift, now, *lowest)) {
        state.brain.regime_start = alarm->start_at;
        state.brain.regime_shift = alarm->size;
        last_shift_time.store(alarm->start_at);
        state.decide.last_park_eval = 0;
        Notice notice{"regime", shift_alarm_text(*alarm), now, NoticeLevel::Info};
        co_await send_notice(state, std::move(notice));
      }
    }
    append_book_line(book.levels, income_rate(state), now);
  }

  // 26. Daily report.
  if (daily_report_due(now, state.clocks.last_report_day)) {
    state.clocks.last_report_day = utc_day(now);
    queue_daily_report(state.notifier);
  }

  // 27. Saves.
  if (gap_passed(now, state.clocks.last_save_time, kSaveGapSecs)) {
    save_brain(state.brain);
    (void)save_today(state.safety);
    state.clocks.last_save_time = now;
  }

  // 28. Screen and snapshot.
  const PresentView view{.now = now,
                         .now_utc = now_time,
                         .state = state,
                         .book = book,
                         .book_read_at = book_read_at,
                         .delivery_share = delivery,
                         .decide = outcome,
                         .orders = orders,
                         .audit_hold = audit_hold,
                         .pool_hold = pool_hold,
                         .ladder = ladder,
                         .venues = venues,
                         .watch_only = state.core.watch_only,
                         .profit_window_open = state.caps.window_open};
  state.figures = paint_screen_and_snapshot(view);

  // 29. Decision row; its error is dropped.
  DecisionRow row;
  row.timestamp = rfc3339_utc(now_time);
  if (outcome.first_candidate_level) row.lowest_supported = outcome.first_candidate_level->price;
  if (outcome.chosen_level) row.chosen = outcome.chosen_level->price;
  row.confirmed = state.decide.target;
  row.bid = state.last_order_price;
  row.max_safe_bid = outcome.capped_max;
  row.margin_pct = orders.margin_pct;
  row.regime = decision_regime(state.brain.moves.fast, state.brain.moves.slow);
  row.frozen = outcome.raises_frozen;
  row.tripped = outcome.killed || state.safety.kill_reason.has_value();
  (void)append_decision_log(row);

  // 30. Repeats.
  flush_event_repeats(state.notifier, now);

  // 31. E-mail summary, once the own orders and the wallet have been read in this run.
  const bool own_read = state.reading.timers.own_orders > 0;
  const bool wallet_read = state.reading.orders.wallet_read_at > 0;
  if (!state.core.credentials_present || (own_read && wallet_read)) {
    std::optional<double> revenue;
    if (state.reading.net.numbers) revenue = state.reading.net.numbers->income_btc_per_eh_day;
    const EmailStatusInputs status_in{.core = state.core,
                                      .wallet_available_btc = state.caps.available_btc,
                                      .largest_topup_sats = orders.largest_topup_sats,
                                      .figures = state.figures,
                                      .decide = outcome,
                                      .window_open = state.caps.window_open,
                                      .delivery_share = delivery,
                                      .network_revenue = revenue,
                                      .pool_fee = trading_limits().pool_fee,
                                      .credit_factor = current_credit_factor(),
                                      .own_orders = state.reading.orders.own,
                                      .today = state.safety.today,
                                      .brain = state.brain,
                                      .nh_cost_btc = state.nh_cost_btc,
                                      .now = now,
                                      .funding_start = state.funding_start};
    const std::string status = summary_status_text(status_in);
    flush_email_summary(state.notifier, now, status);
  }

  // 32. Pause.
  const std::chrono::nanoseconds pause = std::chrono::seconds(2);
  co_await sleep_or_advance_clock(pause);
}

}  // namespace zorv
