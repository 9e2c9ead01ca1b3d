#include "nicehash/nh_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/clock.hpp"
#include "core/envfile.hpp"
#include "core/hosts.hpp"
#include "core/sim.hpp"
#include "market/venue_pace.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::string order_path(std::string_view id, std::string_view suffix = {}) {
  std::string path(kNhOrderPath);
  path += '/';
  path += id;
  path += suffix;
  return path;
}

std::expected<void, std::string> check_order_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("the order id is empty; nothing was sent"));
  if (!is_plain_order_id(id))
    return std::unexpected(std::string(
        "the order id holds characters other than 0-9, A-Z, a-z and \"-\"; nothing was sent"));
  return {};
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

std::string status_error(std::string_view prefix, const NhAnswer& answer) {
  return fmt::format("{}HTTP {}: {}", prefix, http_status_text(answer.status),
                     kept_answer_text(answer.text));
}

std::optional<double> down_step_walk(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, entry] : value.items()) {
      if (entry.is_string() && ascii_iequals(entry.get_ref<const std::string&>(), kNhAlgorithm)) {
        for (std::string_view name : {"down_step", "downStep", "priceDownStep"}) {
          double step = json_number(json_get(value, name));
          if (step != 0.0) return std::fabs(step);
        }
        break;
      }
    }
    for (const auto& [key, entry] : value.items())
      if (auto found = down_step_walk(entry)) return found;
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const auto& entry : value)
      if (auto found = down_step_walk(entry)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::string nh_api_base() { return fmt::format("https://{}", kNiceHashApiHost); }

OutboundUrl nh_api_url(std::string_view path, std::string_view query) {
  std::string url = nh_api_base();
  url += path;
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return rewrite_outbound_url(url);
}

int64_t nh_offset_from_server_time(const Json& answer, int64_t local_ms) {
  auto server = json_int(answer, "serverTime");
  if (!server || *server < 1) return 0;
  int64_t offset = 0;
  if (__builtin_sub_overflow(*server, local_ms, &offset)) return 0;
  return offset;
}

std::optional<std::string> nh_offset_refusal(int64_t offset_ms) {
  if (offset_ms >= -kNhMaxTimeOffsetMs && offset_ms <= kNhMaxTimeOffsetMs) return std::nullopt;
  return fmt::format(
      "NiceHash's server time is {:.1f} h away from this computer's clock - more than 24 h, so "
      "ZORV does not use it (check the clock)",
      static_cast<double>(offset_ms) / 3'600'000.0);
}

int64_t nh_now_ms(int64_t time_offset_ms) {
  int64_t at = 0;
  if (__builtin_add_overflow(now_utc().unix_ms(), time_offset_ms, &at))
    at = time_offset_ms < 0 ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
  return at;
}

std::string nh_signature_message(std::string_view api_key, std::string_view x_time,
                                 std::string_view nonce, std::string_view org_id,
                                 std::string_view method, std::string_view path,
                                 std::string_view query, std::optional<std::string_view> body) {
  std::string message;
  message.reserve(api_key.size() + x_time.size() + nonce.size() + org_id.size() + method.size() +
                  path.size() + query.size() + (body ? body->size() + 1 : 0) + 8);
  const std::string_view pieces[] = {api_key, x_time, nonce, {}, org_id, {}, method, path, query};
  bool first = true;
  for (std::string_view piece : pieces) {
    if (!first) message += '\0';
    first = false;
    message += piece;
  }
  if (body) {
    message += '\0';
    message += *body;
  }
  return message;
}

std::expected<HttpHeaders, std::string> nh_signed_headers_at(
    const CoreSettings& settings, int64_t x_time_ms, std::string_view nonce,
    std::string_view request_id, std::string_view method, std::string_view path,
    std::string_view query, std::optional<std::string_view> body) {
  const std::string x_time = fmt::format("{}", x_time_ms);
  const std::string message = nh_signature_message(settings.api_key, x_time, nonce, settings.org_id,
                                                   method, path, query, body);
  std::string auth = settings.api_key;
  auth += ':';
  auth += hmac_sha256_hex(settings.api_secret, message);
  HttpHeaders headers;
  headers.reserve(6);
  headers.emplace_back("x-time", x_time);
  headers.emplace_back("x-nonce", std::string(nonce));
  headers.emplace_back("x-request-id", std::string(request_id));
  headers.emplace_back("x-organization-id", settings.org_id);
  headers.emplace_back("x-auth", std::move(auth));
  headers.emplace_back("content-type", "application/json");
  for (const auto& [name, value] : headers)
    if (!valid_header_value(value))
      return std::unexpected(fmt::format("invalid HTTP header value for {}", name));
  return headers;
}

std::expected<HttpHeaders, std::string> nh_signed_headers(
    const CoreSettings& settings, int64_t time_offset_ms, std::string_view method,
    std::string_view path, std::string_view query, std::optional<std::string_view> body) {
  const int64_t x_time = nh_now_ms(time_offset_ms);
  const std::string nonce = uuid_v4();
  const std::string request_id = uuid_v4();
  return nh_signed_headers_at(settings, x_time, nonce, request_id, method, path, query, body);
}

Task<std::expected<NhAnswer, std::string>> nh_signed_send(const NhCall& nh, std::string method,
                                                          std::string path, std::string query,
                                                          std::optional<std::string> body) {
  std::optional<std::string_view> body_view;
  if (body) body_view = *body;
  auto headers = nh_signed_headers(nh.settings, nh.time_offset_ms, method, path, query, body_view);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  // A slow-down holds NiceHash's next requests; this one is not sent again as it stands, since its
  // nonce may be spent: a read comes again next cycle, signed anew, and a cancel is sent again
  // while the next listing still shows the order.
  const PacedCall pace{VenueEndpoint::kNiceHash, SlowDown::kReturn};
  HttpRequest request{.method = std::move(method),
                      .url = nh_api_url(path, query),
                      .headers = std::move(*headers),
                      .body = body ? std::move(*body) : std::string()};
  auto response = co_await paced_send(nh.client, std::move(request), pace);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return NhAnswer{response->status, utf8_lossy_taken(std::move(response->body))};
}

std::string nh_amount_text(int64_t sats) {
  const bool negative = sats < 0;
  // The magnitude of INT64_MIN only fits unsigned.
  const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(sats) : uint64_t(sats);
  return fmt::format("{}{}.{:08}", negative ? "-" : "", magnitude / 100000000u,
                     magnitude % 100000000u);
}

double nh_round_price(double price) { return std::round(price * 10000.0) / 10000.0; }

std::string nh_limit_text(double limit_ehs) { return fmt::format("{:.4f}", limit_ehs); }

std::string nh_create_order_body(const AlgoFactors& factors, std::string_view market,
                                 std::string_view pool_id, double price, double limit_ehs,
                                 int64_t amount_sats) {
  Json body = Json::object();
  body["algorithm"] = std::string(kNhAlgorithm);
  body["amount"] = nh_amount_text(amount_sats);
  body["displayMarketFactor"] = factors.display_market_factor;
  body["limit"] = nh_limit_text(limit_ehs);
  body["market"] = std::string(market);
  body["marketFactor"] = factors.market_factor;
  body["poolId"] = std::string(pool_id);
  body["price"] = nh_round_price(price);
  body["type"] = "STANDARD";
  return write_json(body);
}

std::string nh_refill_body(int64_t amount_sats) {
  Json body = Json::object();
  body["amount"] = nh_amount_text(amount_sats);
  return write_json(body);
}

std::string nh_update_price_limit_body(const AlgoFactors& factors, double price, double limit_ehs) {
  Json body = Json::object();
  body["displayMarketFactor"] = factors.display_market_factor;
  body["limit"] = limit_ehs;
  body["marketFactor"] = factors.market_factor;
  body["price"] = nh_round_price(price);
  return write_json(body);
}

std::string nh_create_pool_body(const TradingLimits& limits, std::string_view user_name) {
  const std::string_view account = user_name.substr(0, user_name.find('.'));
  Json body = Json::object();
  body["algorithm"] = std::string(kNhAlgorithm);
  body["name"] = fmt::format("{} {}", limits.pool_name, account);
  body["password"] = limits.pool_pass;
  body["stratumHostname"] = limits.pool_host;
  body["stratumPort"] = limits.pool_port;
  body["username"] = std::string(user_name);
  return write_json(body);
}

Task<std::expected<void, std::string>> nh_cancel_order(const NhCall& nh, std::string order_id) {
  if (auto ok = check_order_id(order_id); !ok) co_return std::unexpected(std::move(ok.error()));
  auto answer = co_await nh_signed_send(nh, "DELETE", order_path(order_id), "", std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!is_2xx(answer->status)) co_return std::unexpected(status_error("cancel ", *answer));
  co_return std::expected<void, std::string>{};
}

Task<std::expected<std::string, std::string>> nh_create_order(const NhCall& nh, std::string market,
                                                              std::string pool_id, double price,
                                                              double limit_ehs,
                                                              int64_t amount_sats) {
  std::string body =
      nh_create_order_body(nh.factors, market, pool_id, price, limit_ehs, amount_sats);
  auto answer = co_await nh_signed_send(nh, "POST", std::string(kNhOrderPath), "", std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_create_order_answer(*answer);
}

std::expected<std::string, std::string> read_create_order_answer(const NhAnswer& answer) {
  if (!is_2xx(answer.status)) return std::unexpected(status_error("", answer));
  auto json = parse_json(answer.text);
  if (!json) return std::unexpected(std::string("the create-order answer is not JSON"));
  // The order exists once NiceHash said 2xx; an answer without an id must not look like a
  // failure, or the next cycle would create a second order.
  return json_text(*json, "id").value_or("?");
}

Task<std::expected<void, std::string>> nh_refill_order(const NhCall& nh, std::string order_id,
                                                       int64_t amount_sats) {
  if (auto ok = check_order_id(order_id); !ok) co_return std::unexpected(std::move(ok.error()));
  auto answer = co_await nh_signed_send(nh, "POST", order_path(order_id, "/refill"), "",
                                        nh_refill_body(amount_sats));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!is_2xx(answer->status)) co_return std::unexpected(status_error("refill ", *answer));
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> nh_update_price_limit(const NhCall& nh, std::string order_id,
                                                             double price, double limit_ehs) {
  if (auto ok = check_order_id(order_id); !ok) co_return std::unexpected(std::move(ok.error()));
  if (nh.settings.watch_only) co_return std::expected<void, std::string>{};
  auto answer =
      co_await nh_signed_send(nh, "POST", order_path(order_id, "/updatePriceAndLimit"), "",
                              nh_update_price_limit_body(nh.factors, price, limit_ehs));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!is_2xx(answer->status)) co_return std::unexpected(status_error("", *answer));
  co_return std::expected<void, std::string>{};
}

Task<std::expected<std::string, std::string>> nh_ensure_pool(const NhCall& nh,
                                                             std::string user_name) {
  co_return co_await nh_ensure_pool(nh, std::move(user_name), trading_limits());
}

Task<std::expected<std::string, std::string>> nh_ensure_pool(const NhCall& nh,
                                                             std::string user_name,
                                                             const TradingLimits& limits) {
  auto list = co_await nh_signed_send(nh, "GET", std::string(kNhPoolsPath),
                                      std::string(kNhPoolsQuery), std::nullopt);
  if (!list) co_return std::unexpected(std::move(list.error()));
  if (auto id = find_pool_in_list(*list, limits.pool_host, user_name)) co_return std::move(*id);
  auto created = co_await nh_signed_send(nh, "POST", std::string(kNhPoolPath), "",
                                         nh_create_pool_body(limits, user_name));
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return read_create_pool_answer(*created);
}

std::optional<std::string> find_pool_in_list(const NhAnswer& answer, std::string_view host,
                                             std::string_view user_name) {
  if (!is_2xx(answer.status)) return std::nullopt;
  auto json = parse_json(answer.text);
  if (!json) return std::nullopt;
  const Json* pools = json_get(*json, "list");
  if (!pools || !pools->is_array()) return std::nullopt;
  for (const Json& pool : *pools) {
    if (!pool.is_object()) continue;
    if (json_text(pool, "stratumHostname").value_or("") != host) continue;
    if (json_text(pool, "username").value_or("") != user_name) continue;
    if (auto id = json_text(pool, "id")) return id;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> read_create_pool_answer(const NhAnswer& answer) {
  if (!is_2xx(answer.status)) return std::unexpected(status_error("create pool ", answer));
  auto json = parse_json(answer.text);
  if (!json) return std::unexpected(std::string("the create-pool answer is not JSON"));
  if (auto id = json_text(*json, "id")) return std::move(*id);
  return std::unexpected(
      fmt::format("create pool returned no id: {}", kept_answer_text(answer.text)));
}

std::optional<double> algo_down_step(const Json& value) { return down_step_walk(value); }

std::string short_id(std::string_view id) {
  // A NiceHash id is a UUID: its first group alone tells the account's orders apart. An id whose
  // first group is shorter ("sbx-order-2") would lose what tells it apart, so more of it stays.
  const size_t dash = id.find('-');
  const size_t group = count_chars(dash == std::string_view::npos ? id : id.substr(0, dash));
  return cut_chars(id, group >= 8 ? 8 : 16);
}

}  // namespace zorv
