#include "venues/mrr/mrr_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "market/order_intent.hpp"
#include "market/venue_pace.hpp"
#include "platform/crypto.hpp"
#include "platform/numbers.hpp"

namespace zorv::mrr {

MrrCall mrr_call(const HttpClient& client, MrrAgentSettings& agent) {
  return MrrCall{client, agent.credentials, agent.last_nonce};
}

std::string mrr_api_base() { return fmt::format("https://{}/api/v2", kMrrApiHost); }

int64_t mrr_next_nonce(int64_t& last_nonce, int64_t now_ms) {
  const int64_t next = last_nonce < INT64_MAX ? last_nonce + 1 : last_nonce;
  last_nonce = std::max(now_ms, next);
  return last_nonce;
}

std::string_view mrr_endpoint(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string mrr_signature(const MrrCredentials& credentials, int64_t nonce,
                          std::string_view endpoint) {
  return hmac_sha1_hex(credentials.secret, fmt::format("{}{}{}", credentials.key, nonce, endpoint));
}

HttpRequest mrr_request(std::string_view method, std::string_view path, std::string_view query,
                        const std::optional<Json>& body, const MrrCredentials* credentials,
                        int64_t nonce) {
  HttpRequest request{
      .method = method == "POST" || method == "PUT" ? std::string(method) : std::string("GET"),
      .url = rewrite_outbound_url(fmt::format("{}{}{}", mrr_api_base(), path, query))};
  if (credentials) {
    request.headers.emplace_back("x-api-key", credentials->key);
    request.headers.emplace_back("x-api-nonce", std::to_string(nonce));
    request.headers.emplace_back("x-api-sign",
                                 mrr_signature(*credentials, nonce, mrr_endpoint(path)));
  }
  if (body) {
    request.body = write_json(*body);
    request.headers.emplace_back("content-type", "application/json");
  }
  return request;
}

Task<std::expected<HttpResponse, std::string>> mrr_send(MrrCall call, std::string method,
                                                        std::string path, std::string query,
                                                        std::optional<Json> body) {
  const MrrCredentials* credentials = call.credentials ? &*call.credentials : nullptr;
  const int64_t nonce = credentials ? mrr_next_nonce(call.last_nonce, now_utc().unix_ms()) : 0;
  HttpRequest request = mrr_request(method, path, query, body, credentials, nonce);
  // A slow-down holds MRR's next requests; this one is not sent again, its nonce is spent.
  const PacedCall pace{VenueEndpoint::kMrr, SlowDown::kReturn};
  co_return co_await paced_send(call.client, std::move(request), pace);
}

Task<std::optional<Json>> mrr_signed_request(MrrCall call, std::string method, std::string path,
                                             std::string query, std::optional<Json> body) {
  if (!call.credentials) co_return std::nullopt;
  auto answer = co_await mrr_send(call, std::move(method), std::move(path), std::move(query),
                                  std::move(body));
  if (!answer) co_return std::nullopt;
  co_return parse_json(answer->body);
}

Task<std::optional<Json>> mrr_plain_get_json(const HttpClient& client, std::string url) {
  HttpRequest request{.method = "GET", .url = rewrite_outbound_url(url)};
  const PacedCall pace{VenueEndpoint::kMrr, SlowDown::kSendAgain};
  auto answer = co_await paced_send(client, std::move(request), pace);
  if (!answer) co_return std::nullopt;
  co_return parse_json(answer->body);
}

std::optional<std::string> mrr_error_message(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (const Json* data = json_get(answer, "data"); data && data->is_object())
    if (auto text = json_text(*data, "message")) return text;
  return json_text(answer, "message");
}

MrrRentAnswer mrr_rent_answer(const std::expected<HttpResponse, std::string>& sent) {
  MrrRentAnswer out;
  std::optional<uint16_t> status;
  std::optional<Json> answer;
  if (sent) {
    status = static_cast<uint16_t>(std::clamp<long>(sent->status, 0, 65535));
    answer = parse_json(sent->body);
  }
  const Json* success = answer && answer->is_object() ? json_get(*answer, "success") : nullptr;
  const bool said_no = success && success->is_boolean() && !success->get<bool>();
  const Json* data = success && !said_no ? json_get(*answer, "data") : nullptr;
  const Json* id = data && data->is_object() ? json_get(*data, "id") : nullptr;
  const std::optional<double> number = json_finite_number(id);
  int64_t rental = 0;
  if (id && id->is_string())
    rental = mrr_signed_integer(id->get<std::string>()).value_or(0);
  else if (number && *number == std::floor(*number))
    rental = saturating_i64(*number);
  const bool readable = success && success->is_boolean() && !said_no && rental > 0;
  switch (answer_class(status, readable, said_no)) {
    case AnswerClass::kAnswer: {
      out.kind = MrrRentAnswer::Kind::kRented;
      out.rental_id = rental;
      const Json* price = json_get(*data, "price");
      out.paid_btc =
          json_finite_number(price && price->is_object() ? json_get(*price, "paid") : nullptr);
      break;
    }
    case AnswerClass::kRefusal:
      out.kind = MrrRentAnswer::Kind::kRefused;
      out.reason = mrr_error_message(*answer).value_or("no reason given");
      break;
    case AnswerClass::kUnclear:
      break;
  }
  return out;
}

}  // namespace zorv::mrr
