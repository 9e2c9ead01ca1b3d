#include "gpu/salad/salad_client.hpp"

#include <fmt/format.h>

#include "core/hosts.hpp"
#include "gpu/salad/salad_start.hpp"
#include "gpu/venue_request.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

std::string salad_base() {
  return fmt::format("https://{}/api/public/organizations/", kSaladApiHost);
}

}  // namespace

Task<SaladAnswer> salad_request(const SaladCall& call, std::string method, std::string url,
                                std::optional<Json> body, std::optional<SlowDown> on_slow_down) {
  if (!call.state.api_key) co_return std::unexpected(std::string("no SALAD_API_KEY"));
  const PacedCall pace{.endpoint = VenueEndpoint::kSalad,
                       .on_slow_down = on_slow_down.value_or(slow_down_by_method(method)),
                       .sim_wait = SimWait::kFollow};
  HttpRequest request{.method = std::move(method),
                      .url = rewrite_outbound_url(url),
                      .timeout = kSaladRequestTimeout,
                      .max_body = kSaladMaxBody};
  request.headers.emplace_back("Salad-Api-Key", *call.state.api_key);
  request.headers.emplace_back("Accept", "application/json");
  co_return co_await send_venue_request(call.client, std::move(request), std::move(body), "Salad",
                                        pace);
}

std::optional<std::string> salad_containers_url(const SaladState& state, std::string_view suffix) {
  if (!state.project || !state.organization) return std::nullopt;
  return fmt::format("{}{}/projects/{}/containers{}", salad_base(), *state.organization,
                     *state.project, suffix);
}

std::optional<std::string> salad_org_url(const SaladState& state, std::string_view suffix) {
  if (!state.organization) return std::nullopt;
  return fmt::format("{}{}{}", salad_base(), *state.organization, suffix);
}

std::string salad_error_text(const Json& answer) {
  for (std::string_view key : {"detail", "title"})
    if (const Json* v = json_get(answer, key))
      return v->is_string() ? clean_error_text(v->get_ref<const std::string&>(), 160)
                            : std::string();
  return {};
}

AnswerClass salad_answer_class(std::optional<uint16_t> status, const Json& body, bool readable) {
  const bool ok = status && *status >= 200 && *status <= 299;
  return answer_class(status, readable, !ok && !salad_error_text(body).empty());
}

Task<SaladEndingAnswer> salad_exposure_ending_request(const SaladCall& call,
                                                      std::string_view action,
                                                      std::string_view group, Json figures,
                                                      std::string method, std::string url,
                                                      std::optional<Json> body) {
  if (!call.state.api_key)
    co_return SaladEndingAnswer{false, std::unexpected(std::string("no SALAD_API_KEY")), {}};
  SaladEndingAnswer out{.sent = true,
                        .answer = {},
                        .audit_note = audit_failing_note(append_exposure_ending_intent(
                            "salad", action, group, std::move(figures)))};
  out.answer = co_await salad_request(call, std::move(method), std::move(url), std::move(body),
                                      SlowDown::kSendAgain);
  co_return out;
}

Task<bool> salad_stop_group(const SaladCall& call, std::string name, std::string reason,
                            int64_t now) {
  // Never a group whose name is not one of ours.
  if (!is_salad_name(name) || !name.starts_with("zorv-")) co_return false;
  std::optional<std::string> url = salad_containers_url(call.state, "/" + name + "/stop");
  if (!url) co_return false;
  Json figures{{"why", reason}};
  const std::string action = "stop";
  const std::string post = "POST";
  SaladEndingAnswer sent = co_await salad_exposure_ending_request(
      call, action, name, std::move(figures), post, std::move(*url), std::nullopt);
  const SaladAnswer& answer = sent.answer;
  // A stop that keeps failing is tried again every round but told once per 10 minutes.
  const auto tell_failure = [&] {
    return failure_event_due(call.state.stop_failures_told, name, now);
  };
  if (!answer) {
    if (tell_failure())
      salad_note_event(
          call.state, now,
          sent.sent ? with_audit_note(fmt::format("Salad group {}: ZORV tried to stop it ({}) "
                                                  "but {} - stop it at {}",
                                                  name, reason, answer.error(), kSaladPortalHost),
                                      sent.audit_note)
                    : fmt::format("Salad group {}: the stop ({}) was not sent: {} - stop it at {}",
                                  name, reason, answer.error(), kSaladPortalHost),
          true);
    co_return false;
  }
  const uint16_t status = answer->status;
  if (status == 404 || (status >= 200 && status <= 299)) {
    // Salad took it: done once the list no longer shows the group running.
    call.state.stop_failures_told.erase(name);
    if (gpu_stop_taken(
            call.state.stops, name,
            GpuStopSent{.at = stop_sent_at(now), .why = reason, .block = false, .audit_note = sent.audit_note}))
      salad_note_event(call.state, now,
                       with_audit_note(fmt::format("Salad group {}: {} ({})", name,
                                                   stop_sent_waiting_text("Salad"), reason),
                                       sent.audit_note),
                       false);
    co_return true;
  }
  if (tell_failure())
    salad_note_event(
        call.state, now,
        with_audit_note(
            fmt::format("Salad group {}: ZORV tried to stop it ({}) but Salad "
                        "answered HTTP {} {} - stop it at {}",
                        name, reason, status, salad_error_text(answer->body), kSaladPortalHost),
            sent.audit_note),
        true);
  co_return false;
}

Task<void> salad_stop_listed_group(const SaladCall& call, size_t position, std::string reason,
                                   bool block, int64_t now) {
  SaladState& state = call.state;
  if (position >= state.groups.size()) co_return;
  const SaladGroup group = state.groups[position];
  if (block && !group.class_id.empty()) state.blocked.insert_or_assign(group.class_id, now);
  if (co_await salad_stop_group(call, group.name, std::move(reason), now) && block)
    state.stops.sent[group.name].block = true;
  // The next pass reads the list again before it acts on it.
  state.groups_read_at = 0;
  state.read_at = 0;
  save_salad_state(state);
}

void salad_stop_done(SaladState& state, const std::string& name, const SaladGroup* group,
                     const GpuStopSent& stop, int64_t now) {
  std::string suffix;
  if (group)
    suffix = fmt::format(
        " {} ({}){}. ZORV's measure of Salad's charge ${:.3f} so far; Kryptex credited about "
        "${:.3f} (net {:+.3f}).",
        group->model, group->priority, stop.block ? "; that GPU class is skipped for 6 h" : "",
        group->charged_usd, group->credited_usd, group->credited_usd - group->charged_usd);
  salad_note_event(
      state, now,
      with_audit_note(fmt::format("Salad group {} STOPPED by ZORV: {}.{}", name, stop.why, suffix),
                      stop.audit_note),
      true);
}

Task<void> salad_stop_pending_groups(const SaladCall& call, std::string reason, int64_t now) {
  std::vector<SaladPending> pending = std::move(call.state.pending);
  call.state.pending.clear();
  for (SaladPending& entry : pending) {
    const bool stopped = co_await salad_stop_group(call, entry.name, reason, now);
    if (!stopped) call.state.pending.push_back(std::move(entry));
  }
  save_salad_state(call.state);
}

}  // namespace zorv
