#include "venues/braiins/braiins_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/hosts.hpp"
#include "market/venue_pace.hpp"
#include "platform/text.hpp"

namespace zorv {

std::string braiins_api_base() { return fmt::format("https://{}/v1", kBraiinsApiHost); }

std::string braiins_reason_text(std::string_view header) {
  return cut_chars(single_line(utf8_lossy(percent_decode(trim_ws(header)))), 200);
}

std::string braiins_refusal_text(const BraiinsAnswer& answer) {
  if (answer.reason.empty()) return fmt::format("HTTP {}", answer.status);
  return fmt::format("HTTP {} {}", answer.status, answer.reason);
}

AnswerClass braiins_answer_class(const BraiinsAnswer& answer) {
  const bool success = answer.status >= 200 && answer.status <= 299;
  const bool said = !success && !answer.reason.empty();
  return answer_class(answer.status, true, said);
}

Task<std::expected<BraiinsAnswer, std::string>> braiins_request(const BraiinsCall& call,
                                                                std::string method,
                                                                std::string path,
                                                                std::optional<Json> body) {
  if (!call.settings.api_key) co_return std::unexpected(std::string("no ZORV_BRAIINS_KEY"));
  // A read or a cancel goes again after a slow-down; a bid or an edit never.
  const PacedCall pace{VenueEndpoint::kBraiinsAccount, slow_down_by_method(method)};
  HttpRequest request{.method = std::move(method),
                      .url = rewrite_outbound_url(braiins_api_base() + path),
                      .timeout = std::chrono::seconds(15)};
  request.headers.emplace_back("apikey", *call.settings.api_key);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = write_json(*body);
  }
  auto sent = co_await paced_send(call.client, std::move(request), pace);
  if (!sent) co_return std::unexpected("timeout or network: " + cut_chars(sent.error(), 80));
  BraiinsAnswer answer;
  answer.status = static_cast<uint16_t>(std::clamp<long>(sent->status, 0, 65535));
  if (std::optional<std::string> reason = sent->header("grpc-message"))
    answer.reason = braiins_reason_text(*reason);
  std::string text = utf8_lossy_taken(std::move(sent->body));
  if (std::optional<Json> parsed = parse_json(text))
    answer.body = std::move(*parsed);
  else
    answer.body = Json{{"message", cut_chars(text, 200)}};
  co_return answer;
}

Task<std::expected<Json, BraiinsWriteError>> braiins_write_request(const BraiinsCall& call,
                                                                   std::string method,
                                                                   std::string path, Json body) {
  std::optional<Json> sent_body = std::move(body);
  auto answer =
      co_await braiins_request(call, std::move(method), std::move(path), std::move(sent_body));
  if (!answer) co_return std::unexpected(BraiinsWriteError{answer.error(), true, false});
  const AnswerClass kind = braiins_answer_class(*answer);
  if (kind == AnswerClass::kAnswer) co_return std::move(answer->body);
  co_return std::unexpected(BraiinsWriteError{
      braiins_refusal_text(*answer), kind != AnswerClass::kRefusal, answer->status == 429});
}

}  // namespace zorv
