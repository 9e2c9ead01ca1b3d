// The Clore API client: every write goes through clore_post and its answer is read as accepted,
// refused or unclear; the account's order list is read into rows. Every request carries the
// key in the "auth" header and nothing is sent without a key. Awaited one at a time in the
// GPU-venue task.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "market/venue_pace.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

// What a Clore call needs, built by the task for each pass.
struct CloreCall {
  const HttpClient& client;
  std::optional<std::string> api_key;  // none: nothing is sent
};

struct CloreAccepted {
  Json answer;  // the whole object; callers read their own members
};
struct CloreRefused {
  int64_t code = 0;   // never 0
  std::string error;  // at most 80 characters
  std::optional<double> min_price;
  // A refused price change: the largest step down Clore allows (BTC a day) and the seconds
  // until it allows the next lowering.
  std::optional<double> max_step;
  std::optional<int64_t> time_to_lowering;
};
struct CloreUnclear {};
using CloreAnswer = std::variant<CloreAccepted, CloreRefused, CloreUnclear>;

struct ClorePostResult {
  CloreAnswer answer = CloreUnclear{};
  std::optional<Json> body;  // the answer body when it was JSON
};

inline constexpr size_t kCloreErrorChars = 80;

// "https://api.clore.ai" and the path, through the outbound rewrite.
OutboundUrl clore_api_url(std::string_view path);

// An object whose "code" is a JSON integer: 0 accepted, else refused; anything else unclear.
CloreAnswer clore_answer(const std::optional<Json>& body);
// "done", the refusal's error text or "code {}", "no clear answer from Clore".
std::string clore_answer_text(const CloreAnswer& answer);
// The answer to a write with its HTTP status, by the rule every venue keeps: an acceptance
// counts only with a 2xx status, a refusal with a 2xx or 4xx (not 408 or 429); every other
// status is unclear whatever the body says.
ClorePostResult clore_post_result(long status, std::string_view body);
bool clore_accepted(const CloreAnswer& answer);
bool clore_refused(const CloreAnswer& answer);

// Clore's code for a request it turned away unread.
inline constexpr int64_t kCloreBusyCode = 5;

// What an answer to a rental request means.
enum class CloreCreateMeaning {
  kMade,       // accepted: Clore made the order (its id, when the answer names one)
  kAtMinimum,  // refused naming Clore's minimum price: one more request, at that price
  kBusy,       // code 5 naming no price: asked again at a later pass, counted as an attempt
  kRefused,    // any other refusal: the server is skipped
  kUnclear,    // Clore may have made it: it waits to be listed and is never asked again
};
CloreCreateMeaning clore_create_meaning(const CloreAnswer& answer);

// The new order's id of an accepted answer: "order_id" when that member exists (a value that
// is not a JSON integer gives none), else the value at "/order/id".
std::optional<int64_t> clore_answer_order_id(const Json& answer);

// Clore's rate-limit answer: code 5 naming no price (with a price it is a price refusal).
bool clore_slowed(const HttpResponse& answer);

// Sends one write (POST, JSON body, "auth" header) at Clore's pace. No key, a transport failure
// or a body that is not JSON gives Unclear. A slow-down answer goes again only when asked (what
// ends exposure); anything else is never sent twice.
Task<ClorePostResult> clore_post(const CloreCall& call, std::string path, const Json& body,
                                 SlowDown on_slow_down = SlowDown::kReturn);

// One row of the account's order list; a missing member or one of another type reads as the
// default.
struct CloreOrderRow {
  int64_t id = 0;
  int64_t server = 0;      // "si"
  int64_t created_at = 0;  // "ct", Unix seconds
  bool spot = false;
  std::string currency;
  double price_btc_day = 0;  // the whole order's bid
  bool paused = false;
  bool online = true;
  double spend_btc = 0;
  std::vector<std::string> gpu_array;
  Json row;  // the element as read ("type", "image", "env", "ports", "command")

  uint32_t gpu_count() const { return gpu_array.empty() ? 1 : uint32_t(gpu_array.size()); }
  std::string card_name() const { return gpu_array.empty() ? std::string() : gpu_array.front(); }
  // A spot order paid in bitcoin with an id: the only rows the agent acts on.
  bool is_ours_to_handle() const { return spot && id != 0 && currency == "bitcoin"; }
};

// The keys of an order row: none unless "id" is a non-zero JSON integer; "si" and "ct" 0 when
// absent or not integers.
struct CloreOrderKeys {
  int64_t id = 0;
  int64_t si = 0;
  int64_t ct = 0;
};
std::optional<CloreOrderKeys> parse_clore_order_keys(const Json& row);

// A row without keys keeps id, server and creation 0, so no step acts on it.
CloreOrderRow read_clore_order_row(const Json& element);
// The rows of a GET /v1/my_orders answer: a 2xx status, a JSON body and an "orders" array;
// none otherwise (an unreadable read). Clore's "code" is not read here.
std::optional<std::vector<CloreOrderRow>> read_clore_orders(long status, std::string_view body);
// The same for a body already parsed (null when it was not JSON).
std::optional<std::vector<CloreOrderRow>> read_clore_orders(long status, const Json* parsed);

// GET on the Clore API with the "auth" header, at Clore's pace and sent again after a slow-down:
// the answer, or the transport's error text ("no Clore key", and nothing sent, without a key).
Task<std::expected<HttpResponse, std::string>> clore_get(
    const CloreCall& call, std::string path,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// GET /v1/my_orders; none when no key is set or the read is unreadable.
Task<std::optional<std::vector<CloreOrderRow>>> clore_my_orders(const CloreCall& call);

}  // namespace zorv
