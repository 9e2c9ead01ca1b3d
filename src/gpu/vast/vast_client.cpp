#include "gpu/vast/vast_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/hosts.hpp"
#include "gpu/venue_text.hpp"
#include "market/venue_pace.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr size_t kVastEventsKept = 40;

// The first of msg, error, detail and message that is present; empty when that one is not a text.
std::string answer_message(const Json& body) {
  if (!body.is_object()) return {};
  for (std::string_view key : {"msg", "error", "detail", "message"})
    if (const Json* v = json_get(body, key))
      return v->is_string() ? clean_error_text(v->get_ref<const std::string&>(), 160)
                            : std::string();
  return {};
}

}  // namespace

std::string vast_api_base() { return fmt::format("https://{}", kVastApiHost); }

VenueEndpoint vast_endpoint(std::string_view method, std::string_view path) {
  using E = VenueEndpoint;
  if (path.starts_with("/api/v0/bundles")) return E::kVastSearch;
  if (path.starts_with("/api/v0/asks/")) return E::kVastCreate;
  if (path.starts_with("/api/v0/instances/bid_price/")) return E::kVastChangeBid;
  if (path.starts_with("/api/v1/instances")) return E::kVastInstances;
  if (path.starts_with("/api/v0/users/current")) return E::kVastAccount;
  if (path.starts_with("/api/v0/instances/")) {
    if (method == "DELETE") return E::kVastDestroy;
    if (method == "PUT") return E::kVastManage;
  }
  // Anything else at the slowest of the reads.
  return E::kVastInstance;
}

namespace {

struct VastSent {
  uint16_t status = 0;
  Json body;
  std::string raw;
};

Task<std::expected<VastSent, std::string>> vast_send(const VastCall& call, std::string method,
                                                     std::string_view path,
                                                     std::optional<Json> body,
                                                     std::chrono::seconds timeout,
                                                     SlowDown on_slow_down) {
  if (!call.state.api_key) co_return std::unexpected(std::string("no ZORV_VAST_KEY"));
  const PacedCall pace{.endpoint = vast_endpoint(method, path),
                       .on_slow_down = on_slow_down,
                       .sim_wait = SimWait::kFollow};
  HttpRequest request{.method = std::move(method),
                      .url = rewrite_outbound_url(vast_api_base() + std::string(path)),
                      .timeout = timeout,
                      .max_body = kVastMaxBody};
  request.headers.emplace_back("Authorization", "Bearer " + *call.state.api_key);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = write_json(*body);
  }
  // A body past the cap comes back empty, so it reads as no JSON.
  request.count_past_limit = true;
  const OutboundUrl url = request.url;
  auto sent = co_await paced_send(call.client, std::move(request), pace);
  if (!sent)
    co_return std::unexpected("Vast unreachable: " + http_error_without_address(sent.error(), url));
  VastSent out{.status = static_cast<uint16_t>(std::clamp<long>(sent->status, 0, 999))};
  out.raw = utf8_lossy_taken(std::move(sent->body));
  if (std::optional<Json> parsed = parse_json(out.raw)) out.body = std::move(*parsed);
  co_return out;
}

bool said_false(const Json& body) {
  const Json* success = body.is_object() ? json_get(body, "success") : nullptr;
  return success && success->is_boolean() && !success->get<bool>();
}

std::string answered_text(uint16_t status, const Json& body) {
  return fmt::format("Vast answered HTTP {} {}", http_status_text(status), answer_message(body));
}

}  // namespace

Task<std::expected<Json, std::string>> vast_request(const VastCall& call, std::string method,
                                                    std::string_view path,
                                                    std::optional<Json> body) {
  const SlowDown again = slow_down_by_method(method);
  auto sent = co_await vast_send(call, std::move(method), path, std::move(body),
                                 kVastRequestTimeout, again);
  if (!sent) co_return std::unexpected(sent.error());
  if (sent->status >= 200 && sent->status <= 299 && !said_false(sent->body))
    co_return std::move(sent->body);
  co_return std::unexpected(answered_text(sent->status, sent->body));
}

AnswerClass vast_answer_class(std::optional<uint16_t> status, const Json& body, bool readable) {
  const bool ok = status && *status >= 200 && *status <= 299;
  const bool refused = !ok || said_false(body);
  return answer_class(status, readable && !said_false(body),
                      refused && !answer_message(body).empty());
}

Task<std::expected<VastActionAnswer, std::string>> vast_action(const VastCall& call,
                                                               VastAction action) {
  if (!call.state.api_key) co_return std::unexpected(std::string("no ZORV_VAST_KEY"));
  VastActionAnswer out;
  if (action.ends_exposure) {
    out.audit_note = audit_failing_note(
        append_exposure_ending_intent("vast", action.intent, action.id, std::move(action.figures)));
  } else if (auto intent =
                 append_order_intent("vast", action.intent, action.id, std::move(action.figures));
             !intent) {
    co_return std::unexpected(
        fmt::format("ZORV's audit log can't be written ({}), so nothing was sent", intent.error()));
  }
  // A destroy or cut goes again after a slow-down; what adds exposure is never sent twice.
  const SlowDown again = action.ends_exposure ? SlowDown::kSendAgain : SlowDown::kReturn;
  auto sent = co_await vast_send(call, std::move(action.method), action.path,
                                 std::move(action.body), action.timeout, again);
  if (!sent) {
    out.text = sent.error();
    co_return out;
  }
  out.status = sent->status;
  const bool readable = action.readable ? action.readable(sent->body) : sent->body.is_object();
  out.kind = vast_answer_class(out.status, sent->body, readable);
  if (out.kind != AnswerClass::kAnswer) out.text = answered_text(sent->status, sent->body);
  out.body = std::move(sent->body);
  out.raw = std::move(sent->raw);
  co_return out;
}

void vast_destroy_done(VastState& state, const VastInstance& instance, const GpuStopSent& stop,
                       int64_t now) {
  vast_note_event(
      state, now,
      with_audit_note(
          fmt::format("Vast instance {} ({}x {}) DESTROYED by ZORV: {}.{} Its books: cost about "
                      "${:.3}, the pool credited about ${:.3} (net {:+.3}).",
                      instance.id, instance.num_gpus, instance.gpu_name, stop.why,
                      stop.block ? " That machine is skipped for 6 h." : "", instance.cost_usd,
                      instance.credit_usd, instance.credit_usd - instance.cost_usd),
          stop.audit_note),
      true);
  history_close_rental(state.history, instance.id, static_cast<RentalEndKind>(stop.end_kind), now);
}

void vast_note_event(VastState& state, int64_t now, std::string text, bool alert) {
  ++state.event_counter;
  state.events.push_back(VenueEventEntry{text, state.event_counter, alert, now});
  if (state.events.size() > kVastEventsKept) state.events.erase(state.events.begin());
  push_timed_event(state.timed_events, now, std::move(text));
}

Task<void> destroy_vast_instance(const VastCall& call, size_t position, std::string reason,
                                 bool block, RentalEndKind how, int64_t now) {
  VastState& state = call.state;
  if (position >= state.instances.size()) co_return;
  const VastInstance instance = state.instances[position];
  if (instance.id <= 0) {
    // Never a DELETE on a guessed id: the operator ends it by hand.
    if (!state.bad_id_noted)
      vast_note_event(state, now,
                      "Vast instance with an unreadable id - stop it on the Vast console", true);
    state.bad_id_noted = true;
    co_return;
  }
  VastAction action{
      .intent = "stop",
      .id = std::to_string(instance.id),
      .figures = Json{{"machine", instance.machine_id},
                      {"gpus", instance.num_gpus},
                      {"usd_hour", instance.dph_total},
                      {"why", reason}},
      .path = fmt::format("/api/v0/instances/{}/", instance.id),
      .method = "DELETE",
      .readable =
          [](const Json& body) { return body.is_object() && json_bool(body, "success") == true; },
      .ends_exposure = true};
  auto sent = co_await vast_action(call, std::move(action));
  if (block) state.blocked.insert_or_assign(instance.machine_id, now);
  // Only an answer that says so ends the instance; anything else leaves it held, and the stop
  // goes again while the next listing still shows it.
  std::optional<std::string> failed;
  bool not_sent = false;
  if (!sent) {
    failed = sent.error();
    not_sent = true;
  } else if (sent->kind != AnswerClass::kAnswer)
    failed = sent->status && *sent->status >= 200 && *sent->status <= 299 &&
                     sent->kind == AnswerClass::kUnclear
                 ? std::string("Vast answered without success: true")
                 : sent->text;
  if (failed) {
    if (failure_event_due(state.destroy_noted, std::to_string(instance.id), now))
      vast_note_event(state, now,
                      not_sent ? fmt::format("Vast instance {}: the destroy ({}) was not "
                                             "sent: {} - destroy it at {}",
                                             instance.id, reason, *failed, kVastConsoleInstances)
                               : with_audit_note(fmt::format("Vast instance {}: ZORV tried to "
                                                             "destroy it ({}) but {} - destroy "
                                                             "it at {}",
                                                             instance.id, reason, *failed,
                                                             kVastConsoleInstances),
                                                 sent->audit_note),
                      true);
  } else {
    // Vast took it; it is done once a listing no longer shows the instance.
    const std::string id = std::to_string(instance.id);
    if (gpu_stop_taken(state.stops, id,
                       GpuStopSent{.at = stop_sent_at(now),
                                   .why = reason,
                                   .block = block,
                                   .end_kind = static_cast<int>(how),
                                   .audit_note = sent->audit_note}))
      vast_note_event(state, now,
                      with_audit_note(fmt::format("Vast instance {} ({}x {}): {} ({})", instance.id,
                                                  instance.num_gpus, instance.gpu_name,
                                                  stop_sent_waiting_text("Vast"), reason),
                                      sent->audit_note),
                      false);
    state.destroy_noted.erase(id);
  }
  state.instances_read_at = 0;
  state.instances_good_at = 0;
  vast_state_save(state);
}

}  // namespace zorv
