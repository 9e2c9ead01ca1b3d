#include "gpu/venue_request.hpp"

#include "platform/text.hpp"

namespace zorv {

Task<VenueAnswer> send_venue_request(const HttpClient& client, HttpRequest request,
                                     std::optional<Json> body, std::string_view venue,
                                     PacedCall pace) {
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = write_json(*body);
  }
  // A body past the cap is an answer all the same, read as no JSON.
  request.count_past_limit = true;
  const OutboundUrl sent_to = request.url;
  auto sent = co_await paced_send(client, std::move(request), pace);
  // The body is read inside the one transfer, so a body broken off fails it like any other
  // transport fault.
  if (!sent)
    co_return std::unexpected(std::string(venue) +
                              " unreachable: " + http_error_without_address(sent.error(), sent_to));
  VenueReply reply{.status = static_cast<uint16_t>(sent->status)};
  if (!sent->body_cut)
    if (std::optional<Json> parsed = parse_json(utf8_lossy_taken(std::move(sent->body))))
      reply.body = std::move(*parsed);
  co_return reply;
}

}  // namespace zorv
