// Every Clore stop (kill switch, fork, no shares, loss, release) ends the same way: Clore's
// "done" only says it took the cancel, so the stop waits until a read of the orders no longer
// lists the order, is sent again every minute meanwhile, and its event is said once, then.
#include <fmt/format.h>

#include <algorithm>

#include "gpu/clore/clore_pass.hpp"
#include "gpu/venue_text.hpp"
#include "market/order_intent.hpp"

namespace zorv {
namespace {

constexpr int64_t kStopSpacingSecs = 60;

bool listed(const std::vector<CloreOrderRow>& rows, int64_t id) {
  return std::ranges::any_of(rows, [id](const CloreOrderRow& r) { return r.id == id; });
}

}  // namespace

bool clore_stop_waiting(const CloreAgent& agent, int64_t id) {
  return agent.rent.stops_sent.contains(id);
}

bool clore_stop_due(const CloreAgent& agent, int64_t id, int64_t now) {
  const auto sent = agent.rent.stops_sent.find(id);
  return sent == agent.rent.stops_sent.end() || now - sent->second.at >= kStopSpacingSecs;
}

Task<CloreCancel> clore_send_stop(CloreLinks& w, CloreStop stop, int64_t now,
                                  std::chrono::nanoseconds pause) {
  co_await sleep_real(pause);
  const CloreCall call{*w.http, w.clore.api_key};
  std::string reason(stop.why);
  CloreCancel cancel = co_await clore_cancel_order(call, stop.id, std::move(reason));
  std::map<int64_t, CloreStopSent>& sent = w.clore.rent.stops_sent;
  if (const auto waiting = sent.find(stop.id); waiting != sent.end()) {
    waiting->second.at = stop_sent_at(now);
    waiting->second.pass = now;
    if (!cancel.audit_note.empty()) waiting->second.audit_note = cancel.audit_note;
  } else if (cancel.sent && clore_accepted(cancel.answer)) {
    sent[stop.id] = CloreStopSent{.at = stop_sent_at(now),
                                  .pass = now,
                                  .why = std::string(stop.why),
                                  .done_text = std::move(stop.done_text),
                                  .alert = stop.alert,
                                  .audit_note = cancel.audit_note};
  }
  co_return cancel;
}

void clore_settle_stops(CloreLinks& w, const std::vector<CloreOrderRow>& rows, int64_t now) {
  std::map<int64_t, CloreStopSent>& sent = w.clore.rent.stops_sent;
  for (auto it = sent.begin(); it != sent.end();) {
    CloreStopSent& stop = it->second;
    if (!listed(rows, it->first)) {
      push_clore_event(w.clore.memory, now, with_audit_note(stop.done_text, stop.audit_note),
                       stop.alert || !stop.audit_note.empty());
      it = sent.erase(it);
      continue;
    }
    if (!stop.waiting_noted) {
      stop.waiting_noted = true;
      push_clore_event(w.clore.memory, now,
                       fmt::format("Clore #{}: {} ({}) - ZORV sends the stop again every minute "
                                   "until your Clore orders no longer list it.",
                                   it->first, stop_sent_waiting_text("Clore"), stop.why),
                       false);
    }
    ++it;
  }
}

Task<void> clore_check_stops(CloreLinks& w, int64_t now, std::chrono::nanoseconds pause) {
  const std::map<int64_t, CloreStopSent>& sent = w.clore.rent.stops_sent;
  if (std::ranges::none_of(sent, [now](const auto& s) { return s.second.pass == now; })) co_return;
  co_await sleep_real(pause);
  const CloreCall call{*w.http, w.clore.api_key};
  if (const auto rows = co_await clore_my_orders(call)) clore_settle_stops(w, *rows, now);
}

Task<void> clore_resend_stops(CloreLinks& w, int64_t now) {
  CloreAgent& a = w.clore;
  const auto due = [&](const auto& s) { return clore_stop_due(a, s.first, now); };
  if (std::ranges::none_of(a.rent.stops_sent, due)) co_return;
  const CloreCall call{*w.http, a.api_key};
  if (const auto rows = co_await clore_my_orders(call)) clore_settle_stops(w, *rows, now);
  std::vector<std::pair<int64_t, std::string>> again;
  for (const auto& [id, stop] : a.rent.stops_sent)
    if (clore_stop_due(a, id, now)) again.emplace_back(id, stop.why);
  for (const auto& [id, why] : again) {
    CloreStop stop{.id = id, .why = why};
    const std::chrono::nanoseconds pause = a.rent.write_pause;
    (void)co_await clore_send_stop(w, std::move(stop), now, pause);
  }
  const std::chrono::nanoseconds pause = a.rent.write_pause;
  co_await clore_check_stops(w, now, pause);
}

}  // namespace zorv
