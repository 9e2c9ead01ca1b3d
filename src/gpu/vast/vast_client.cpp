#include "gpu/vast/vast_client.hpp"

#include <fmt/format.h>

#include "core/hosts.hpp"
#include "market/venue_text.hpp"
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

Task<std::expected<Json, std::string>> vast_request(const VastCall& call, std::string_view path,
                                                    std::string method, std::optional<Json> body) {
  if (!call.state.api_key) co_return std::unexpected(std::string("no ZORV_VAST_KEY"));
  HttpRequest request{.method = std::move(method),
                      .url = rewrite_outbound_url(vast_api_base() + std::string(path)),
                      .timeout = kVastRequestTimeout,
                      .max_body = kVastMaxBody};
  request.headers.emplace_back("Authorization", "Bearer " + *call.state.api_key);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = write_json(*body);
  }
  // A body past the cap comes back empty, so it reads as no JSON.
  request.count_past_limit = true;
  const OutboundUrl url = request.url;
  auto sent = co_await call.client.send(std::move(request));
  if (!sent)
    co_return std::unexpected("Vast unreachable: " + http_error_without_address(sent.error(), url));
  Json answer;
  if (std::optional<Json> parsed = parse_json(utf8_lossy_taken(std::move(sent->body))))
    answer = std::move(*parsed);
  const Json* success = answer.is_object() ? json_get(answer, "success") : nullptr;
  const bool refused = success && success->is_boolean() && !success->get<bool>();
  if (sent->status >= 200 && sent->status <= 299 && !refused) co_return answer;
  co_return std::unexpected(fmt::format("Vast answered HTTP {} {}", http_status_text(sent->status),
                                        answer_message(answer)));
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
  auto answer = co_await vast_request(call, fmt::format("/api/v0/instances/{}/", instance.id),
                                      "DELETE", std::nullopt);
  if (block) state.blocked.insert_or_assign(instance.machine_id, now);
  // Only an answer that says so ends the instance; anything else leaves it held.
  if (answer && !(answer->is_object() && json_bool(*answer, "success") == true))
    answer = std::unexpected("Vast answered without success: true");
  if (!answer) {
    if (failure_event_due(state.destroy_noted, std::to_string(instance.id), now))
      vast_note_event(state, now,
                      fmt::format("Vast instance {}: ZORV tried to destroy it ({}) but {} - "
                                  "destroy it at {}",
                                  instance.id, reason, answer.error(), kVastConsoleInstances),
                      true);
  } else {
    vast_note_event(
        state, now,
        fmt::format("Vast instance {} ({}x {}) DESTROYED by ZORV: {}.{} Its books: cost about "
                    "${:.3}, the pool credited about ${:.3} (net {:+.3}).",
                    instance.id, instance.num_gpus, instance.gpu_name, reason,
                    block ? " That machine is skipped for 6 h." : "", instance.cost_usd,
                    instance.credit_usd, instance.credit_usd - instance.cost_usd),
        true);
    state.instances.erase(state.instances.begin() + static_cast<ptrdiff_t>(position));
    history_close_rental(state.history, instance.id, how, now);
    state.destroy_noted.erase(std::to_string(instance.id));
  }
  state.instances_read_at = 0;
  state.instances_good_at = 0;
  vast_state_save(state);
}

}  // namespace zorv
