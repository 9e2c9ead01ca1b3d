// The Vast agent's authorised calls (instances, account, the rental create, start, re-bid,
// destroy), each money action after its ORDER_INTENT record and read by the one rule of answer
// classes; the destroy of one held instance with its books and history, and the Vast event
// lists. Run inside the GPU task, one request at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/gpu_pass.hpp"
#include "gpu/vast/vast_history.hpp"
#include "gpu/vast/vast_state.hpp"
#include "market/order_intent.hpp"
#include "market/venue_pace.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

// Built by the GPU task for each call: the shared client and the Vast record.
struct VastCall {
  const HttpClient& client;
  VastState& state;
};

inline constexpr std::chrono::seconds kVastRequestTimeout{20};
inline constexpr size_t kVastMaxBody = 4 * 1024 * 1024;

// "https://" and the Vast API host.
std::string vast_api_base();
// The endpoint whose published limit a request keeps.
VenueEndpoint vast_endpoint(std::string_view method, std::string_view path);

// The answer as JSON (null for a 2xx body that is no JSON), else one text for the operator:
// "no ZORV_VAST_KEY", "Vast unreachable: {}" or "Vast answered HTTP {} {}". Every Vast call goes
// at its endpoint's pace.
Task<std::expected<Json, std::string>> vast_request(const VastCall& call, std::string method,
                                                    std::string_view path,
                                                    std::optional<Json> body);

// One money action: the ORDER_INTENT it is sent after (the action word, the offer or instance it
// names and its figures), the request, and what a usable 2xx body must give.
struct VastAction {
  std::string_view intent;
  std::string id;
  Json figures;
  std::string path;
  std::string method;
  std::optional<Json> body;
  std::chrono::seconds timeout = kVastRequestTimeout;
  std::function<bool(const Json&)> readable;  // none: any JSON object
  // A destroy or cut: sent whatever the audit log's state, its intent kept in the backlog.
  bool ends_exposure = false;
};
// The answer to one: its class, the status (none: no answer), the body as JSON (null when it is
// none) and as text, and for anything but an answer the text for the operator ("Vast
// unreachable: {}" or "Vast answered HTTP {} {}").
struct VastActionAnswer {
  AnswerClass kind = AnswerClass::kUnclear;
  std::optional<uint16_t> status;
  Json body;
  std::string raw;
  std::string text;
  std::string audit_note;  // audit_failing_note of an exposure-ending intent; empty otherwise
};
// A refusal is a 4xx, or a 2xx with `success` false, whose msg, error, detail or message says
// why; a 2xx otherwise is an answer when readable; everything else is unclear.
AnswerClass vast_answer_class(std::optional<uint16_t> status, const Json& body, bool readable);
// Writes the intent, then sends. Nothing is sent without a key ("no ZORV_VAST_KEY"), nor when
// the intent of what adds exposure can't be written ("ZORV's audit log can't be written ({}), so
// nothing was sent"); what ends exposure is sent whatever the log's state.
Task<std::expected<VastActionAnswer, std::string>> vast_action(const VastCall& call,
                                                               VastAction action);

// Sends the destroy of the held instance at that position (the blocked list when asked) and
// saves; one Vast takes waits, the instance still held, until a listing no longer shows it.
// Past the end of the list nothing happens.
Task<void> destroy_vast_instance(const VastCall& call, size_t position, std::string reason,
                                 bool block, RentalEndKind how, int64_t now);
// A destroy Vast carried out (the listing no longer shows the instance): told once, with the
// instance's books, and its history closed.
void vast_destroy_done(VastState& state, const VastInstance& instance, const GpuStopSent& stop,
                       int64_t now);

// One event in both lists; the alert flag marks the events that move money.
void vast_note_event(VastState& state, int64_t now, std::string text, bool alert);

}  // namespace zorv
