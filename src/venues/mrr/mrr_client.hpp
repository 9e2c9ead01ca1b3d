// The MiningRigRentals API v2 client: requests signed with HMAC-SHA1 over key, nonce and
// endpoint, nonces that only grow (also across runs and a clock that steps back), and the
// unsigned reads used while no key is set. Runs on the engine loop's task, one request at a
// time; the call context borrows the agent's nonce, so it is not shared between threads.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "venues/mrr/mrr_state.hpp"

namespace zorv::mrr {

// One MRR call context: the shared client, the agent's key pair (none: nothing is signed) and
// its last nonce. Borrowed: it must outlive every call it is passed to.
struct MrrCall {
  const HttpClient& client;
  const std::optional<MrrCredentials>& credentials;
  int64_t& last_nonce;
};
MrrCall mrr_call(const HttpClient& client, MrrAgentSettings& agent);

// "https://{api host}/api/v2".
std::string mrr_api_base();
// The greater of now_ms and last + 1, which becomes last.
int64_t mrr_next_nonce(int64_t& last_nonce, int64_t now_ms);
// The path without its trailing "/"s: what is signed.
std::string_view mrr_endpoint(std::string_view path);
// hmac_sha1_hex(secret, key + nonce + endpoint).
std::string mrr_signature(const MrrCredentials& credentials, int64_t nonce,
                          std::string_view endpoint);
// The request as sent: base + path + query through the sandbox rewrite; the three x-api headers
// when credentials are given; the body's compact JSON with the JSON content type.
HttpRequest mrr_request(std::string_view method, std::string_view path, std::string_view query,
                        const std::optional<Json>& body, const MrrCredentials* credentials,
                        int64_t nonce);

// Signed when the call has credentials (a nonce taken from the shared clock), else plain. The
// transport's error text, or the answer whatever its status.
Task<std::expected<HttpResponse, std::string>> mrr_send(MrrCall call, std::string method,
                                                        std::string path, std::string query,
                                                        std::optional<Json> body);
// Without credentials nothing is sent. The answer's body as JSON whatever the status; none when
// nothing was sent, it failed or timed out, or the body is not JSON.
Task<std::optional<Json>> mrr_signed_request(MrrCall call, std::string method, std::string path,
                                             std::string query, std::optional<Json> body);
// A GET of a full https address through the sandbox rewrite, no headers of its own; the body as
// JSON whatever the status.
Task<std::optional<Json>> mrr_plain_get_json(const HttpClient& client, std::string url);

// The text at "/data/message", else at "message".
std::optional<std::string> mrr_error_message(const Json& answer);

// What the answer to a rental means, by the rule every venue keeps: a 2xx whose body says
// "success": true with a rental id is a rental; a 2xx or 4xx (408 and 429 aside) that says
// "success": false is a refusal (its reason "no reason given" when it names none); anything else
// (no answer, a 5xx whatever its body, a body that is no JSON, no "success", success without a
// rental id) is unclear: MRR may have rented.
struct MrrRentAnswer {
  enum class Kind { kRented, kRefused, kUnclear };
  Kind kind = Kind::kUnclear;
  int64_t rental_id = 0;
  std::optional<double> paid_btc;  // "/data/price/paid" when it reads
  std::string reason;              // of a refusal
};
MrrRentAnswer mrr_rent_answer(const std::expected<HttpResponse, std::string>& sent);

}  // namespace zorv::mrr
