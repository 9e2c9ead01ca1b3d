#include "engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "core/clock.hpp"
#include "core/events_log.hpp"
#include "core/heartbeat.hpp"
#include "core/update_notice.hpp"
#include "nicehash/decision_log.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"
#include "records/audit.hpp"
#include "records/gate.hpp"
#include "records/notify.hpp"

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
    out.push_back(BooksLiveOrder{o.id, positive_sats_rounded(o.payed_amount),
                                 positive_sats_rounded(o.available_amount)});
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

NhCall nh_call(const EngineState& state) {
  return NhCall{*state.http, state.core, state.nh_time_offset_ms, state.algo};
}

void check_restart_flag(const EngineState& state) {
  const auto mtime = file_mtime_ns(kRestartFlagFile);
  if (!mtime || *mtime < state.process_start_ns) return;
  auto text = read_file(kRestartFlagFile, kStateFileMaxBytes);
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
  // The books' own cost rule; sums saturate rather than wrap.
  auto add = [](int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
      return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
  };
  int64_t costs = 0;
  int64_t paid = 0;
  for (const BooksOrder& e : books.orders) {
    costs = add(costs, order_cost_sats(e));
    paid = add(paid, e.payed);
  }
  const int64_t entries = static_cast<int64_t>(books.orders.size());
  const int64_t charged = add(books.settled, costs);
  BooksCost out;
  out.nh_cost_btc = static_cast<double>(charged) / kSatsPerBtcF;
  out.hash_cost_btc =
      static_cast<double>(std::max(add(paid, books.settled_payed),
                                   add(charged, -1000 * (entries + books.settled_orders)))) /
      kSatsPerBtcF;
  return out;
}

double change_probability(const std::vector<double>& run_lengths) {
  double sum = 0;
  for (size_t i = 2; i <= 8 && i < run_lengths.size(); ++i) sum += run_lengths[i];
  if (std::isnan(sum)) return 0;
  return std::clamp(sum, 0.0, 1.0);
}

// ---- The cycle ----

namespace {

// What one cycle has learnt so far, handed from step to step in the cycle's order.
struct Cycle {
  UtcTime now_time;
  int64_t now = 0;
  CycleKill kill;
  std::optional<std::string> block;  // why no new money action may start
  NhOrderBook book;
  int64_t book_read_at = 0;
  double interval = 0;  // seconds since the last cycle, at most 60
  double delivery = 0;
  DecideOutcome decide;
  std::optional<std::string> audit_hold;
  std::optional<std::string> pool_hold;
  // The audit hold, else the hold of unreadable daily totals: what stops new NiceHash spending.
  std::optional<std::string> spend_hold;
  LadderOutcome ladder;
  OrdersOutcome orders;
  double nh_cost = 0;
};

// Heartbeat, restart flag, hour and day.
void start_cycle(EngineState& state, Cycle& cycle) {
  cycle.now_time = now_utc();
  cycle.now = cycle.now_time.sec;
  store_loop_heartbeat(cycle.now);
  check_restart_flag(state);
  state.clocks.utc_hour = static_cast<uint32_t>(floor_mod(cycle.now, 86400) / 3600);
  if (const int64_t day = utc_day(cycle.now); day != state.safety.today.day) {
    state.safety.today.day = day;
    state.safety.today.spent = 0;
    state.safety.today.pnl = 0;
    state.safety.today.creates = 0;
    state.safety.today.dips = 0;
  }
}

// The kill switch and the two reason slots the GPU-venue task reads.
void kill_switch_slots(EngineState& state, Cycle& cycle) {
  cycle.kill = cycle_kill_reason(state.safety);
  cycle.block = new_action_block_reason(state.start_watch_only, cycle.kill.text);
  if (cycle.block && state.clocks.decided_once) state.gpu_cells.book_hold->set(*cycle.block);
  // Only a trip about money stops the rentals.
  if (cycle.kill.text && cycle.kill.about_money && !state.start_watch_only &&
      kill_stops_rentals_setting())
    state.gpu_cells.kill_reason->fill_if_empty(*cycle.kill.text);
}

// Every page of the order book; false ends the cycle after a 5-second pause.
Task<bool> order_book_step(EngineState& state, Cycle& cycle) {
  ReasonSlot& hold_slot = *state.gpu_cells.book_hold;
  std::optional<std::string> market_filter = state.core.market;
  auto read = co_await read_order_book(*state.http, std::move(market_filter));
  if (!read) {
    state.clocks.last_book_read_ok = false;
    hold_slot.fill_if_empty(std::string(kNiceHashUnreachable));
    const std::string line =
        fmt::format("{}[{}] order book error: {}{}\n", "\x1b[31m", utc_clock_text(cycle.now),
                    single_line(read.error()), "\x1b[0m");
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    const std::chrono::nanoseconds pause = std::chrono::seconds(5);
    co_await sleep_or_advance_clock(pause);
    co_return false;
  }
  state.clocks.last_book_read_ok = true;
  // One transient failure must not hold the GPU rentals for the rest of the run.
  if (!cycle.block && state.clocks.decided_once) hold_slot.clear();

  // The book serves this cycle only.
  cycle.book = std::move(*read);
  cycle.book_read_at = cycle.now;
  ++state.clocks.book_polls;
  if (!cycle.book.market_names.empty())
    state.market.first_market =
        *std::min_element(cycle.book.market_names.begin(), cycle.book.market_names.end());
  cycle.interval =
      std::clamp(static_cast<double>(cycle.now - state.clocks.last_cycle_time), 0.0, 60.0);
  co_return true;
}

// A new version's notice, market-mode changes and the NiceHash mode.
Task<void> version_and_modes_step(EngineState& state, const Cycle& cycle) {
  const int64_t now = cycle.now;
  if (auto version = take_update_notice()) {
    Notice notice{"update",
                  fmt::format("ZORV {} is available (you run {}). Install it with: zorv "
                              "--upgrade. Release notes: {}",
                              *version, kVersion, kReleaseNotesUrl),
                  now, NoticeLevel::Info};
    co_await send_notice(state, std::move(notice));
  }
  const MarketModes before{{}, state.modes.file_modified, state.modes.damaged};
  const std::vector<MarketModeChange> changes = poll_market_modes(state.modes);
  if (market_file_warning_due(before, state.modes)) warn_line(market_file_warning(state.modes));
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
}

// The cycle average, the network numbers, own orders, wallet and pool, then the NiceHash books.
Task<void> reading_and_books_step(EngineState& state, Cycle& cycle) {
  const int64_t now = cycle.now;
  if (state.clocks.book_polls > 1 && cycle.interval > 0)
    state.clocks.interval_avg = 0.1 * cycle.interval + 0.9 * state.clocks.interval_avg;
  state.clocks.last_cycle_time = now;

  const ReadingInputs reading_in{.now = now,
                                 .elapsed_secs = cycle.interval,
                                 .levels = reading_levels(cycle.book),
                                 .credit_factor = current_credit_factor()};
  const NhCall nh = nh_call(state);
  cycle.delivery = co_await reading_step(state.reading, state.brain, state.safety, state.notifier,
                                         nh, reading_in);
  if (state.reading.orders.latest_event) {
    state.latest_event = std::move(*state.reading.orders.latest_event);
    state.reading.orders.latest_event.reset();
  }

  // Only after a fresh own-orders read of this very cycle.
  if (state.core.credentials_present && state.reading.orders.read_afresh &&
      state.reading.timers.own_orders == now) {
    const std::vector<BooksLiveOrder> live = books_live_orders(state.reading.orders.own);
    const std::map<std::string, double> paid_seen(state.brain.verified.paid_seen.begin(),
                                                  state.brain.verified.paid_seen.end());
    seed_nh_books(state.books, paid_seen, live);
    settle_nh_books(state.books, now, live);
  }
}

Task<void> run_decide_step(EngineState& state, Cycle& cycle) {
  const DecideStepInputs decide_in{.book = cycle.book,
                                   .book_read_at = cycle.book_read_at,
                                   .delivery_share = cycle.delivery,
                                   .down_step = state.down_step,
                                   .interval_secs = cycle.interval,
                                   .utc_hour = state.clocks.utc_hour,
                                   .interval_avg = state.clocks.interval_avg,
                                   .now = cycle.now,
                                   .now_utc = UtcTime{cycle.now, 0},
                                   .start_watch_only = state.start_watch_only};
  cycle.decide = co_await decide_step(state, decide_in);
  state.clocks.decided_once = true;
}

// The damage of each state file ends at the next UTC day (its figures begin again) or when the
// operator replaced or deleted it; the texts that say so. What a save cannot replace goes aside
// first, and the books and learned values are saved again.
std::vector<std::string> release_damaged_state_files(EngineState& state, int64_t now) {
  std::vector<std::string> out;
  auto release = [&](std::optional<StateFileDamage>& damage) {
    if (!damage || !state_file_damage_over(*damage, now)) return false;
    clear_damaged_state_path(damage->file);
    out.push_back(fmt::format(
        "{} no longer holds new NiceHash spending: {}; ZORV writes it afresh from what it knows "
        "now",
        damage->file, utc_day(now) != damage->day ? "a new UTC day began" : "it was deleted"));
    damage.reset();
    return true;
  };
  release(state.ledger.damage);
  if (release(state.books.damage)) state.books.dirty = true;
  release(state.brain.damage);
  return out;
}

}  // namespace

std::vector<const StateFileDamage*> damaged_state_files(const EngineState& state) {
  std::vector<const StateFileDamage*> out;
  for (const auto* damage : {&state.ledger.damage, &state.books.damage, &state.brain.damage})
    if (*damage) out.push_back(&**damage);
  return out;
}

namespace {

// The audit and pool-health holds, and the notices when one starts or ends.
Task<void> holds_step(EngineState& state, Cycle& cycle) {
  const int64_t now = cycle.now;
  flush_audit_pending();
  if (auto health = audit_health())
    cycle.audit_hold = audit_hold_text(health->last_error, health->lost);
  int64_t unread = 0;
  if (state.brain.pool_unread_since >= 1 && now - state.brain.pool_unread_since >= 1)
    unread = now - state.brain.pool_unread_since;
  const PoolCreditFigures pool_figures{.samples = state.brain.pool_health.n,
                                       .credited_share = state.brain.pool_health.mean,
                                       .verified_paid = state.brain.verified.paid,
                                       .unread_seconds = unread,
                                       .zero_credit_reads = state.brain.zero_credit_reads};
  cycle.pool_hold = pool_credit_alarm_text(pool_figures, kMinPoolPaidBtc, pool_health_needed());
  const std::optional<std::string>& audit_hold = cycle.audit_hold;
  const std::optional<std::string>& pool_hold = cycle.pool_hold;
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
  if (auto released = release_today_hold(state.safety, now)) {
    Notice notice{"today-hold-off", std::move(*released), now, NoticeLevel::Email};
    co_await send_notice(state, std::move(notice));
  }
  for (std::string& released : release_damaged_state_files(state, now)) {
    Notice notice{"state-file-hold-off", std::move(released), now, NoticeLevel::Email};
    co_await send_notice(state, std::move(notice));
  }
  std::optional<std::string> file_hold;
  if (const auto damaged = damaged_state_files(state); !damaged.empty())
    file_hold = state_file_hold_text(*damaged.front());
  cycle.spend_hold = audit_hold                ? audit_hold
                     : state.safety.today_hold ? state.safety.today_hold
                                               : file_hold;
}

// Ladder hour, flywheel and brake, speed ceiling and ladder move, compounding.
Task<void> run_ladder_step(EngineState& state, Cycle& cycle) {
  const LadderStepInputs ladder_in{.book = cycle.book,
                                   .book_read_at = cycle.book_read_at,
                                   .decide = cycle.decide,
                                   .audit_hold = cycle.spend_hold,
                                   .pool_hold = cycle.pool_hold,
                                   .now = cycle.now};
  cycle.ladder = co_await ladder_steps(state, ladder_in);
}

Task<void> run_orders_step(EngineState& state, Cycle& cycle) {
  const OrdersStepInputs orders_in{.book = cycle.book,
                                   .book_read_at = cycle.book_read_at,
                                   .decide = cycle.decide,
                                   .audit_hold = cycle.spend_hold,
                                   .pool_hold = cycle.pool_hold,
                                   .ladder_limit_ehs = cycle.ladder.ladder_limit_ehs,
                                   .delivery_share = cycle.delivery,
                                   .now = cycle.now};
  cycle.orders = co_await orders_step(state, orders_in);
}

// NiceHash cost figures, settled orders into the audit chain, the books file, the ledger day and
// the profit-window results.
Task<void> books_ledger_step(EngineState& state, Cycle& cycle) {
  const int64_t now = cycle.now;
  // Not stored in the brain file.
  const BooksCost cost = books_cost_figures(state.books);
  state.nh_cost_btc = cost.nh_cost_btc;
  state.hash_cost_btc = cost.hash_cost_btc;
  cycle.nh_cost = state.nh_cost_btc > 0 ? state.nh_cost_btc : state.brain.verified.paid;

  while (auto settled = take_settled_record(state.books))
    (void)append_audit_record("ORDER_SETTLED", settled->fields(), true);
  (void)save_nh_books(state.books);

  std::vector<LedgerOrder> ledger_orders;
  for (const NhOwnOrder& o : state.reading.orders.own)
    ledger_orders.push_back(LedgerOrder{o.price, o.accepted_speed});
  const LedgerTotals totals{.spent = state.brain.ledger.spent,
                            .model = state.brain.ledger.pnl,
                            .billed = cycle.nh_cost,
                            .credited = state.brain.verified.earned};
  const bool killed_now =
      state.safety.kill_reason.has_value() || cycle.kill.text.has_value() || cycle.decide.killed;
  const bool kill_trip_started = killed_now && !state.clocks.kill_tripped_last_cycle;
  state.clocks.kill_tripped_last_cycle = killed_now;
  const std::optional<double> clearing =
      state.market.sample_found ? state.market.sample_price : std::nullopt;
  const std::optional<LedgerRow> closed_day =
      update_ledger(state.ledger, now, cycle.interval, ledger_orders, clearing, income_rate(state),
                    totals, kill_trip_started);

  const AuditCallback audit_cb = write_dip_audit_record;
  dip_result_event(state.dips, now, state.caps.window_open, cycle.nh_cost,
                   state.brain.verified.earned, !state.reading.pool.error.has_value(), audit_cb);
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
}

Task<void> run_other_venues_step(EngineState& state, const Cycle& cycle) {
  OtherVenuesStepInputs in;
  if (state.market.sample_found) in.nh_clearing = state.market.sample_price;
  in.nh_profitable_max = cycle.decide.profitable_max;
  if (const auto& own = state.reading.orders.own; !own.empty()) {
    in.own_order_running = true;
    in.own_order_price = state.last_order_price.value_or(own.front().price);
  }
  in.now = cycle.now;
  in.watch_only = state.start_watch_only;
  in.nh_watch_only = state.core.watch_only;
  // A trip in this very cycle counts.
  in.kill_text = cycle_kill_reason(state.safety).text;
  in.park_hour = state.clocks.utc_hour;
  co_await other_venues_step(state, in);
}

// The automation log, the BTC watch and the weekly summary.
Task<void> autolog_btc_weekly_step(EngineState& state, const Cycle& cycle) {
  const int64_t now = cycle.now;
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
}

// The change-point record from the quant model's run lengths, re-armed below 0.3.
void changepoint_record(EngineState& state, const QuantUpdate& quant, double lowest) {
  if (!quant.updated || quant.run_lengths.empty()) return;
  const double p = change_probability(quant.run_lengths);
  if (p > 0.9 && state.clocks.changepoint_armed) {
    state.clocks.changepoint_armed = false;
    state.decide.last_park_eval = 0;
    record_audit_quietly("QUANT_CHANGEPOINT", Json{{"venue", "nicehash"},
                                                   {"posterior", p},
                                                   {"level", std::isfinite(quant.likeliest_level)
                                                                 ? Json(quant.likeliest_level)
                                                                 : Json(nullptr)},
                                                   {"clearing", lowest}});
  } else if (p < 0.3) {
    state.clocks.changepoint_armed = true;
  }
}

// Once 30 s have passed since the last sample: the lowest supported price into the history, the
// level fills, the quant model, the change point and the shift detector, and one recording line.
Task<void> sample_block_step(EngineState& state, const Cycle& cycle) {
  const int64_t now = cycle.now;
  if (!gap_passed(now, state.clocks.last_sample_time, kSampleGapSecs)) co_return;
  state.clocks.last_sample_time = now;
  const std::optional<double> lowest = lowest_supported_price(cycle.book.levels);
  push_market_sample(state.history, now, lowest);
  state.market.sample_found = lowest.has_value();
  state.market.sample_price = lowest;
  if (lowest) {
    state.market.last_lowest = lowest;
    if (gap_passed(now, state.clocks.last_order_change_time, kLevelFillQuietSecs)) {
      for (const NhOwnOrder& o : state.reading.orders.own) {
        if (!(o.limit > 0) || !(o.available_amount > 0)) continue;
        record_level_fill(state.brain, o.price - *lowest,
                          (o.accepted_speed / o.limit) / std::max(cycle.delivery, 0.5));
      }
      store_shared_model(fit_monotone_buckets(state.brain.fill_sum, state.brain.fill_n));
    }
    const QuantUpdate quant = quant_sample_step(state, now, *lowest);
    changepoint_record(state, quant, *lowest);
    if (auto alarm = update_shift_detector(state.shift, now, *lowest)) {
      state.brain.regime_start = alarm->start_at;
      state.brain.regime_shift = alarm->size;
      last_shift_time.store(alarm->start_at);
      state.decide.last_park_eval = 0;
      Notice notice{"regime", shift_alarm_text(*alarm), now, NoticeLevel::Info};
      co_await send_notice(state, std::move(notice));
    }
  }
  append_book_line(cycle.book.levels, income_rate(state), now);
}

// The daily report hour, then the brain and today files once 60 s have passed, and the heaps'
// free pages back to the system every 10 minutes.
void report_and_saves_step(EngineState& state, const Cycle& cycle) {
  const int64_t now = cycle.now;
  if (daily_report_due(now, state.clocks.last_report_day)) {
    state.clocks.last_report_day = utc_day(now);
    queue_daily_report(state.notifier);
  }
  if (gap_passed(now, state.clocks.last_save_time, kSaveGapSecs)) {
    save_brain(state.brain);
    (void)save_today(state.safety);
    state.clocks.last_save_time = now;
  }
  if (gap_passed(now, state.clocks.last_heap_release_time, kHeapReleaseGapSecs)) {
    release_free_heap_pages();
    state.clocks.last_heap_release_time = now;
  }
}

void screen_snapshot_step(EngineState& state, const Cycle& cycle) {
  const PresentStepInputs present_in{.now_time = cycle.now_time,
                                     .now = cycle.now,
                                     .book = cycle.book,
                                     .delivery_share = cycle.delivery,
                                     .decide = cycle.decide,
                                     .kill_text = cycle.kill.text,
                                     .audit_hold = cycle.spend_hold,
                                     .pool_hold = cycle.pool_hold,
                                     .funding_need_sats = cycle.ladder.funding_need_sats};
  screen_and_snapshot_step(state, present_in);
}

// One row of the decision log; its error is dropped.
void decision_row_step(const EngineState& state, const Cycle& cycle) {
  const DecideOutcome& outcome = cycle.decide;
  DecisionRow row;
  row.timestamp = rfc3339_utc(cycle.now_time);
  if (outcome.first_candidate_level) row.lowest_supported = outcome.first_candidate_level->price;
  if (outcome.chosen_level) row.chosen = outcome.chosen_level->price;
  row.confirmed = state.decide.target;
  row.bid = state.last_order_price;
  row.max_safe_bid = outcome.capped_max;
  row.margin_pct = cycle.orders.margin_pct;
  row.regime = decision_regime(state.brain.moves.fast, state.brain.moves.slow);
  row.frozen = outcome.raises_frozen;
  row.tripped = outcome.killed || state.safety.kill_reason.has_value();
  (void)append_decision_log(row);
}

// The notifier's repeats, then the e-mail summary once the own orders and the wallet have been
// read in this run.
void notices_flush_step(EngineState& state, const Cycle& cycle) {
  const int64_t now = cycle.now;
  flush_event_repeats(state.notifier, now);
  const bool own_read = state.reading.timers.own_orders > 0;
  const bool wallet_read = state.reading.orders.wallet_read_at > 0;
  if (state.core.credentials_present && !(own_read && wallet_read)) return;
  if (!email_summary_waiting(state.notifier)) return;
  std::optional<double> revenue;
  if (state.reading.net.numbers) revenue = state.reading.net.numbers->income_btc_per_eh_day;
  const EmailStatusInputs status_in{.core = state.core,
                                    .wallet_available_btc = state.caps.available_btc,
                                    .largest_topup_sats = cycle.orders.largest_topup_sats,
                                    .figures = state.figures,
                                    .decide = cycle.decide,
                                    .window_open = state.caps.window_open,
                                    .delivery_share = cycle.delivery,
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

// What the dashboard server had to tell since the last cycle; before the order book, so an
// unreadable book does not hold it back.
Task<void> dashboard_notices_step(EngineState& state, const Cycle& cycle) {
  std::vector<Notice> notices = state.dashboard_notices->take();
  for (Notice& n : notices) n.at = cycle.now;
  co_await notify_events(state.notifier, *state.http, std::move(notices));
}

}  // namespace

Task<void> engine_cycle(EngineState& state) {
  Cycle cycle;
  start_cycle(state, cycle);
  kill_switch_slots(state, cycle);
  co_await dashboard_notices_step(state, cycle);
  if (!co_await order_book_step(state, cycle)) co_return;
  co_await version_and_modes_step(state, cycle);
  co_await reading_and_books_step(state, cycle);
  co_await run_decide_step(state, cycle);
  co_await holds_step(state, cycle);
  co_await run_ladder_step(state, cycle);
  co_await run_orders_step(state, cycle);
  co_await books_ledger_step(state, cycle);
  co_await run_other_venues_step(state, cycle);
  co_await autolog_btc_weekly_step(state, cycle);
  co_await sample_block_step(state, cycle);
  report_and_saves_step(state, cycle);
  screen_snapshot_step(state, cycle);
  decision_row_step(state, cycle);
  notices_flush_step(state, cycle);
  const std::chrono::nanoseconds pause = std::chrono::seconds(2);
  co_await sleep_or_advance_clock(pause);
}

}  // namespace zorv
