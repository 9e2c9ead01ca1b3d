// The send both rental clients share once they have built their request.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/venue_text.hpp"
#include "market/venue_pace.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

using VenueAnswer = std::expected<VenueReply, std::string>;

// Sends the request with the JSON body, if any, at the venue's pace. No answer gives "{venue}
// unreachable: …" with the address taken out; every status is an answer, with a null body when
// it was no JSON or larger than the request's cap.
Task<VenueAnswer> send_venue_request(const HttpClient& client, HttpRequest request,
                                     std::optional<Json> body, std::string_view venue,
                                     PacedCall pace);

}  // namespace zorv
