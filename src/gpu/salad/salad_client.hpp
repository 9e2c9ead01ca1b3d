// The Salad agent's authorised calls to SaladCloud's public API and the three ways it stops a
// container group: one by name, one of the held list (with its books in the event), and every
// pending create. Only groups named "zorv-..." are ever stopped. Run inside the GPU task, one
// request at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/salad/salad_state.hpp"
#include "gpu/venue_text.hpp"
#include "market/order_intent.hpp"
#include "market/venue_pace.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

// Built by the GPU task for each call: the shared client and the Salad record.
struct SaladCall {
  const HttpClient& client;
  SaladState& state;
};

inline constexpr std::chrono::seconds kSaladRequestTimeout{20};
inline constexpr size_t kSaladMaxBody = 2'000'000;

// (status, JSON) for every status: null for a body that is no JSON or above kSaladMaxBody.
using SaladAnswer = std::expected<VenueReply, std::string>;

// "no SALAD_API_KEY" sends nothing; "Salad unreachable: {}" names no address. Sent at Salad's
// pace; a slow-down answer goes again as the method says, or as given (a stop goes again).
Task<SaladAnswer> salad_request(const SaladCall& call, std::string method, std::string url,
                                std::optional<Json> body,
                                std::optional<SlowDown> on_slow_down = std::nullopt);
// The project's containers address with the suffix; none without project or organisation.
std::optional<std::string> salad_containers_url(const SaladState& state, std::string_view suffix);
// The organisation's address with the suffix; none without an organisation.
std::optional<std::string> salad_org_url(const SaladState& state, std::string_view suffix);
// `detail`, else `title`, when a text; cleaned and cut to 160 characters.
std::string salad_error_text(const Json& answer);

// A refusal is a 4xx (but 408 and 429) whose detail or title says why; a 2xx is an answer when
// readable (it names what was asked for); everything else (status none: no answer) is unclear.
AnswerClass salad_answer_class(std::optional<uint16_t> status, const Json& body, bool readable);
// A stop or delete: its ORDER_INTENT first ("stop" or "delete", the group's name and the
// figures), then the request, sent whatever the audit log's state (the intent then waits in the
// pending backlog and audit_note says so). Nothing is sent without a key.
struct SaladEndingAnswer {
  bool sent = false;  // false only without a key
  SaladAnswer answer;
  std::string audit_note;  // audit_failing_note of the intent; empty while the log is writable
};
Task<SaladEndingAnswer> salad_exposure_ending_request(const SaladCall& call,
                                                      std::string_view action,
                                                      std::string_view group, Json figures,
                                                      std::string method, std::string url,
                                                      std::optional<Json> body);

// True when Salad took the stop or the group is already gone (404); the stop then waits, by the
// group's name, until the list no longer shows the group running.
Task<bool> salad_stop_group(const SaladCall& call, std::string name, std::string reason,
                            int64_t now);
// Sends the stop of the held group at that position; the group stays held until the list no
// longer shows it running. Past the end of the list nothing happens.
Task<void> salad_stop_listed_group(const SaladCall& call, size_t position, std::string reason,
                                   bool block, int64_t now);
// Stops every pending create; the ones that fail stay pending with their request time.
Task<void> salad_stop_pending_groups(const SaladCall& call, std::string reason, int64_t now);
// A stop Salad carried out: told once, with a held group's charges (none for a pending create).
void salad_stop_done(SaladState& state, const std::string& name, const SaladGroup* group,
                     const GpuStopSent& stop, int64_t now);

}  // namespace zorv
