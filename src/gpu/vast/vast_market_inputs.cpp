#include "gpu/vast/vast_market_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/own_rigs.hpp"
#include "gpu/vast/vast_income.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr int64_t kHostPriceSpacing = 900;
constexpr int64_t kSweepSpacing = 300;
constexpr int64_t kAccrualCap = 600;

Json eq(Json value) {
  Json o = Json::object();
  o["eq"] = std::move(value);
  return o;
}

const Json* offers_of(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return nullptr;
  const Json* offers = json_get(*body, "offers");
  return offers && offers->is_array() ? offers : nullptr;
}

// The client's error without the request it names.
std::string failure_text(const std::string& error) {
  const size_t at = error.find(" failed: ");
  return at == std::string::npos ? error : error.substr(at + 9);
}

struct BidAnswer {
  std::optional<Json> body;
  std::string error;  // the sweep's error text when the search failed with one
};

Task<BidAnswer> bid_search(const HttpClient& client, std::string query,
                           std::optional<std::string> key, std::chrono::milliseconds timeout) {
  auto answer = co_await vast_offer_search(client, std::move(query), std::move(key), timeout);
  BidAnswer out;
  if (!answer) {
    out.error = fmt::format("Vast offer search failed: {}", failure_text(answer.error()));
  } else if (answer->status < 200 || answer->status > 299) {
    out.error = fmt::format("Vast offer search answered HTTP {}", answer->status);
  } else {
    out.body = parse_json(answer->body);
    if (out.body && !out.body->is_object()) out.body.reset();
  }
  co_return out;
}

Task<std::vector<OnDemandPrice>> on_demand_search(const HttpClient& client, std::string query,
                                                  std::optional<std::string> key,
                                                  std::chrono::milliseconds timeout) {
  auto answer = co_await vast_offer_search(client, std::move(query), std::move(key), timeout);
  std::vector<OnDemandPrice> out;
  if (!answer || answer->status < 200 || answer->status > 299) co_return out;
  const std::optional<Json> body = parse_json(answer->body);
  if (const Json* offers = offers_of(body))
    for (const Json& o : *offers)
      if (auto price = vast_offer_price(o)) out.push_back({price->first, price->second});
  co_return out;
}

Task<void> pause(std::chrono::milliseconds duration) {
  if (duration.count() > 0) co_await sleep_real(duration);
}

}  // namespace

std::string vast_offer_query(std::string_view model, std::string_view type, bool verified_only) {
  Json q = Json::object();
  q["gpu_name"] = eq(std::string(model));
  q["limit"] = 64;
  q["order"] = Json::array({Json::array({"dph_total", "asc"})});
  q["rentable"] = eq(true);
  q["rented"] = eq(false);
  q["type"] = std::string(type);
  if (verified_only) q["verified"] = eq(true);
  return write_json(q);
}

std::string vast_host_price_query(std::string_view card) {
  Json q = Json::object();
  q["gpu_name"] = eq(std::string(card));
  q["limit"] = 64;
  q["rentable"] = eq(true);
  q["type"] = "ondemand";
  return write_json(q);
}

std::string vast_search_body(std::string_view query) {
  std::optional<Json> filters = parse_json(query);
  return write_json(filters && filters->is_object() ? *filters : Json::object());
}

Task<std::expected<HttpResponse, std::string>> vast_offer_search(
    const HttpClient& client, std::string query, std::optional<std::string> key,
    std::chrono::milliseconds timeout) {
  HttpRequest request{
      .method = "POST",
      .url = rewrite_outbound_url(fmt::format("https://{}{}", kVastApiHost, kVastSearchPath)),
      .headers = {{"Content-Type", "application/json"}},
      .body = vast_search_body(query),
      .timeout = timeout,
  };
  if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);
  auto answer = co_await client.send(std::move(request));
  co_return answer;
}

std::vector<std::string> own_rig_gpu_names(const std::optional<Json>& status) {
  std::vector<std::string> out;
  if (!status || !status->is_object()) return out;
  const Json* rigs = json_get(*status, "rigs");
  if (!rigs || !rigs->is_array()) return out;
  for (const Json& rig : *rigs) {
    if (!rig.is_object() || json_bool(rig, "gpu") != true) continue;
    const std::string device = json_text(rig, "device").value_or("");
    if (!trim_ws(device).empty()) out.push_back(device);
  }
  return out;
}

std::vector<std::string> host_price_cards(const std::vector<std::string>& own_rigs) {
  std::vector<std::string> cards(kHostPriceCards.begin(), kHostPriceCards.end());
  std::vector<std::string> keys;
  for (const std::string& c : cards) keys.push_back(normalize_gpu_name(c));
  for (const std::string& device : own_rigs) {
    std::string key = normalize_gpu_name(device);
    if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    cards.push_back(device);
  }
  return cards;
}

Task<void> vast_host_price_step(VastHostPrices& host, const VastState& vast,
                                const HttpClient& client, int64_t now, MarketPacing pacing) {
  if (now - host.swept_at < kHostPriceSpacing) co_return;
  host.swept_at = now;
  const std::vector<std::string> cards =
      host_price_cards(own_rig_gpu_names(read_travoska_status()));
  for (size_t i = 0; i < cards.size(); ++i) {
    if (i > 0) co_await pause(pacing.pause);
    const std::string& card = cards[i];
    // Display figures only: an answer counts whatever its status.
    auto answer = co_await vast_offer_search(client, vast_host_price_query(card), vast.api_key,
                                             pacing.timeout);
    if (!answer) continue;
    const std::optional<Json> body = parse_json(answer->body);
    const Json* offers = offers_of(body);
    if (!offers) continue;
    std::vector<double> prices;
    for (const Json& o : *offers)
      if (auto p = vast_gpu_base_price(o)) prices.push_back(*p);
    if (prices.empty()) continue;
    const std::string key = normalize_gpu_name(card);
    host.prices[key] = std::move(prices);
    host.searched_at[key] = now;
  }
}

std::optional<double> card_income_per_day(const GpuCommon& state, std::string_view card,
                                          uint32_t count, int64_t now) {
  return expected_rental_hashrate(card_value_inputs(state, now), state.fork, card, count);
}

SweepInputs sweep_inputs(const GpuCommon& state, GpuRentSettings settings, int64_t now) {
  SweepInputs in;
  in.settings = std::move(settings);
  in.coin_values = [&state, now](std::string_view model) {
    return card_coin_values_fork_aware(state, model, now);
  };
  in.rating = [&state, now](std::string_view model) {
    return card_income_per_day(state, model, 1, now);
  };
  return in;
}

Task<void> vast_market_sweep(VastSweepLinks out, const VastState& vast, const HttpClient& client,
                             int64_t now, SweepInputs in) {
  GpuOfferBoard& board = out.board;
  if (now - board.last_sweep_start < kSweepSpacing) co_return;
  board.last_sweep_start = now;
  int failures = 0;
  std::string error;
  for (std::string_view model : known_gpu_models()) {
    BidAnswer bids =
        co_await bid_search(client, vast_offer_query(model, "bid", vast.filters.verified_only),
                            vast.api_key, in.pacing.timeout);
    if (!bids.error.empty()) error = bids.error;
    co_await pause(in.pacing.pause);
    std::vector<OnDemandPrice> on_demand = co_await on_demand_search(
        client, vast_offer_query(model, "ondemand", vast.filters.verified_only), vast.api_key,
        in.pacing.timeout);
    co_await pause(in.pacing.pause);
    if (!bids.body) {
      ++failures;
      continue;
    }
    const std::string key = normalize_gpu_name(model);
    std::vector<VastOffer> offers;
    if (const Json* list = offers_of(bids.body))
      for (const Json& o : *list)
        if (auto offer = parse_vast_offer(o); offer && normalize_gpu_name(offer->gpu_name) == key)
          offers.push_back(std::move(*offer));
    JudgeInputs judge;
    if (in.coin_values) judge.values = in.coin_values(model);
    if (in.rating) judge.rating = in.rating(model);
    std::vector<double> dlperf;
    for (const VastOffer& o : offers)
      if (o.dlperf_per_gpu > 0) dlperf.push_back(o.dlperf_per_gpu);
    judge.dlperf_median = median_finite(std::move(dlperf));
    std::vector<double> od_prices;
    for (const OnDemandPrice& p : on_demand) od_prices.push_back(p.usd_day);
    judge.on_demand_median = median_finite(od_prices);
    judge.on_demand = on_demand;
    judge.settings = in.settings;
    judge.filters = vast.filters;
    judge.stays = &vast.history;
    judge.now = now;
    std::optional<double> lowest;
    if (!od_prices.empty()) lowest = *std::min_element(od_prices.begin(), od_prices.end());
    update_offer_board(board, model, judge_vast_offers(std::move(offers), judge), on_demand.size(),
                       lowest, now);
  }
  if (failures > 20) {
    board.status = error;
    co_return;
  }
  board.last_good_sweep = now;
  board.status.clear();
  if (board.last_accrual > 0 && board.last_accrual < now)
    board.shadow_accrued += shadow_plan_usd_day(board.judged, in.settings.max_gpus) *
                            static_cast<double>(std::min(now - board.last_accrual, kAccrualCap)) /
                            86400.0;
  board.last_accrual = now;
  out.offers.clear();
  for (const GpuOfferVerdict& v : board.judged) out.offers.push_back(v.offer);
  out.offers_at = now;
}

}  // namespace zorv
