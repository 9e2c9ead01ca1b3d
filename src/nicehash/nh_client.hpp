// The NiceHash API v2 client: the signed header set, the five calls that change the account
// (cancel, create, refill, price-and-limit update, find-or-create pool), the price down-step
// walk and the short order id. Every URL goes through rewrite_outbound_url; nothing here
// retries, audits or decides. Stateless; the calls may run on any task, one request each
// (two when a pool has to be created). Arguments passed by reference must outlive the awaited
// call.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "records/safety.hpp"  // is_plain_order_id

namespace zorv {

inline constexpr std::string_view kNhAlgorithm = "SHA256ASICBOOST";

// Request paths on the NiceHash API (before the sandbox rewrite; these are what gets signed).
inline constexpr std::string_view kNhOrderPath = "/main/api/v2/hashpower/order";
inline constexpr std::string_view kNhPoolsPath = "/main/api/v2/pools";
inline constexpr std::string_view kNhPoolPath = "/main/api/v2/pool";
inline constexpr std::string_view kNhPoolsQuery = "page=0&size=100";
inline constexpr std::string_view kNhMyOrdersPath = "/main/api/v2/hashpower/myOrders";
inline constexpr std::string_view kNhWalletPath = "/main/api/v2/accounting/account2/BTC";
inline constexpr std::string_view kNhWalletQuery = "extendedResponse=true";

// The SHA256ASICBOOST market's factors as the algorithms answer gave them (null when start-up
// could not read them); copied into the order bodies unchanged.
struct AlgoFactors {
  Json market_factor;
  Json display_market_factor;
  double price_down_step = 0.0;  // magnitude; 0 when missing or unreadable
};

// "https://" and the NiceHash API host, without a trailing slash.
std::string nh_api_base();
// nh_api_base() + path (+ "?" + query when there is one), through the sandbox rewrite.
OutboundUrl nh_api_url(std::string_view path, std::string_view query = {});

// Milliseconds to add to the local clock: serverTime - local_ms, 0 when the answer has no
// whole serverTime of at least 1 or the difference overflows.
int64_t nh_offset_from_server_time(const Json& answer, int64_t local_ms);
// An offset of more than a day is a broken clock on one side, not a time to sign with.
inline constexpr int64_t kNhMaxTimeOffsetMs = 86'400'000;
// The warning for an offset beyond ±24 h (which is then not used); none within the bound.
std::optional<std::string> nh_offset_refusal(int64_t offset_ms);
// now_utc() in ms plus the offset, saturating.
int64_t nh_now_ms(int64_t time_offset_ms);

// ---- Signing ----

// The signed message: key, time, nonce, "", org, "", method, path, query joined by one zero byte,
// then a zero byte and the body when there is one.
std::string nh_signature_message(std::string_view api_key, std::string_view x_time,
                                 std::string_view nonce, std::string_view org_id,
                                 std::string_view method, std::string_view path,
                                 std::string_view query, std::optional<std::string_view> body);

// The header set for fixed time, nonce and request id, in wire order and lower case. An invalid
// value fails with a text naming the header only (its value may hold the API key).
std::expected<HttpHeaders, std::string> nh_signed_headers_at(
    const CoreSettings& settings, int64_t x_time_ms, std::string_view nonce,
    std::string_view request_id, std::string_view method, std::string_view path,
    std::string_view query, std::optional<std::string_view> body);

// The header set of every signed request: X-Time from now_utc() plus the offset, fresh UUIDs.
std::expected<HttpHeaders, std::string> nh_signed_headers(
    const CoreSettings& settings, int64_t time_offset_ms, std::string_view method,
    std::string_view path, std::string_view query, std::optional<std::string_view> body);

// One signed answer: the status and the whole body as text (bytes that are not UTF-8 replaced).
struct NhAnswer {
  long status = 0;
  std::string text;
};

// One NiceHash call context: the shared client, the settings with the keys and the watch-only
// flag, the server-time offset and the algorithm factors. Borrowed: it must outlive every call
// it is passed to.
struct NhCall {
  const HttpClient& client;
  const CoreSettings& settings;
  int64_t time_offset_ms = 0;
  const AlgoFactors& factors;
};

// Signs and sends one request (the own-orders and wallet reads use this too). Fails with the
// header error or the HTTP client's text; the status is not judged here.
Task<std::expected<NhAnswer, std::string>> nh_signed_send(const NhCall& nh, std::string method,
                                                          std::string path, std::string query,
                                                          std::optional<std::string> body);

// ---- Wire forms and bodies ----

// Sats as BTC text: "-" for negatives, whole coins, ".", eight digits.
std::string nh_amount_text(int64_t sats);
// price × 10000 rounded half away from zero, / 10000.
double nh_round_price(double price);
// The limit with exactly four decimals, correctly rounded.
std::string nh_limit_text(double limit_ehs);

std::string nh_create_order_body(const AlgoFactors& factors, std::string_view market,
                                 std::string_view pool_id, double price, double limit_ehs,
                                 int64_t amount_sats);
std::string nh_refill_body(int64_t amount_sats);
std::string nh_update_price_limit_body(const AlgoFactors& factors, double price, double limit_ehs);
std::string nh_create_pool_body(const TradingLimits& limits, std::string_view user_name);

// ---- The calls ----

Task<std::expected<void, std::string>> nh_cancel_order(const NhCall& nh, std::string order_id);

// Gives the new order's id; "?" when a 2xx answer carries no text id (the order exists).
Task<std::expected<std::string, std::string>> nh_create_order(const NhCall& nh, std::string market,
                                                              std::string pool_id, double price,
                                                              double limit_ehs,
                                                              int64_t amount_sats);
// The create call's reading of its answer: the id, "?" as above, or the status or JSON fault.
std::expected<std::string, std::string> read_create_order_answer(const NhAnswer& answer);

Task<std::expected<void, std::string>> nh_refill_order(const NhCall& nh, std::string order_id,
                                                       int64_t amount_sats);

// In watch-only: success at once, nothing sent.
Task<std::expected<void, std::string>> nh_update_price_limit(const NhCall& nh, std::string order_id,
                                                             double price, double limit_ehs);

// The id of the first pool on the first list page with the configured stratum host and this
// user name; creates the pool when there is none.
Task<std::expected<std::string, std::string>> nh_ensure_pool(const NhCall& nh,
                                                             std::string user_name);
Task<std::expected<std::string, std::string>> nh_ensure_pool(const NhCall& nh,
                                                             std::string user_name,
                                                             const TradingLimits& limits);
// The ensure call's readings: the id of the first pool in a list answer with this stratum host
// and user name (none when the answer is not a 2xx list or holds no such pool), and the id of a
// created pool or why there is none.
std::optional<std::string> find_pool_in_list(const NhAnswer& answer, std::string_view host,
                                             std::string_view user_name);
std::expected<std::string, std::string> read_create_pool_answer(const NhAnswer& answer);

// ---- Helpers ----

// The SHA256ASICBOOST price down-step found anywhere in the value, as a magnitude.
std::optional<double> algo_down_step(const Json& value);
// An order id as texts show it: the first 8 characters (not bytes) when the part before its
// first "-" is that long (a UUID's first group), else up to 16, so orders stay told apart.
std::string short_id(std::string_view id);

}  // namespace zorv
