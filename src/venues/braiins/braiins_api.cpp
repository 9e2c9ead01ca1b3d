#include "venues/braiins/braiins_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/hosts.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace zorv {

std::string braiins_api_base() { return fmt::format("https://{}/v2", kBraiinsApiHost); }

std::string braiins_reason(const Json& body) {
  if (!body.is_object()) return {};
  const Json::json_pointer at("/details/0/reason");
  if (!body.contains(at)) return {};
  const Json& reason = body.at(at);
  return reason.is_string() ? reason.get<std::string>() : std::string();
}

std::string braiins_refusal_text(const BraiinsAnswer& answer) {
  const std::string message =
      answer.body.is_object() ? json_text(answer.body, "message").value_or("") : "";
  return fmt::format("HTTP {} {} {}", answer.status, braiins_reason(answer.body), message);
}

AnswerClass braiins_answer_class(const BraiinsAnswer& answer) {
  // A 2xx is Braiins' success whatever it holds; only another status says what was refused.
  const bool success = answer.status >= 200 && answer.status <= 299;
  const std::string reason = braiins_reason(answer.body);
  const bool said = !success && reason != "OUTCOME_PENDING" &&
                    (!reason.empty() || (answer.body.is_object() &&
                                         !json_text(answer.body, "message").value_or("").empty()));
  return answer_class(answer.status, true, said);
}

std::optional<int64_t> parse_rate_reset(std::optional<std::string> header) {
  if (!header) return std::nullopt;
  const std::string_view text = trim_ws(*header);
  int64_t secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return std::clamp<int64_t>(secs, 0, 3600);
}

Task<std::expected<BraiinsAnswer, std::string>> braiins_request(const BraiinsCall& call,
                                                                std::string method,
                                                                std::string path,
                                                                std::optional<Json> body) {
  if (!call.settings.api_key) co_return std::unexpected(std::string("no ZORV_BRAIINS_KEY"));
  HttpRequest request{.method = std::move(method),
                      .url = rewrite_outbound_url(braiins_api_base() + path),
                      .timeout = std::chrono::seconds(15)};
  request.headers.emplace_back("Authorization", "Bearer " + *call.settings.api_key);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = write_json(*body);
  }
  auto sent = co_await call.client.send(std::move(request));
  if (!sent) co_return std::unexpected("timeout or network: " + cut_chars(sent.error(), 80));
  BraiinsAnswer answer;
  answer.status = static_cast<uint16_t>(std::clamp<long>(sent->status, 0, 65535));
  answer.rate_reset = parse_rate_reset(sent->header("X-RateLimit-Reset"));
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
  if (!body.is_object()) body = Json::object();
  if (!json_text(body, "request_id")) body["request_id"] = uuid_v4();
  BraiinsWriteError last;
  std::chrono::milliseconds wait{0};
  for (int tries = 0; tries < 3; ++tries) {
    if (tries > 0) {
      const std::chrono::milliseconds pause = std::max(wait, call.retry_pause * tries);
      if (pause.count() > 0) co_await sleep_real(pause);
    }
    wait = std::chrono::milliseconds(0);
    std::optional<Json> sent_body = body;
    auto answer = co_await braiins_request(call, method, path, std::move(sent_body));
    if (!answer) {
      last = BraiinsWriteError{answer.error(), true, std::nullopt};
      continue;
    }
    const AnswerClass kind = braiins_answer_class(*answer);
    if (kind == AnswerClass::kAnswer) co_return std::move(answer->body);
    const std::string text = braiins_refusal_text(*answer);
    if (kind == AnswerClass::kRefusal)
      co_return std::unexpected(BraiinsWriteError{text, false, std::nullopt});
    last = BraiinsWriteError{text, true, std::nullopt};
    if (answer->status == 429 && answer->rate_reset) {
      last.rate_reset = answer->rate_reset;
      // Braiins asked for a wait longer than a tick may hold the cycle: the outcome stays open.
      if (*answer->rate_reset > kBraiinsLongestRateWait) break;
      wait = std::chrono::seconds(*answer->rate_reset);
    }
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace zorv
