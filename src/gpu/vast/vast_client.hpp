// The Vast agent's authorised calls (instances, account, start, re-bid, destroy), the destroy of
// one held instance with its books and history, and the Vast event lists. Run inside the GPU
// task, one request at a time.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/vast/vast_history.hpp"
#include "gpu/vast/vast_state.hpp"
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

// The answer as JSON (null for a 2xx body that is no JSON), else one text for the operator:
// "no ZORV_VAST_KEY", "Vast unreachable: {}" or "Vast answered HTTP {} {}".
Task<std::expected<Json, std::string>> vast_request(const VastCall& call, std::string_view path,
                                                    std::string method, std::optional<Json> body);

// Ends the held instance at that position: books, history, the blocked list when asked, and a
// save. Past the end of the list nothing happens.
Task<void> destroy_vast_instance(const VastCall& call, size_t position, std::string reason,
                                 bool block, RentalEndKind how, int64_t now);

// One event in both lists; the alert flag marks the events that move money.
void vast_note_event(VastState& state, int64_t now, std::string text, bool alert);

}  // namespace zorv
