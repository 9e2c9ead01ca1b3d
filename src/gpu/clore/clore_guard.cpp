// The order guard's pass: the account's orders at most every 20 s, each spot order paid in
// bitcoin read against its server's spot book, what the rival did after the last raise, and
// the bidding war or the lowering.
#include "gpu/clore/clore_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "gpu/clore/clore_bids.hpp"
#include "gpu/clore/clore_books.hpp"
#include "gpu/clore/clore_pass.hpp"
#include "gpu/clore/clore_records.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/rental_margin.hpp"
#include "gpu/venue_text.hpp"
#include "platform/text.hpp"

namespace zorv {
namespace {

constexpr int64_t kOrdersEverySecs = 20;
constexpr int64_t kYoungOrderSecs = 120;
constexpr int64_t kHourSecs = 3600;
constexpr int64_t kQuickReactionSecs = 900;
constexpr int64_t kHoldNoteSecs = 3600;
constexpr int64_t kRefusalNoteSecs = 900;
constexpr size_t kReactKept = 24;
constexpr double kSat = 0.00000001;
constexpr double kLikelyOutbids = 0.85;

std::optional<double> when(bool has, double value) {
  return has ? std::optional<double>(value) : std::nullopt;
}

Task<std::optional<SpotBookBtc>> read_spot_book(CloreLinks& w, const CloreCall& call,
                                                int64_t server) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::chrono::nanoseconds pause = w.clore.guard.book_pause;
    co_await sleep_real(pause);
    std::string path = fmt::format("/v1/spot_marketplace?market={}", server);
    auto answer = co_await clore_get(call, std::move(path));
    if (!answer || answer->status < 200 || answer->status > 299) continue;
    const std::optional<Json> body = parse_json(answer->body);
    if (std::optional<SpotBookBtc> book = body ? spot_book_btc(*body) : std::nullopt)
      co_return book;
  }
  co_return std::nullopt;
}

void note_event(GuardPass& p, GuardedOrder& o, int64_t every, std::string text, bool alert) {
  if (p.now - o.mem.last_note_at <= every) return;
  o.mem.last_note_at = p.now;
  push_clore_event(p.w.clore.memory, p.now, std::move(text), alert);
}

// None when a raise's intent could not be written, and nothing was sent; a cut is sent
// whatever the audit log's state.
Task<std::optional<ClorePostResult>> post_price(GuardPass& p, int64_t order, double from,
                                                double bid, std::string_view why) {
  const Json body{{"desired_price", bid}, {"order_id", order}};
  CloreIntent intent = clore_price_intent(order, from, bid, why);
  std::string path = "/v1/set_spot_price";
  std::optional<ClorePostResult> sent;
  if (bid < from) {
    CloreSentAnyway cut =
        co_await clore_post_exposure_ending(p.call, std::move(path), body, std::move(intent));
    sent = std::move(cut.result);
  } else if (auto raised =
                 co_await clore_post_intended(p.call, std::move(path), body, std::move(intent))) {
    sent = std::move(*raised);
  }
  if (!sent) co_return std::nullopt;
  if (const std::optional<LoweringLimit> limit = lowering_limit_of(sent->answer, p.now))
    p.w.clore.guard.lowering[order] = *limit;
  co_return sent;
}

// The verdict of the last learner-chosen raise: countered in time, or let stand.
void learn_from_rival(GuardPass& p, GuardedOrder& o) {
  CloreGuardMemory& g = p.w.clore.guard;
  CloreMemory& m = p.w.clore.memory;
  const auto pending = g.raises.find(o.row.id);
  if (pending == g.raises.end()) return;
  const PendingRaise raise = pending->second;
  const std::string key = std::to_string(raise.server);
  const auto known = m.rival_records.find(key);
  const int64_t window = raise_verdict_window(
      known != m.rival_records.end() ? known->second.react : std::vector<double>{});
  const int64_t elapsed = p.now - raise.at;
  const SpotBookBtc& b = o.book;
  if (b.has_rival && b.top_rival_btc >= o.price) {
    if (elapsed < window) {
      decay_learned_ratios(m.bandit, raise.arm, false);
      RivalStats& stats = m.rival_records[key];
      stats.countered = std::max(stats.countered, raise.bid_usd);
      m.intel_changed = true;
    }
    g.raises.erase(pending);
    return;
  }
  if (elapsed < window) return;
  if (!o.row.paused) {
    decay_learned_ratios(m.bandit, raise.arm, true);
    RivalStats& stats = m.rival_records[key];
    if (raise.bid_usd > std::max(stats.lo, stats.countered) &&
        (stats.hi == 0 || raise.bid_usd < stats.hi))
      stats.hi = raise.bid_usd;
    m.intel_changed = true;
  }
  g.raises.erase(pending);
}

void accept_raise(GuardPass& p, GuardedOrder& o, double bid, std::optional<size_t> arm,
                  double beat) {
  const SpotBookBtc& b = o.book;
  const CloreOrderRow& r = o.row;
  o.mem.last_change_at = p.now;
  p.pass_prices[r.id] = bid;
  o.row_price = bid;
  clore_price_record(r.id, o.price, bid,
                     b.has_rival ? "outbid" : "host minimum rose above the bid");
  if (arm) p.w.clore.guard.raises[r.id] = PendingRaise{r.server, *arm, bid * b.btc_usd, p.now};
  o.status = fmt::format("RE-BID {:.8f}", bid);
  o.word = "rebid";
  const std::string card = clore_outside_text(r.card_name());
  push_clore_event(
      p.w.clore.memory, p.now,
      b.has_rival
          ? fmt::format("Clore #{}: outbid at {:.8f} BTC/day - ZORV re-bid {:.8f} (your ceiling "
                        "{:.8f}, {} GPU(s) {})",
                        r.id, beat, bid, *o.ceiling, r.gpu_count(), card)
          : fmt::format("Clore #{}: the host's minimum rose to {:.8f} BTC/day, above your bid - "
                        "ZORV re-bid {:.8f} (your ceiling {:.8f}, {} GPU(s) {})",
                        r.id, beat, bid, *o.ceiling, r.gpu_count(), card),
      false);
}

// At most two sends: once more at Clore's minimum when it names one within ceiling and
// budget, or at the same bid when Clore was busy.
Task<void> send_raise(GuardPass& p, GuardedOrder& o, double bid, std::optional<size_t> arm,
                      double beat) {
  const CloreOrderRow& r = o.row;
  const double budget = p.w.clore.budget_sats_day;
  const std::string_view why = o.book.has_rival ? "outbid" : "host minimum rose above the bid";
  std::optional<CloreAnswer> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!co_await price_change_still_allowed(p, o, false)) break;
    const std::optional<ClorePostResult> sent = co_await post_price(p, r.id, o.price, bid, why);
    if (!sent) break;
    const ClorePostResult& result = *sent;
    last = result.answer;
    if (clore_accepted(result.answer)) {
      accept_raise(p, o, bid, arm, beat);
      co_return;
    }
    const auto* refused = std::get_if<CloreRefused>(&result.answer);
    if (!refused) {
      clore_price_answer_record(r.id, o.price, bid, why, result.answer);
      break;
    }
    if (attempt > 0) break;
    if (refused->min_price) {
      const double min = ceil_to_sat(*refused->min_price);
      if (!(min <= *o.ceiling && min > bid &&
            others_spend_sats(p, r.id) + min * 100'000'000 <= budget))
        break;
      bid = min;
    } else if (refused->code != kCloreBusyCode) {
      break;
    }
  }
  if (!last) co_return;
  note_event(p, o, kRefusalNoteSecs,
             fmt::format("Clore #{}: re-bid to {:.8f} BTC/day was refused by Clore ({}). {}", r.id,
                         bid, clore_outside_text(clore_answer_text(*last)),
                         r.paused ? "The order is paused - ZORV tries again in 20 s."
                                  : "The order is still mining; nothing to do."),
             r.paused);
}

// The guarded order's figures from its row and spot book.
GuardedOrder order_figures(GuardPass& p, const CloreOrderRow& r, const SpotBookBtc& b) {
  CloreLinks& w = p.w;
  GuardedOrder o{.row = r, .book = b};
  double& committed = p.pass_prices[r.id];
  if (b.has_own) {
    o.price = committed = b.own_bid_btc;
  } else {
    o.price = r.price_btc_day;
    committed = std::max(committed, r.price_btc_day);
  }
  o.row_price = o.price;
  const std::optional<double> usd_day =
      card_mining_usd_day(card_value_inputs(w.state, p.now), r.card_name(), r.gpu_count());
  if (b.btc_usd > 0) {
    w.clore.guard.btc_usd_seen = b.btc_usd;
    w.clore.guard.btc_usd_seen_at = p.now;
  }
  o.ceiling = clore_bid_ceiling(usd_day, b.btc_usd, w.clore.min_margin, w.clore.max_sats_day);
  if (b.has_rival) record_rival_price(w.clore.memory, r.server, b.top_rival_btc * b.btc_usd, p.now);
  if (b.btc_usd > 0 && usd_day && o.price > 0)
    o.margin = *usd_day / (b.btc_usd * o.price * kCloreFeeFactor) - 1;
  if (const auto mem = w.clore.guard.orders.find(r.id); mem != w.clore.guard.orders.end())
    o.mem = mem->second;
  const bool host_above = b.has_min && b.min_btc > o.price + 0.000000001;
  // A creation time later than now wraps to old enough.
  const uint64_t age = static_cast<uint64_t>(p.now - r.created_at);
  o.outbid = age >= kYoungOrderSecs &&
             (host_above || (b.has_rival && (b.top_rival_btc >= o.price || r.paused)));
  o.status = r.paused ? "PAUSED" : "RUNNING";
  o.word = !r.paused ? "mining" : b.has_rival || host_above ? "outbid" : "paused";
  return o;
}

Task<void> guard_order(GuardPass& p, const CloreOrderRow& r) {
  CloreLinks& w = p.w;
  CloreGuardMemory& g = w.clore.guard;
  g.hive.hive_template = w.clore.hive_template;
  if (std::optional<std::string> learned = learn_hive_template(g.hive, r)) {
    w.clore.hive_template = g.hive.hive_template;
    w.venue.has_template = true;
    w.venue.learned_from = g.hive.learned_from;
    push_clore_event(w.clore.memory, p.now, std::move(*learned), false);
  }
  write_order_fields(g.hive, r);
  charge_clore_books(w.clore.memory, r, p.now);
  if (clore_stop_waiting(w.clore, r.id)) {
    clore_stopping_row(p, r);
    co_return;
  }
  const std::optional<SpotBookBtc> book = co_await read_spot_book(w, p.call, r.server);
  if (!book) {
    clore_unread_book_row(p, r);
    co_return;
  }
  GuardedOrder o = order_figures(p, r, *book);
  learn_from_rival(p, o);
  if (w.guard_only) {
    if (o.outbid) o.status = "GUARD ONLY · outbid - ZORV raises no bids while Clore is off";
  } else if (o.outbid && w.clore.autobid) {
    co_await clore_bidding_war(p, o);
  } else if (w.clore.autobid && !r.paused) {
    co_await clore_lower_winning(p, o);
  }
  co_await clore_finish_order(p, o);
}

}  // namespace

double others_spend_sats(const GuardPass& p, int64_t order) {
  double sum = 0;
  for (const auto& [id, price] : p.pass_prices)
    if (id != order) sum += price;
  return sum * 100'000'000 + p.pending_sats;
}

std::string clore_outside_text(std::string_view text) {
  return clean_error_text(single_line(text), 80);
}

Task<bool> price_change_still_allowed(GuardPass& p, GuardedOrder& o, bool despite_hold) {
  const std::chrono::nanoseconds pause = p.w.clore.guard.write_pause;
  co_await sleep_real(pause);
  p.w.refresh_hold();
  const GpuCommon& s = p.w.state;
  if ((s.hold_reason && !despite_hold) || !p.w.clore_live || p.w.guard_only) {
    o.status = fmt::format("HOLDING · {} - ZORV raises no bids",
                           s.hold_reason ? *s.hold_reason : "Clore switched to WATCH");
    co_return false;
  }
  co_return true;
}

std::optional<LoweringLimit> lowering_limit_of(const CloreAnswer& answer, int64_t now) {
  const auto* refused = std::get_if<CloreRefused>(&answer);
  if (!refused || (!refused->max_step && !refused->time_to_lowering)) return std::nullopt;
  return LoweringLimit{refused->max_step,
                       refused->time_to_lowering ? now + *refused->time_to_lowering : 0};
}

Task<void> clore_bidding_war(GuardPass& p, GuardedOrder& o) {
  CloreLinks& w = p.w;
  CloreMemory& m = w.clore.memory;
  const CloreOrderRow& r = o.row;
  const SpotBookBtc& b = o.book;
  const int64_t now = p.now;
  const double beat = b.has_rival ? b.top_rival_btc : b.has_min ? b.min_btc : o.price;
  std::vector<int64_t>& times = w.clore.guard.outbid_times[r.id];
  std::erase_if(times, [now](int64_t t) { return now - t >= kHourSecs; });
  const auto n = static_cast<uint32_t>(times.size());
  times.push_back(now);
  if (b.has_rival) record_rival_price(m, r.server, b.top_rival_btc * b.btc_usd, now);

  double step = 0.01;
  std::optional<size_t> arm;
  const std::string key = std::to_string(r.server);
  if (n > 0) {
    RivalSighting& sighting = m.rivals[r.server];
    ++sighting.wars;
    if (o.mem.last_change_at > 0 && now - o.mem.last_change_at < kQuickReactionSecs) {
      const auto reaction = static_cast<double>(now - o.mem.last_change_at);
      sighting.react_secs =
          sighting.react_secs ? 0.6 * *sighting.react_secs + 0.4 * reaction : reaction;
      std::vector<double>& react = m.rival_records[key].react;
      react.push_back(reaction);
      if (react.size() > kReactKept) react.erase(react.begin(), react.end() - kReactKept);
    }
    step = 0.06;
    if (o.ceiling && b.has_rival && b.top_rival_btc > 0 && !m.bandit.arms.empty()) {
      arm = choose_headroom(m.bandit, w.clore.bandit_rng, *o.ceiling / b.top_rival_btc - 1);
      step = m.bandit.arms.at(*arm);
    }
  }
  std::optional<double> likely;
  const auto stats = m.rival_records.find(key);
  const auto sighting = m.rivals.find(r.server);
  if (stats != m.rival_records.end() && o.ceiling && b.btc_usd > 0 && sighting != m.rivals.end() &&
      sighting->second.wars >= 2 && n >= 1) {
    const double chance =
        win_chance_at_price(stats->second, *o.ceiling * b.btc_usd, m.rival_records);
    if (chance >= kLikelyOutbids) likely = chance;
  }
  std::optional<RivalSeen> seen;
  if (sighting != m.rivals.end())
    seen = RivalSeen{sighting->second.max_usd, sighting->second.last_ts, sighting->second.wars};
  const double bid =
      clore_raise_bid(RaiseInputs{.price = o.price,
                                  .min_btc = when(b.has_min, b.min_btc),
                                  .top_rival_btc = when(b.has_rival, b.top_rival_btc),
                                  .step = step,
                                  .outbid_passes = n,
                                  .ceiling = o.ceiling,
                                  .seen = seen,
                                  .btc_usd = b.btc_usd,
                                  .now = now});
  w.refresh_hold();
  const std::optional<std::string> fork = clore_fork_ready_verdict(w.state, r.card_name(), now);
  const double budget = w.clore.budget_sats_day;
  const double others = others_spend_sats(p, r.id);
  if (!o.ceiling) {
    o.status = "HOLDING · no Kryptex price for this card yet";
  } else if (w.state.hold_reason || fork) {
    o.status = fmt::format("HOLDING · {} - ZORV raises no bids",
                           w.state.hold_reason ? *w.state.hold_reason : *fork);
  } else if (!w.clore_live) {
    o.status =
        "WATCHING · outbid, but Clore is on WATCH so ZORV raises no bids (to let it: zorv "
        "--market clore live)";
  } else if (likely) {
    o.status = fmt::format(
        "HOLDING · this rival very likely outbids your ceiling {:.8f} (posterior {:.0f}%) - not "
        "chasing",
        *o.ceiling, *likely * 100);
    note_event(p, o, kHoldNoteSecs,
               fmt::format("Clore #{}: ZORV's rival model puts this bot's ceiling above your "
                           "profitable ceiling {:.8f} BTC/day with {:.0f}% probability. A war "
                           "would only raise the price you pay - ZORV is holding, and your "
                           "paused order is not billed.",
                           r.id, *o.ceiling, *likely * 100),
               false);
  } else if (bid <= *o.ceiling && others + bid * 100'000'000 <= budget) {
    co_await send_raise(p, o, bid, arm, beat);
  } else if (bid <= *o.ceiling) {
    o.status = fmt::format(
        "HOLDING · winning needs {:.8f}, which would take your Clore rentals past your budget "
        "({:.0f} sats/day)",
        bid, budget);
    note_event(p, o, kHoldNoteSecs,
               fmt::format("Clore #{}: beating the rival needs {:.8f} BTC/day, but with your "
                           "other Clore rentals that passes ZORV_CLORE_BUDGET_SATS_DAY ({:.0f} "
                           "sats/day). ZORV will not raise it. Your order waits paused and is not "
                           "billed.",
                           r.id, bid, budget),
               false);
  } else {
    const double needed = ceil_to_sat(beat * 1.01 + kSat);
    o.status = fmt::format("HOLDING · winning needs {:.8f}, above your ceiling {:.8f}", needed,
                           *o.ceiling);
    note_event(p, o, kHoldNoteSecs,
               fmt::format("Clore #{}: a rival bids {:.8f} BTC/day; beating it needs {:.8f} "
                           "(Clore wants +1%), above your profitable ceiling {:.8f}. ZORV will "
                           "not chase it. Your order waits paused and is not billed.",
                           r.id, beat, needed, *o.ceiling),
               false);
  }
}

Task<void> clore_lower_winning(GuardPass& p, GuardedOrder& o) {
  CloreGuardMemory& g = p.w.clore.guard;
  const CloreOrderRow& r = o.row;
  const SpotBookBtc& b = o.book;
  const LoweringLimit limit = g.lowering.contains(r.id) ? g.lowering.at(r.id) : LoweringLimit{};
  const auto times = g.outbid_times.find(r.id);
  const std::optional<double> bid = clore_lower_bid(LowerInputs{
      .price = o.price,
      .min_btc = when(b.has_min, b.min_btc),
      .top_rival_btc = when(b.has_rival, b.top_rival_btc),
      .outbid_times = times != g.outbid_times.end() ? times->second : std::vector<int64_t>{},
      .last_change_at = o.mem.last_change_at,
      .now = p.now,
      .max_step = limit.max_step,
      .lower_after = limit.lower_after});
  if (!bid) co_return;
  // A cut lowers exposure: on an order ZORV placed it goes whatever holds new spending (a
  // failing audit log among them); the operator's own orders wait out a hold.
  const bool own = p.w.clore.memory.own.contains(r.id);
  p.w.refresh_hold();
  if ((p.w.state.hold_reason && !own) || !p.w.clore_live) co_return;
  const std::string status = o.status;
  const bool allowed = co_await price_change_still_allowed(p, o, own);
  o.status = status;
  if (!allowed) co_return;
  constexpr std::string_view kWhy = "winning with room to spare";
  const std::optional<ClorePostResult> sent = co_await post_price(p, r.id, o.price, *bid, kWhy);
  if (!sent) co_return;
  const ClorePostResult& result = *sent;
  clore_price_answer_record(r.id, o.price, *bid, kWhy, result.answer);
  if (!clore_accepted(result.answer)) co_return;
  o.mem.last_change_at = p.now;
  p.pass_prices[r.id] = *bid;
  o.row_price = *bid;
  push_clore_event(p.w.clore.memory, p.now,
                   fmt::format("Clore #{}: winning with room to spare - ZORV lowered the bid "
                               "{:.8f} -> {:.8f} BTC/day",
                               r.id, o.price, *bid),
                   false);
}

Task<void> clore_order_guard(CloreLinks& w, int64_t now) {
  CloreGuardMemory& g = w.clore.guard;
  close_clore_books(w.clore.memory, now, w.clore.worker);
  if (!w.clore.api_key || now - g.orders_read < kOrdersEverySecs) co_return;
  g.orders_read = now;
  GuardPass p{.w = w, .now = now, .call = CloreCall{*w.http, w.clore.api_key}};
  const std::optional<std::vector<CloreOrderRow>> orders = co_await clore_my_orders(p.call);
  if (!orders) co_return;
  prune_server_entries(w.clore.memory, *orders, now);
  clore_settle_stops(w, *orders, now);
  g.unguarded_running = 0;
  for (const CloreOrder& row : w.venue.orders) p.previous.emplace(row.id, row);
  for (const CloreOrderRow& r : *orders) {
    if (!r.is_ours_to_handle()) continue;
    double price = r.price_btc_day;
    if (const auto before = p.previous.find(r.id); before != p.previous.end())
      price = std::max(price, before->second.bid_btc_day);
    p.pass_prices[r.id] = price;
  }
  for (const auto& [server, pending] : w.clore.memory.pending)
    p.pending_sats += pending.price * 100'000'000;

  for (const CloreOrderRow& r : *orders) {
    if (!r.is_ours_to_handle()) {
      log_skipped_order(g, r.row, now);
      continue;
    }
    if (w.guard_only && !w.clore.memory.own.contains(r.id)) {
      if (!r.paused) ++g.unguarded_running;
      continue;
    }
    co_await guard_order(p, r);
  }
  std::vector<int64_t> waiting;
  for (const auto& [id, stop] : w.clore.rent.stops_sent) waiting.push_back(id);
  const std::chrono::nanoseconds pause = g.write_pause;
  co_await clore_check_stops(w, now, pause);
  // The rows of the orders the read after their stops no longer lists.
  for (CloreOrder& row : p.rows)
    if (std::ranges::find(waiting, row.id) != waiting.end() &&
        !clore_stop_waiting(w.clore, row.id)) {
      row.status = "stopped";
      row.venue_state = row.venue_state.starts_with("RELEASING") ? "RELEASED" : "STOPPED";
    }
  clore_end_guard_pass(p);
}

}  // namespace zorv
