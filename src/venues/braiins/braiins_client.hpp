// The Braiins Hashpower account client, in the form of Braiins' published OpenAPI document:
// base "https://{api host}/v1", the key in the "apikey" header only (no text here holds it),
// refusal reasons in the URL-encoded "grpc-message" answer header. One request per call, never
// repeated here: Braiins promises no idempotency key, so a write whose outcome is open is never
// sent again and the caller looks for it in the account's listings instead. Stateless; runs on
// the caller's task, one request at a time.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "market/order_intent.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "venues/braiins/braiins_venue.hpp"

namespace zorv {

// A 429 holds every further request this long: Braiins allows 100 requests a minute per key and
// names no wait of its own.
inline constexpr int64_t kBraiinsRateHoldSecs = 60;

// The account's paths, after the base.
inline constexpr std::string_view kBraiinsBidPath = "/spot/bid";
inline constexpr std::string_view kBraiinsCurrentBidsPath = "/spot/bid/current";
inline constexpr std::string_view kBraiinsBidDetailPath = "/spot/bid/detail/";
inline constexpr std::string_view kBraiinsSettingsPath = "/spot/settings";
inline constexpr std::string_view kBraiinsFeePath = "/spot/fee";
inline constexpr std::string_view kBraiinsBalancePath = "/account/balance";

// One Braiins call context: the shared client and the bid manager's record (its key).
// Borrowed: it must outlive every call it is passed to.
struct BraiinsCall {
  const HttpClient& client;
  BraiinsSettings& settings;
};

struct BraiinsAnswer {
  uint16_t status = 0;
  Json body;
  std::string reason;  // the decoded "grpc-message" header, one line; empty when none
};

struct BraiinsWriteError {
  std::string text;
  bool outcome_pending = false;  // Braiins may have carried the write out
  bool rate_limited = false;     // answered 429
};

// "https://{api host}/v1".
std::string braiins_api_base();

// What a write's answer means, by the rule every venue keeps: a 2xx is an answer; a 4xx other
// than 408 and 429 whose grpc-message names what was refused is a refusal; anything else (408,
// 429, a 5xx, a 4xx that says nothing) is unclear: its outcome is open.
AnswerClass braiins_answer_class(const BraiinsAnswer& answer);

// "no ZORV_BRAIINS_KEY" without a key (nothing sent); "timeout or network: {}" when nothing came
// back. The status is not judged here; a body that is not JSON becomes {"message": its start}.
Task<std::expected<BraiinsAnswer, std::string>> braiins_request(const BraiinsCall& call,
                                                                std::string method,
                                                                std::string path,
                                                                std::optional<Json> body);

// One try of a write: a 2xx gives its body; otherwise "HTTP {status} {reason}" (the reason left
// out when there is none), pending unless braiins_answer_class calls it a refusal.
Task<std::expected<Json, BraiinsWriteError>> braiins_write_request(const BraiinsCall& call,
                                                                   std::string method,
                                                                   std::string path, Json body);

// The failure text of an answer that is no success: "HTTP {status}", then " {reason}" when the
// answer gave one.
std::string braiins_refusal_text(const BraiinsAnswer& answer);
// The grpc-message header's text: percent-decoded, made one line, at most 200 characters.
std::string braiins_reason_text(std::string_view header);

}  // namespace zorv
