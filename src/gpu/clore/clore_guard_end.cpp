// How each guarded order ends the pass (the loss stop, the release of a long-paused order, its
// memory and row), the log of the rows the guard skips, and the end of the pass: the table
// replaced, the waiting rentals confirmed or expired, the memory saved.
#include <fmt/format.h>

#include <set>

#include "core/hosts.hpp"
#include "gpu/clore/clore_guard.hpp"
#include "gpu/clore/clore_records.hpp"
#include "gpu/venue_text.hpp"
#include "market/order_intent.hpp"
#include "platform/files.hpp"

namespace zorv {
namespace {

constexpr int64_t kLossStopSecs = 600;
constexpr int64_t kStopNoteSecs = 600;
constexpr int64_t kReleaseHeldSecs = 600;
constexpr int64_t kReleaseSecs = 1800;
constexpr int64_t kRebidShownSecs = 60;

// Orders the operator placed are cancelled only while Clore is live and nothing holds.
bool may_cancel(GuardPass& p, int64_t order) {
  p.w.refresh_hold();
  return p.w.clore.memory.own.contains(order) || (p.w.clore_live && !p.w.state.hold_reason);
}

Task<CloreCancel> cancel_order(GuardPass& p, int64_t order, std::string_view why,
                               std::string done_text, bool alert) {
  const std::chrono::nanoseconds pause = p.w.clore.guard.write_pause;
  CloreStop stop{.id = order, .why = why, .done_text = std::move(done_text), .alert = alert};
  co_return co_await clore_send_stop(p.w, std::move(stop), p.now, pause);
}

bool confirmed(const CloreCancel& c) { return c.sent && clore_accepted(c.answer); }

std::string answer_text(const CloreCancel& c) {
  return c.sent ? clore_outside_text(clore_answer_text(c.answer))
                : std::string("not sent: no Clore key");
}

std::string signed_pct(std::optional<double> margin) {
  return fmt::format("{:+.0f}", margin.value_or(0) * 100);
}

Task<void> loss_stop(GuardPass& p, GuardedOrder& o) {
  const CloreOrderRow& r = o.row;
  const int64_t now = p.now;
  const bool losing = !r.paused && o.margin && *o.margin < 0;
  if (!losing) {
    o.mem.losing_since.reset();
    co_return;
  }
  if (!o.mem.losing_since) o.mem.losing_since = now;
  const int64_t minutes = (now - *o.mem.losing_since) / 60;
  if (now - *o.mem.losing_since < kLossStopSecs || !p.w.clore.autostop || !may_cancel(p, r.id)) {
    o.status = fmt::format("{} · LOSING {}% for {} min", o.status, signed_pct(o.margin), minutes);
    o.word = "losing";
    co_return;
  }
  std::string done = fmt::format(
      "Clore #{} STOPPED by ZORV: it lost money for {} min (margin {}%). Spent {:.0f} "
      "sats in total.",
      r.id, minutes, signed_pct(o.margin), r.spend_btc * 100'000'000);
  const CloreCancel answer = co_await cancel_order(p, r.id, "lost money", std::move(done), true);
  if (confirmed(answer)) {
    o.status = fmt::format("STOPPING · {}", stop_sent_waiting_text("Clore"));
    o.word = "losing";
    o.mem.losing_since.reset();
    co_return;
  }
  int64_t& noted = p.w.clore.guard.stop_note_at[r.id];
  if (noted == 0 || now - noted >= kStopNoteSecs) {
    noted = now;
    push_clore_event(
        p.w.clore.memory, now,
        with_audit_note(
            fmt::format("Clore #{} is losing money (margin {}%) but {} ({}). ZORV tries "
                        "again every 20 s - stop it in My Orders on https://{} if it is "
                        "still running.",
                        r.id, signed_pct(o.margin),
                        answer.sent ? "Clore did not confirm the stop" : "the stop was not sent",
                        answer_text(answer), kCloreWebHost),
            answer.audit_note),
        true);
  }
  o.status = fmt::format("{} · LOSING {}% · stop not confirmed, trying again", o.status,
                         signed_pct(o.margin));
  o.word = "losing";
}

Task<void> release(GuardPass& p, GuardedOrder& o) {
  CloreGuardMemory& g = p.w.clore.guard;
  const CloreOrderRow& r = o.row;
  const int64_t now = p.now;
  const int64_t since = g.paused_since.try_emplace(r.id, now).first->second;
  if (!p.w.clore.autostop) co_return;
  const bool not_chasing = o.status.starts_with("HOLDING · winning needs") ||
                           o.status.starts_with("HOLDING · this rival very likely outbids");
  const int64_t wait = not_chasing ? kReleaseHeldSecs : kReleaseSecs;
  if (now - since < wait || now - o.mem.last_change_at < wait || !may_cancel(p, r.id)) co_return;
  std::string done = fmt::format(
      "Clore #{} released: paused for {} min with no winnable bid. Cancelled at no cost ({:.0f} "
      "sats spent in total) so the rental slot and your Hive OS rig are free for the next server.",
      r.id, (now - since) / 60, r.spend_btc * 100'000'000);
  const CloreCancel answer = co_await cancel_order(p, r.id, "released: paused with no winnable bid",
                                                   std::move(done), false);
  if (!confirmed(answer)) co_return;
  p.w.clore.memory.skip[r.server] = now;
  g.paused_since.erase(r.id);
  o.status = fmt::format("RELEASING · {}", stop_sent_waiting_text("Clore"));
}

CloreOrder row_of(const CloreOrderRow& r) {
  CloreOrder row;
  row.id = r.id;
  row.server = r.server;
  row.gpus = r.gpu_count();
  row.model = clore_outside_text(r.card_name());
  row.bid_btc_day = r.price_btc_day;
  row.paused = r.paused;
  row.spent_btc = r.spend_btc;
  row.online = r.online;
  return row;
}

void confirm_pending(GuardPass& p) {
  CloreMemory& m = p.w.clore.memory;
  std::set<int64_t> listed;
  for (const CloreOrder& row : p.rows) listed.insert(row.server);
  for (auto it = m.pending.begin(); it != m.pending.end();) {
    const auto& [server, rental] = *it;
    if (listed.contains(server)) {
      push_clore_event(
          m, p.now,
          fmt::format("ZORV RENTED Clore server #{} (confirmed on your Clore orders): {}x {} on "
                      "spot at {:.8f} BTC/day ({:.0f} sats), expected +{:.0f}% net. The order "
                      "guard now keeps it won up to your ceiling. Check shares at Kryptex within "
                      "10 min.",
                      server, rental.gpus, clore_outside_text(rental.model), rental.price,
                      rental.price * 100'000'000, rental.margin * 100),
          true);
      it = m.pending.erase(it);
    } else if (p.now - rental.at >= rental.life()) {
      const int64_t minutes = (p.now - rental.at) / 60;
      m.skip[server] = p.now;
      push_clore_event(
          m, p.now,
          rental.unclear
              ? fmt::format("Clore server #{}: Clore gave no clear answer to ZORV's rental "
                            "request {} min ago, and the order is not in your Clore orders, so "
                            "it was not rented. ZORV skips this server for 6 h.",
                            server, minutes)
              : fmt::format("Clore server #{}: Clore accepted ZORV's rental request {} min ago "
                            "but never created the order (it is not in your Clore orders), so "
                            "nothing was rented or charged. ZORV skips this server for 6 h.",
                            server, minutes),
          false);
      it = m.pending.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

Task<void> clore_finish_order(GuardPass& p, GuardedOrder& o) {
  const CloreOrderRow& r = o.row;
  co_await loss_stop(p, o);
  if (r.paused)
    co_await release(p, o);
  else
    p.w.clore.guard.paused_since.erase(r.id);
  p.w.clore.guard.orders[r.id] = o.mem;
  if (o.word == "outbid" && p.now - o.mem.last_change_at < kRebidShownSecs) o.word = "rebid";
  CloreOrder row = row_of(r);
  row.bid_btc_day = o.row_price;
  row.ceiling = o.ceiling;
  row.margin = o.margin;
  if (o.book.has_rival) row.rival = o.book.top_rival_btc;
  row.rivals = o.book.rival_count;
  row.status = o.word;
  row.venue_state = o.status;
  p.rows.push_back(std::move(row));
}

void clore_stopping_row(GuardPass& p, const CloreOrderRow& r) {
  CloreOrder row = row_of(r);
  if (const auto before = p.previous.find(r.id); before != p.previous.end())
    row.status = before->second.status;
  else
    row.status = r.paused ? "paused" : "mining";
  row.venue_state = fmt::format("STOPPING · {}", stop_sent_waiting_text("Clore"));
  p.rows.push_back(std::move(row));
}

void clore_unread_book_row(GuardPass& p, const CloreOrderRow& r) {
  const char* running = r.paused ? "PAUSED" : "RUNNING";
  CloreOrder row;
  if (const auto before = p.previous.find(r.id); before != p.previous.end()) {
    row = before->second;
    row.bid_btc_day = r.price_btc_day;
    row.spent_btc = r.spend_btc;
    row.paused = r.paused;
  } else {
    row = row_of(r);
    row.status = r.paused ? "paused" : "mining";
  }
  row.venue_state = fmt::format("{} · bid book unavailable this pass", running);
  p.rows.push_back(std::move(row));
}

void clore_end_guard_pass(GuardPass& p) {
  // The memories of orders no longer listed go with them.
  CloreGuardMemory& g = p.w.clore.guard;
  const auto gone = [&p](const auto& entry) { return !p.pass_prices.contains(entry.first); };
  std::erase_if(g.orders, gone);
  std::erase_if(g.raises, gone);
  std::erase_if(g.outbid_times, gone);
  std::erase_if(g.paused_since, gone);
  std::erase_if(g.stop_note_at, gone);
  std::erase_if(g.lowering, gone);
  confirm_pending(p);
  p.w.venue.orders = std::move(p.rows);
  p.w.clore.guard.guard_active = !p.w.guard_only;
  end_clore_rebuild(p.w.clore.memory, p.now);
}

Json orders_seen_line(const Json& row) {
  Json line = Json::object();
  Json keys = Json::array();
  for (const char* key : {"currency", "ct", "id", "paused", "price", "si", "spot", "type"}) {
    const Json* value = row.is_object() ? json_get(row, key) : nullptr;
    line[key] = value ? *value : Json(nullptr);
  }
  if (row.is_object())
    for (const auto& [key, value] : row.items()) keys.push_back(key);
  line["keys"] = std::move(keys);
  line["skipped"] = true;
  return line;
}

void log_skipped_order(CloreGuardMemory& guard, const Json& row, int64_t now) {
  Json line = orders_seen_line(row);
  const std::string who = write_json(line["id"]) + "/" + write_json(line["si"]);
  std::string text = write_json(line);
  std::string& logged = guard.seen_logged[who];
  if (logged == text) return;
  logged = std::move(text);
  line["ts"] = now;
  (void)append_to_file(std::string(kCloreOrdersSeenFile), write_json(line) + "\n");
}

}  // namespace zorv
