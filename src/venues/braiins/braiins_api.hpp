// The Braiins Hashpower account client: one authorised request (every read, no retry), and the
// write that moves money, made safe to repeat by its request id and tried up to three times
// while its outcome is open. The key goes into the Authorization header only; no text here
// holds it. Stateless; runs on the caller's task, one request at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "market/order_intent.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "venues/braiins/braiins_records.hpp"

namespace zorv {

inline constexpr std::chrono::milliseconds kBraiinsRetryPause{2000};
// A 429 asking for a longer wait than this ends the write's tries (its outcome stays open).
inline constexpr int64_t kBraiinsLongestRateWait = 10;

// One Braiins call context: the shared client, the bid manager's record (its key) and the pause
// before a write's second try (twice it before the third), waited in real time. Borrowed: it
// must outlive every call it is passed to.
struct BraiinsCall {
  const HttpClient& client;
  BraiinsSettings& settings;
  std::chrono::milliseconds retry_pause = kBraiinsRetryPause;
};

struct BraiinsAnswer {
  uint16_t status = 0;
  Json body;
  std::optional<int64_t> rate_reset;  // X-RateLimit-Reset, seconds
};

struct BraiinsWriteError {
  std::string text;
  bool outcome_pending = false;  // Braiins may have carried the write out
  std::optional<int64_t> rate_reset;
};

// "https://{api host}/v2".
std::string braiins_api_base();

// What a write's answer means, by the rule every venue keeps: a 2xx is an answer; a 4xx that
// names what was refused (a reason or a message) is a refusal; anything else (408, 429, a 5xx
// whatever its body, a 4xx that says nothing, "OUTCOME_PENDING") is unclear: its outcome is open.
AnswerClass braiins_answer_class(const BraiinsAnswer& answer);

// "no ZORV_BRAIINS_KEY" without a key (nothing sent); "timeout or network: {}" when nothing came
// back. The status is not judged here; a body that is not JSON becomes {"message": its start}.
Task<std::expected<BraiinsAnswer, std::string>> braiins_request(const BraiinsCall& call,
                                                                std::string method,
                                                                std::string path,
                                                                std::optional<Json> body);

// Adds "request_id" (a new UUID) unless the body holds one, then tries up to three times: a 2xx
// gives its body; an open outcome (braiins_answer_class) or no answer tries again, and ends as
// pending after the third; a refusal is decided, "HTTP {status} {reason} {message}".
Task<std::expected<Json, BraiinsWriteError>> braiins_write_request(const BraiinsCall& call,
                                                                   std::string method,
                                                                   std::string path, Json body);

// The failure text of a refused answer: "HTTP {} {} {}" with the status, /details/0/reason and
// "message" (each empty when missing).
std::string braiins_refusal_text(const BraiinsAnswer& answer);
// The text at /details/0/reason, empty when there is none.
std::string braiins_reason(const Json& body);
// X-RateLimit-Reset as whole seconds, 0..3600; none when missing or no number.
std::optional<int64_t> parse_rate_reset(std::optional<std::string> header);

}  // namespace zorv
