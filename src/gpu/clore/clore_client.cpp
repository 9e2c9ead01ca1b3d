#include "gpu/clore/clore_client.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/hosts.hpp"
#include "gpu/venue_text.hpp"
#include "market/order_intent.hpp"
#include "platform/text.hpp"

namespace zorv {
namespace {

int64_t int_or_zero(const Json& object, std::string_view key) {
  return json_as_int(json_member(object, key)).value_or(0);
}

bool bool_or(const Json& object, std::string_view key, bool fallback) {
  const Json* v = json_member(object, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

HttpHeaders clore_headers(const std::string& key, bool with_body) {
  HttpHeaders headers{{"auth", key}};
  if (with_body) headers.emplace_back("Content-Type", "application/json");
  return headers;
}

}  // namespace

OutboundUrl clore_api_url(std::string_view path) {
  return rewrite_outbound_url(fmt::format("https://{}{}", kCloreApiHost, path));
}

CloreAnswer clore_answer(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return CloreUnclear{};
  const std::optional<int64_t> code = json_as_int(json_get(*body, "code"));
  if (!code) return CloreUnclear{};
  if (*code == 0) return CloreAccepted{*body};
  CloreRefused refused{*code, {}, {}};
  if (const Json* error = json_get(*body, "error"); error && error->is_string())
    refused.error =
        clean_error_text(single_line(error->get_ref<const std::string&>()), kCloreErrorChars);
  if (const std::optional<double> min = json_number_checked(json_get(*body, "min_price"));
      min && std::isfinite(*min) && *min > 0)
    refused.min_price = *min;
  if (const std::optional<double> step = json_number_checked(json_get(*body, "max_step"));
      step && std::isfinite(*step) && *step > 0)
    refused.max_step = *step;
  if (const std::optional<double> wait = json_number_checked(json_get(*body, "time_to_lowering"));
      wait && std::isfinite(*wait) && *wait > 0 && *wait <= 86'400)
    refused.time_to_lowering = static_cast<int64_t>(std::ceil(*wait));
  return refused;
}

std::string clore_answer_text(const CloreAnswer& answer) {
  if (std::holds_alternative<CloreAccepted>(answer)) return "done";
  if (const auto* refused = std::get_if<CloreRefused>(&answer))
    return refused->error.empty() ? fmt::format("code {}", refused->code) : refused->error;
  return "no clear answer from Clore";
}

bool clore_accepted(const CloreAnswer& answer) {
  return std::holds_alternative<CloreAccepted>(answer);
}
bool clore_refused(const CloreAnswer& answer) {
  return std::holds_alternative<CloreRefused>(answer);
}

ClorePostResult clore_post_result(long status, std::string_view body) {
  ClorePostResult result;
  result.body = parse_json(body);
  CloreAnswer read = clore_answer(result.body);
  const std::optional<uint16_t> code = status >= 0 && status <= 999
                                           ? std::optional<uint16_t>(static_cast<uint16_t>(status))
                                           : std::nullopt;
  if (answer_class(code, clore_accepted(read), clore_refused(read)) != AnswerClass::kUnclear)
    result.answer = std::move(read);
  return result;
}

CloreCreateMeaning clore_create_meaning(const CloreAnswer& answer) {
  if (clore_accepted(answer)) return CloreCreateMeaning::kMade;
  const auto* refused = std::get_if<CloreRefused>(&answer);
  if (!refused) return CloreCreateMeaning::kUnclear;
  const bool price_refused = refused->error == "below_min_raise_step" ||
                             refused->error == "too_low_price" ||
                             (refused->code == kCloreBusyCode && refused->min_price);
  if (price_refused)
    return refused->min_price ? CloreCreateMeaning::kAtMinimum : CloreCreateMeaning::kRefused;
  return refused->code == kCloreBusyCode ? CloreCreateMeaning::kBusy : CloreCreateMeaning::kRefused;
}

std::optional<int64_t> clore_answer_order_id(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (const Json* id = json_get(answer, "order_id")) return json_as_int(id);
  const Json* order = json_get(answer, "order");
  return json_as_int(order ? json_member(*order, "id") : nullptr);
}

bool clore_slowed(const HttpResponse& answer) {
  const CloreAnswer read = clore_answer(parse_json(answer.body));
  const auto* refused = std::get_if<CloreRefused>(&read);
  return refused && refused->code == kCloreBusyCode && !refused->min_price;
}

Task<ClorePostResult> clore_post(const CloreCall& call, std::string path, const Json& body,
                                 SlowDown on_slow_down) {
  if (!call.api_key) co_return ClorePostResult{};
  const PacedCall pace{
      path == "/v1/create_order" ? VenueEndpoint::kCloreCreate : VenueEndpoint::kClore,
      on_slow_down, &clore_slowed, SimWait::kFollow};
  HttpRequest request{.method = "POST",
                      .url = clore_api_url(path),
                      .headers = clore_headers(*call.api_key, true),
                      .body = write_json(body)};
  auto response = co_await paced_send(call.client, std::move(request), pace);
  if (!response) co_return ClorePostResult{};
  co_return clore_post_result(response->status, response->body);
}

std::optional<CloreOrderKeys> parse_clore_order_keys(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  const std::optional<int64_t> id = json_as_int(json_member(row, "id"));
  if (!id || *id == 0) return std::nullopt;
  return CloreOrderKeys{*id, int_or_zero(row, "si"), int_or_zero(row, "ct")};
}

CloreOrderRow read_clore_order_row(const Json& element) {
  CloreOrderRow row;
  if (const std::optional<CloreOrderKeys> keys = parse_clore_order_keys(element)) {
    row.id = keys->id;
    row.server = keys->si;
    row.created_at = keys->ct;
  }
  row.spot = bool_or(element, "spot", false);
  if (const Json* currency = json_member(element, "currency"); currency && currency->is_string())
    row.currency = currency->get<std::string>();
  if (const std::optional<double> price = json_number_checked(json_member(element, "price"));
      price && *price >= 0)
    row.price_btc_day = *price;
  row.paused = bool_or(element, "paused", false);
  row.online = bool_or(element, "online", true);
  row.spend_btc = json_number_checked(json_member(element, "spend")).value_or(0);
  if (const Json* gpus = json_member(element, "gpu_array"); gpus && gpus->is_array())
    for (const Json& g : *gpus)
      if (g.is_string()) row.gpu_array.push_back(g.get<std::string>());
  row.row = element;
  return row;
}

std::optional<std::vector<CloreOrderRow>> read_clore_orders(long status, std::string_view body) {
  if (status < 200 || status > 299) return std::nullopt;
  const std::optional<Json> parsed = parse_json(body);
  return read_clore_orders(status, parsed ? &*parsed : nullptr);
}

std::optional<std::vector<CloreOrderRow>> read_clore_orders(long status, const Json* parsed) {
  if (status < 200 || status > 299) return std::nullopt;
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* orders = json_get(*parsed, "orders");
  if (!orders || !orders->is_array()) return std::nullopt;
  std::vector<CloreOrderRow> rows;
  rows.reserve(orders->size());
  for (const Json& element : *orders) rows.push_back(read_clore_order_row(element));
  return rows;
}

Task<std::expected<HttpResponse, std::string>> clore_get(
    const CloreCall& call, std::string path, std::optional<std::chrono::milliseconds> timeout) {
  if (!call.api_key) co_return std::unexpected(std::string("no Clore key"));
  HttpRequest request{.method = "GET",
                      .url = clore_api_url(path),
                      .headers = clore_headers(*call.api_key, false),
                      .timeout = timeout};
  const PacedCall pace{VenueEndpoint::kClore, SlowDown::kSendAgain, &clore_slowed,
                       SimWait::kFollow};
  co_return co_await paced_send(call.client, std::move(request), pace);
}

Task<std::optional<std::vector<CloreOrderRow>>> clore_my_orders(const CloreCall& call) {
  if (!call.api_key) co_return std::nullopt;
  std::string path = "/v1/my_orders";
  auto response = co_await clore_get(call, std::move(path));
  if (!response) co_return std::nullopt;
  co_return read_clore_orders(response->status, response->body);
}

}  // namespace zorv
