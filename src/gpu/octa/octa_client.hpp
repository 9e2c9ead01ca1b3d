// The OctaSpace agent's authorised calls and its two stops: the pending rentals known only by
// their session id, and one session of the held list. A stop is sent whatever the audit log's
// state (its intent then waits in the pending backlog). Run inside the GPU task, one request at
// a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/octa/octa_state.hpp"
#include "gpu/venue_text.hpp"
#include "market/venue_pace.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

// Built by the GPU task for each call: the shared client and the OctaSpace record.
struct OctaCall {
  const HttpClient& client;
  OctaState& state;
};

inline constexpr std::chrono::seconds kOctaRequestTimeout{20};

// (status, JSON) for every status: null for a body that is no JSON (or past the client's cap).
using OctaAnswer = std::expected<VenueReply, std::string>;

// "https://" and the OctaSpace API host.
std::string octa_api_base();
// "no ZORV_OCTA_KEY" sends nothing; "OctaSpace unreachable: {}" names no address. Sent at
// OctaSpace's pace; a slow-down answer goes again as the method says, or as given (a stop goes
// again).
Task<OctaAnswer> octa_request(const OctaCall& call, std::string method, std::string url,
                              std::optional<Json> body,
                              std::optional<SlowDown> on_slow_down = std::nullopt);
// The first text of `error`, `message` and `detail`, cleaned and cut to 160 characters.
std::string octa_error_text(const Json& answer);

// Tries once to stop every pending rental; a failed stop stays pending with now as its time, one
// OctaSpace took waits for the session list.
Task<void> octa_stop_session(const OctaCall& call, std::string reason, int64_t now);
// Sends the stop of the held session at that position; one OctaSpace takes waits, the session
// still held, until the session list no longer shows it. Past the end of the list nothing
// happens.
Task<void> octa_stop_machine(const OctaCall& call, size_t position, std::string reason, bool block,
                             int64_t now);
// A stop OctaSpace carried out (the list no longer shows the session, none for a pending one):
// told once, with a held session's charges and the extra of a stop before its shortest rental.
void octa_stop_done(OctaState& state, const std::string& id, const OctaSession* session,
                    const GpuStopSent& stop, int64_t now);

}  // namespace zorv
