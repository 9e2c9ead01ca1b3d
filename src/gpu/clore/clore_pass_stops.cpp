// The watch task's own Clore stops: the kill switch and the Pearl FP8 fork stop only the orders
// the program started, and never while its memory of them is distrusted; the no-shares
// watchdog reads the pool's worker list, credits the day books and stops the one mining order
// that delivers nothing. Each cancel waits 1.1 s of real time and gets its audit record; a stop
// is done only once the orders no longer list its order.
#include <fmt/format.h>

#include <algorithm>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "gpu/clore/clore_books.hpp"
#include "gpu/clore/clore_guard.hpp"
#include "gpu/clore/clore_pass.hpp"
#include "gpu/clore/clore_readers.hpp"
#include "gpu/clore/clore_records.hpp"
#include "gpu/fork_gate.hpp"
#include "market/order_intent.hpp"
#include "market/pool.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr std::string_view kKillWhy = "kill switch";
constexpr std::string_view kForkWhy = "Pearl FP8 fork: card can no longer mine Pearl";
constexpr std::string_view kNoSharesWhy = "no shares at Kryptex";

std::string id_list(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) out += fmt::format("{}#{}", out.empty() ? "" : ", ", id);
  return out;
}

void alert(CloreLinks& w, int64_t now, std::string text) {
  push_venue_event(w.venue, now, std::move(text), true);
}

// One stop after the write pause, sent whatever the audit log's state.
Task<CloreCancel> cancel_order(CloreLinks& w, int64_t id, std::string_view why,
                               std::string done_text, int64_t now) {
  CloreStop stop{.id = id, .why = why, .done_text = std::move(done_text)};
  const std::chrono::nanoseconds pause = w.clore.rent.write_pause;
  co_return co_await clore_send_stop(w, std::move(stop), now, pause);
}

Task<void> check_stops(CloreLinks& w, int64_t now) {
  const std::chrono::nanoseconds pause = w.clore.rent.write_pause;
  co_await clore_check_stops(w, now, pause);
}

bool confirmed(const CloreCancel& c) { return c.sent && clore_accepted(c.answer); }

// The rows the stops look at: spot, bitcoin, with an id.
std::vector<const CloreOrderRow*> handled_rows(const std::vector<CloreOrderRow>& rows) {
  std::vector<const CloreOrderRow*> out;
  for (const CloreOrderRow& r : rows)
    if (r.is_ours_to_handle()) out.push_back(&r);
  return out;
}

int64_t server_of(const std::vector<CloreOrderRow>& rows, int64_t id) {
  for (const CloreOrderRow& r : rows)
    if (r.id == id) return r.server;
  return 0;
}

bool note_due(CloreRentMarks& marks, int64_t now) {
  if (now - marks.kill_note_at < 600) return false;
  marks.kill_note_at = now;
  return true;
}

Task<void> kill_switch_stops(CloreLinks& w, int64_t now) {
  CloreAgent& a = w.clore;
  CloreRentMarks& k = a.rent;
  CloreMemory& m = a.memory;
  if (!w.state.kill_reason || k.kill_stop_done || now - k.kill_read_at < 60 || !a.api_key)
    co_return;
  k.kill_read_at = now;
  const CloreCall call{*w.http, a.api_key};
  const std::optional<std::vector<CloreOrderRow>> rows = co_await clore_my_orders(call);
  if (!rows) {
    if (note_due(k, now))
      alert(w, now,
            fmt::format("KILL SWITCH: ZORV can't read your Clore orders to stop them, and keeps "
                        "trying every minute. If you have rentals running, stop them in My Orders "
                        "on {}.",
                        kCloreWebHost));
    co_return;
  }
  prune_server_entries(m, *rows, now);
  clore_settle_stops(w, *rows, now);
  if (m.distrust_reason) {
    if (note_due(k, now))
      alert(w, now,
            fmt::format("KILL SWITCH: ZORV's memory of the Clore rentals it started ({}) can't be "
                        "trusted yet, so ZORV stops none of them rather than risk stopping one of "
                        "yours. It rebuilds that memory from your Clore orders and its rental log, "
                        "then stops the ones it started. Until then, check My Orders on {} and "
                        "stop by hand any rental ZORV started.",
                        *m.distrust_reason, kCloreWebHost));
    co_return;
  }
  std::vector<int64_t> stop, others;
  for (const CloreOrderRow* r : handled_rows(*rows)) {
    if (m.own.contains(r->id)) {
      stop.push_back(r->id);
    } else {
      others.push_back(r->id);
    }
  }
  if (!others.empty() && !k.others_noted) {
    k.others_noted = true;
    alert(w, now,
          fmt::format("KILL SWITCH: ZORV left {} other Clore rental(s) running ({}): ZORV's "
                      "records show it did not start them, so they are yours and ZORV does not "
                      "touch them. If ZORV's records were lost (zorv_clore_state.json and the "
                      "rental log deleted, or ZORV moved to a new folder) and ZORV started any of "
                      "these, stop them by hand in My Orders on {}.",
                      others.size(), id_list(others), kCloreWebHost));
  }
  std::vector<int64_t> failed, not_sent;
  std::string audit_note;
  for (int64_t id : stop) {
    k.kill_stopped_servers.insert(server_of(*rows, id));
    if (!clore_stop_due(a, id, now)) continue;
    std::string done = fmt::format("Clore #{} STOPPED by ZORV: the kill switch tripped ({}).", id,
                                   single_line(*w.state.kill_reason));
    const CloreCancel cancel = co_await cancel_order(w, id, kKillWhy, std::move(done), now);
    if (!cancel.audit_note.empty()) audit_note = cancel.audit_note;
    if (!confirmed(cancel)) (cancel.sent ? failed : not_sent).push_back(id);
  }
  co_await check_stops(w, now);
  const bool waiting =
      std::ranges::any_of(stop, [&](int64_t id) { return clore_stop_waiting(a, id); });
  if (!failed.empty() || !not_sent.empty()) {
    if (note_due(k, now)) {
      std::string text = "KILL SWITCH:";
      if (!not_sent.empty())
        text += fmt::format(" not sent: the stop of {} (no Clore key).", id_list(not_sent));
      if (!failed.empty())
        text += fmt::format(" Clore did not confirm the stop of {}.", id_list(failed));
      alert(
          w, now,
          with_audit_note(fmt::format("{} ZORV re-reads your orders and tries again every minute - "
                                      "check My Orders on {} and stop them by hand if they are "
                                      "still there.",
                                      text, kCloreWebHost),
                          audit_note));
    }
  } else if (!waiting && std::ranges::all_of(m.pending, [&](const auto& p) {
               return k.kill_stopped_servers.contains(p.first);
             })) {
    k.kill_stop_done = true;
  }
  a.guard.orders_read = 0;
  save_clore_state(m, now);
}

Task<void> fp8_stops(CloreLinks& w, int64_t now) {
  CloreAgent& a = w.clore;
  CloreRentMarks& k = a.rent;
  CloreMemory& m = a.memory;
  if (k.fp8_stop_done || a.coin != "PRL" || now - k.fp8_read_at < 60) co_return;
  const HttpClient& client = *w.http;
  co_await pearl_fork_height(w.state, now, client);
  if (!pearl_fork_height_setting() || !pearl_fork_active(w.state, now) || !a.api_key) co_return;
  k.fp8_read_at = now;
  const CloreCall call{*w.http, a.api_key};
  const std::optional<std::vector<CloreOrderRow>> rows = co_await clore_my_orders(call);
  if (!rows) co_return;
  prune_server_entries(m, *rows, now);
  clore_settle_stops(w, *rows, now);
  if (m.distrust_reason) co_return;
  std::vector<std::pair<int64_t, std::string>> stop;
  for (const CloreOrderRow* r : handled_rows(*rows)) {
    if (r->gpu_array.empty()) continue;
    const std::string card = r->card_name();
    if (clore_offer_lacks_fp8(m.own, r->id, card))
      stop.emplace_back(r->id, clore_outside_text(card));
  }
  bool failed = false;
  for (const auto& [id, card] : stop) {
    if (!clore_stop_due(a, id, now)) continue;
    std::string done = fmt::format(
        "Clore #{} STOPPED by ZORV: Pearl's FP8 fork is active and {} can no longer mine Pearl.",
        id, card);
    const CloreCancel cancel = co_await cancel_order(w, id, kForkWhy, std::move(done), now);
    if (confirmed(cancel)) continue;
    failed = true;
    alert(w, now,
          with_audit_note(fmt::format("Clore #{}: Pearl's FP8 fork is active and {} can no longer "
                                      "mine Pearl, but {} - ZORV tries again in a minute; stop it "
                                      "in My Orders if it is still there.",
                                      id, card,
                                      cancel.sent ? "Clore did not confirm the stop"
                                                  : "the stop was not sent: no Clore key"),
                          cancel.audit_note));
  }
  co_await check_stops(w, now);
  if (!failed &&
      std::ranges::none_of(stop, [&](const auto& s) { return clore_stop_waiting(a, s.first); }))
    k.fp8_stop_done = true;
  if (!stop.empty()) {
    a.guard.orders_read = 0;
    save_clore_state(m, now);
  }
}

}  // namespace

Task<void> clore_stops(CloreLinks& w, int64_t now) {
  co_await clore_resend_stops(w, now);
  co_await kill_switch_stops(w, now);
  co_await fp8_stops(w, now);
}

Task<void> clore_no_shares_watchdog(CloreLinks& w, int64_t now) {
  CloreAgent& a = w.clore;
  CloreRentMarks& k = a.rent;
  CloreMemory& m = a.memory;
  GpuCommon& s = w.state;
  if (!a.api_key || a.coin == "AUTO" || now - k.watchdog_read_at < 120) co_return;
  k.watchdog_read_at = now;
  const std::optional<std::string> account = kryptex_account();
  if (!account) co_return;
  std::string path = kryptex_workers_path(ascii_lower(a.coin), *account);
  const HttpClient& client = *w.http;
  const auto answer = co_await kryptex_get(client, std::move(path));
  if (!answer || answer->status < 200 || answer->status > 299) co_return;
  const std::optional<Json> body = parse_json(answer->body);
  if (!body) co_return;
  const std::optional<WorkerReading> reading = read_clore_worker(*body, a.worker, now);
  if (!reading) co_return;
  // A list where no worker shows hashrate still says whether the Clore worker sends shares, but
  // nothing is credited or learned from it.
  const bool counted = reading->any_positive;
  if (reading->listed && !m.worker_seen) {
    m.worker_seen = true;
    m.intel_changed = true;
  }
  const int64_t today = now / 86'400;
  if (!m.worker_seen && today != k.worker_missing_day &&
      std::ranges::any_of(k.mining_since, [&](const auto& e) { return now - e.second >= 1'200; })) {
    k.worker_missing_day = today;
    alert(w, now,
          fmt::format("ZORV can't find a worker named '{}' in your Kryptex account while a Clore "
                      "rental runs. Either it delivers nothing, or the name is wrong: your Hive "
                      "OS flight sheet must mine as {}.{} (or set ZORV_CLORE_WORKER to the name "
                      "it uses). Until that worker shows up, only Clore's charges count in your "
                      "daily loss cap.",
                      a.worker, *account, a.worker));
  }
  k.clore_worker_rate = counted ? std::optional<double>(reading->rate) : std::nullopt;
  w.venue.hashrate_30m = k.clore_worker_rate;
  if (counted) {
    const std::optional<double> hashrate =
        reading->listed ? std::optional<double>(reading->rate) : std::nullopt;
    credit_clore_books(m, now, hashrate, coin_value_per_hash(s.card_rates, a.coin), s.btc_usd);
  }
  const bool shares = reading->rate > 0 || reading->recent_share;

  std::vector<const CloreOrder*> mining;
  for (const CloreOrder& o : w.venue.orders)
    if (o.status == "mining") mining.push_back(&o);
  std::erase_if(k.mining_since, [&](const auto& e) {
    return std::ranges::none_of(mining, [&](const CloreOrder* o) { return o->id == e.first; });
  });
  if (mining.size() != 1 || a.guard.unguarded_running != 0) co_return;
  const CloreOrder order = *mining.front();
  const int64_t since = k.mining_since.try_emplace(order.id, now).first->second;
  const int64_t running = now - since;
  if (shares && running > 2'099) {
    if (counted)
      learn_realisation_factor(s, w.venue,
                               MiningOrder{order.id, order.model,
                                           static_cast<uint32_t>(std::max<int64_t>(order.gpus, 0))},
                               reading->rate, now);
    co_return;
  }
  if (shares || running < 1'200 || !a.autostop) co_return;
  // An order the program did not start is stopped only while it guards the whole account.
  if (!m.own.contains(order.id) && (w.guard_only || !w.clore_live || s.hold_reason)) co_return;
  if (clore_stop_waiting(a, order.id)) co_return;
  const std::string worker = single_line(a.worker);
  std::string done = fmt::format(
      "Clore #{} STOPPED by ZORV: no shares from worker '{}' at Kryptex after {} min of running. "
      "Check the Hive OS rig and flight sheet. Server #{} is skipped for 6 h.",
      order.id, worker, running / 60, order.server);
  const CloreCancel cancel = co_await cancel_order(w, order.id, kNoSharesWhy, std::move(done), now);
  m.skip[order.server] = now;
  if (!confirmed(cancel))
    alert(
        w, now,
        with_audit_note(fmt::format("Clore #{}: no shares from '{}' after {} min, but {} - stop it "
                                    "in My Orders",
                                    order.id, worker, running / 60,
                                    cancel.sent ? "the stop was refused"
                                                : "the stop was not sent: no Clore key"),
                        cancel.audit_note));
  co_await check_stops(w, now);
  a.guard.orders_read = 0;
}

void clore_off_status(CloreLinks& w) {
  CloreVenue& v = w.venue;
  const size_t held = std::max(w.clore.memory.own.size(), v.orders.size());
  v.rent_status = fmt::format(
      "Clore is OFF · ZORV still guards {} rental(s) it started (stops only: loss, no shares, "
      "kill switch)",
      held);
  v.auto_text = v.rent_status;
}

void learn_realisation_factor(GpuCommon& state, CloreVenue& clore, const MiningOrder& order,
                              double hashrate_30m, int64_t now) {
  const std::optional<std::string> key = gpu_model_slug(order.card);
  if (!key) return;
  const auto entry = state.card_rates.find(*key);
  if (entry == state.card_rates.end()) return;
  const auto& rows = entry->second.rows;
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const KryptexAlgoRow& r) {
    return r.ticker == state.rent.coin;
  });
  if (row == rows.end()) return;
  const double rated = static_cast<double>(order.gpus) * row->hashrate;
  if (!(rated > 0)) return;
  const double ratio = hashrate_30m / rated;
  if (!(ratio >= 0.05 && ratio <= 3.0)) return;
  const double clamped = std::clamp(ratio, 0.3, 1.2);
  std::map<std::string, double>& delivery = state.delivery;
  const auto old = delivery.find(order.card);
  const bool had = old != delivery.end();
  const double before = had ? old->second : 0;
  const double factor = had ? 0.7 * before + 0.3 * clamped : clamped;
  delivery[order.card] = factor;
  clore.intel_changed = true;
  if (!had || std::fabs(factor - before) > 0.05)
    push_venue_event(clore, now,
                     fmt::format("Clore #{}: Kryptex sees {:.1f} TH/s from {}x {} - {:.0f}% of the "
                                 "card rating. ZORV now values {} at that real rate.",
                                 order.id, hashrate_30m / 1e12, order.gpus, order.card,
                                 factor * 100, order.card),
                     false);
}

}  // namespace zorv
