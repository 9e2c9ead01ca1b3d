#include "gpu/octa/octa_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/hosts.hpp"
#include "gpu/octa/octa_choice.hpp"
#include "gpu/venue_request.hpp"
#include "market/order_intent.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

bool counts_as_stopped(uint16_t status) {
  return status == 404 || (status >= 200 && status <= 299);
}

std::string stop_url(std::string_view id) {
  return fmt::format("{}/services/{}/stop", octa_api_base(), id);
}

// What OctaSpace charges beyond the session's charge so far when it stops before the node's
// shortest rental: base and storage for that whole minimum.
double short_stop_charge(const OctaState& state, const OctaSession& session, int64_t now) {
  if (!session.terms || !(session.terms->min_rent_minutes > 0)) return 0;
  int64_t start = session.started_at;
  if (start < 1) {
    const auto seen = state.first_seen.find(session.id);
    start = seen != state.first_seen.end() ? seen->second : now;
  }
  const double minutes = static_cast<double>(now - start) / 60;
  if (!(minutes < session.terms->min_rent_minutes)) return 0;
  const double owed = session.terms->fixed_usd_hour * session.terms->min_rent_minutes / 60;
  return std::isfinite(owed) ? std::max(0.0, owed - session.charged_usd) : 0.0;
}

// The books count the charge at once: the session leaves the list, so no read would see it.
void book_short_stop(OctaState& state, const std::string& id, double charge, int64_t now) {
  if (!(charge > 0)) return;
  if (state.books.day != now / 86'400) {
    // The day turns here as it would at the next read: its marks start afresh.
    roll_venue_books(state.books, now);
    state.charges.clear();
  }
  if (state.books.day == now / 86'400) {
    state.books.cost_usd += charge;
    auto [it, added] = state.charges.try_emplace(id, 0.0);
    it->second += charge;
  }
}

struct OctaStop {
  bool sent = false;  // false only without a key
  OctaAnswer answer;
  std::string audit_note;  // audit_failing_note of the intent
};

// The stop goes out whatever the audit log's state: its ORDER_INTENT goes first, into the chain
// or, while the log fails, into the pending backlog.
Task<OctaStop> send_stop(const OctaCall& call, const std::string& id, Json figures) {
  if (!call.state.api_key)
    co_return OctaStop{false, std::unexpected(std::string("no ZORV_OCTA_KEY")), {}};
  OctaStop out{.sent = true,
               .answer = {},
               .audit_note = audit_failing_note(
                   append_exposure_ending_intent("octa", "stop", id, std::move(figures)))};
  const std::string url = stop_url(id);
  const std::string post = "POST";
  out.answer = co_await octa_request(call, post, url, std::nullopt, SlowDown::kSendAgain);
  co_return out;
}

bool stopped(const OctaStop& stop) { return stop.answer && counts_as_stopped(stop.answer->status); }

// The alert of a stop that did not take: not sent, or OctaSpace's own answer, or what kept it
// from answering.
std::string stop_failure_text(const OctaStop& stop, std::string_view what,
                              std::string_view reason) {
  if (!stop.sent)
    return fmt::format("OctaSpace {}: the stop ({}) was not sent: {} - stop it at {}", what, reason,
                       stop.answer.error(), kOctaConsoleHost);
  const std::string why = stop.answer
                              ? fmt::format("OctaSpace answered HTTP {} {}", stop.answer->status,
                                            octa_error_text(stop.answer->body))
                              : stop.answer.error();
  return with_audit_note(fmt::format("OctaSpace {}: ZORV tried to stop it ({}) but {} - stop it "
                                     "at {}",
                                     what, reason, why, kOctaConsoleHost),
                         stop.audit_note);
}

// OctaSpace took the stop: it is done once the session list no longer shows it.
void stop_taken(OctaState& state, const std::string& id, std::string_view what,
                const std::string& reason, bool block, const std::string& audit_note, int64_t now) {
  state.stop_failures_noted.erase(id);
  if (gpu_stop_taken(
          state.stops, id,
          GpuStopSent{.at = stop_sent_at(now), .why = reason, .block = block, .audit_note = audit_note}))
    octa_note_event(state, now,
                    with_audit_note(fmt::format("OctaSpace {}: {} ({})", what,
                                                stop_sent_waiting_text("OctaSpace"), reason),
                                    audit_note),
                    false);
}

}  // namespace

void octa_stop_done(OctaState& state, const std::string& id, const OctaSession* session,
                    const GpuStopSent& stop, int64_t now) {
  if (!session) {
    octa_note_event(
        state, now,
        with_audit_note(fmt::format("OctaSpace session {} STOPPED by ZORV: {}.", id, stop.why),
                        stop.audit_note),
        true);
    return;
  }
  const double extra = short_stop_charge(state, *session, now);
  book_short_stop(state, session->id, extra, now);
  const double charged = session->charged_usd + extra;
  octa_note_event(
      state, now,
      with_audit_note(
          fmt::format("OctaSpace machine {} ({}) STOPPED by ZORV: {}.{} Charged ${:.3f} so far; "
                      "Kryptex credited about ${:.3f} (net {:+.3f}).",
                      session->node,
                      gpu_summary_text(session->gpus, session->models, session->model), stop.why,
                      stop.block ? " That machine is skipped for 6 h." : "", charged,
                      session->credited_usd, session->credited_usd - charged),
          stop.audit_note),
      true);
}

std::string octa_api_base() { return fmt::format("https://{}", kOctaSpaceApiHost); }

Task<OctaAnswer> octa_request(const OctaCall& call, std::string method, std::string url,
                              std::optional<Json> body, std::optional<SlowDown> on_slow_down) {
  if (!call.state.api_key) co_return std::unexpected(std::string("no ZORV_OCTA_KEY"));
  const PacedCall pace{.endpoint = VenueEndpoint::kOcta,
                       .on_slow_down = on_slow_down.value_or(slow_down_by_method(method)),
                       .sim_wait = SimWait::kFollow};
  HttpRequest request{.method = std::move(method),
                      .url = rewrite_outbound_url(url),
                      .timeout = kOctaRequestTimeout};
  request.headers.emplace_back("Authorization", "Bearer " + *call.state.api_key);
  co_return co_await send_venue_request(call.client, std::move(request), std::move(body),
                                        "OctaSpace", pace);
}

std::string octa_error_text(const Json& answer) {
  for (std::string_view key : {"error", "message", "detail"})
    if (std::optional<std::string> text = json_text(answer, key))
      return clean_error_text(*text, 160);
  return {};
}

Task<void> octa_stop_session(const OctaCall& call, std::string reason, int64_t now) {
  OctaState& state = call.state;
  std::vector<OctaPending> pending = std::move(state.pending);
  state.pending.clear();
  for (OctaPending& entry : pending) {
    if (!is_octa_node_id(entry.id)) continue;
    Json figures{{"why", reason}};
    const OctaStop stop = co_await send_stop(call, entry.id, std::move(figures));
    if (stopped(stop)) {
      stop_taken(state, entry.id, fmt::format("session {}", entry.id), reason, false,
                 stop.audit_note, now);
      continue;
    }
    if (failure_event_due(state.stop_failures_noted, entry.id, now))
      octa_note_event(state, now,
                      stop_failure_text(stop, fmt::format("session {}", entry.id), reason), true);
    entry.at = now;
    state.pending.push_back(std::move(entry));
  }
  (void)save_octa_state(state);
}

Task<void> octa_stop_machine(const OctaCall& call, size_t position, std::string reason, bool block,
                             int64_t now) {
  OctaState& state = call.state;
  if (position >= state.sessions.size()) co_return;
  const OctaSession session = state.sessions[position];
  if (block && !session.node.empty()) state.blocked.insert_or_assign(session.node, now);
  Json figures{{"machine", session.node},
               {"gpus", session.gpus},
               {"usd_hour", session.usd_hour},
               {"why", reason}};
  const OctaStop stop = co_await send_stop(call, session.id, std::move(figures));
  if (stopped(stop)) {
    stop_taken(state, session.id,
               fmt::format("machine {} ({})", session.node,
                           gpu_summary_text(session.gpus, session.models, session.model)),
               reason, block, stop.audit_note, now);
  } else {
    if (failure_event_due(state.stop_failures_noted, session.id, now))
      octa_note_event(state, now,
                      stop_failure_text(stop, fmt::format("machine {}", session.node), reason),
                      true);
  }
  // The next pass reads the list again before it acts on it.
  state.sessions_read_at = 0;
  state.sessions_tried_at = 0;
  (void)save_octa_state(state);
}

}  // namespace zorv
