#include "gpu/xmr_income.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/hosts.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

// The body of a 2xx answer parsed as JSON; none on any failure.
Task<std::optional<Json>> fetch_json(const HttpClient& client, std::string url) {
  HttpRequest request{.url = rewrite_outbound_url(url)};
  request.count_past_limit = true;
  auto sent = co_await client.send(std::move(request));
  if (!sent || sent->status < 200 || sent->status > 299 || sent->body_cut) co_return std::nullopt;
  co_return parse_json(utf8_lossy_taken(std::move(sent->body)));
}

std::optional<double> within(const Json* value, double lowest, double highest) {
  const std::optional<double> v = json_finite_number(value);
  if (!v || *v < lowest || *v > highest) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> xmr_usd_price(const Json& ticker) {
  if (const Json* error = json_get(ticker, "error"); error && error->is_array() && !error->empty())
    return std::nullopt;
  const Json* result = json_get(ticker, "result");
  const Json* pair = result ? json_get(*result, "XXMRZUSD") : nullptr;
  const Json* last = pair ? json_get(*pair, "c") : nullptr;
  if (!last || !last->is_array() || last->empty()) return std::nullopt;
  return within(&(*last)[0], 1, 100'000);
}

std::optional<XmrPoolYield> xmr_pool_yield(const Json& pool) {
  if (json_text(pool, "ticker") != "xmr") return std::nullopt;
  const std::optional<double> profit = within(json_get(pool, "estimated_profit_day"), 1e-12, 1e-4);
  if (!profit) return std::nullopt;
  XmrPoolYield out{.xmr_per_hash_day = *profit};
  if (std::optional<double> fee = json_finite_number(json_get(pool, "fee"));
      fee && *fee >= 0 && *fee < 0.5)
    out.fee = *fee;
  return out;
}

Task<void> xmr_side_income(XmrSideIncome& state, const HttpClient& client, int64_t now) {
  if (now - state.xmr_tried_at < kXmrFetchGapSecs) co_return;
  state.xmr_tried_at = now;
  const std::string ticker_url =
      fmt::format("https://{}/0/public/Ticker?pair=XMRUSD", kXmrTickerHost);
  const std::optional<Json> ticker = co_await fetch_json(client, ticker_url);
  const std::string pool_url = fmt::format("https://{}/xmr/api/v1/pool/info", kKryptexPoolApiHost);
  const std::optional<Json> pool = co_await fetch_json(client, pool_url);
  const std::optional<double> price = ticker ? xmr_usd_price(*ticker) : std::nullopt;
  const std::optional<XmrPoolYield> yield = pool ? xmr_pool_yield(*pool) : std::nullopt;
  if (!price || !yield) co_return;
  state.xmr_usd_per_hash_day = *price * yield->xmr_per_hash_day * (1 - yield->fee);
  state.xmr_at = now;
}

std::optional<double> xmr_value_usable(const XmrSideIncome& state, int64_t now) {
  if (!state.xmr_usd_per_hash_day || now - state.xmr_at >= kXmrFreshSecs + 1) return std::nullopt;
  return state.xmr_usd_per_hash_day;
}

}  // namespace zorv
