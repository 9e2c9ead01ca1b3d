#include "gpu/vast/vast_market_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <utility>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/own_rigs.hpp"
#include "gpu/vast/vast_income.hpp"
#include "market/venue_pace.hpp"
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

const Json* offers_of(const Json& body) {
  if (!body.is_object()) return nullptr;
  const Json* offers = json_get(body, "offers");
  return offers && offers->is_array() ? offers : nullptr;
}

// The client's error without the request it names.
std::string failure_text(const std::string& error) {
  const size_t at = error.find(" failed: ");
  return at == std::string::npos ? error : error.substr(at + 9);
}

Task<void> pause(std::chrono::milliseconds duration) {
  if (duration.count() > 0) co_await sleep_real(duration);
}

Json name_filter(const std::vector<std::string>& cards) {
  if (cards.size() == 1) return eq(cards.front());
  Json o = Json::object();
  o["in"] = Json::array();
  for (const std::string& c : cards) o["in"].push_back(c);
  return o;
}

// The market sweep takes only a 2xx answer and names why a search failed; the host prices,
// display figures only, take an answer of any status whose body lists offers.
enum class AnswerRule { kMarket, kHostPrice };

// The searches of one step, paced one after another.
struct SearchTurn {
  MarketPacing pacing;
  bool started = false;
  bool broken_off = false;  // a venue's stop was due before a search, so the rest wait
};

Task<void> before_search(SearchTurn& turn) {
  if (turn.started) co_await pause(turn.pacing.pause);
  turn.started = true;
}

struct CardAnswers {
  std::vector<std::optional<std::vector<Json>>> offers;  // by card; none: its search failed
  std::string error;                                     // the last failed search's text
};

using CardsQuery = std::function<std::string(const std::vector<std::string>&)>;

// The body of one search's answer under the rule; none when it failed (error set for the market
// sweep's failures that have a text).
std::optional<Json> answer_body(const std::expected<HttpResponse, std::string>& answer,
                                AnswerRule rule, std::string& error) {
  if (!answer) {
    if (rule == AnswerRule::kMarket)
      error = fmt::format("Vast offer search failed: {}", failure_text(answer.error()));
    return std::nullopt;
  }
  if (rule == AnswerRule::kMarket && (answer->status < 200 || answer->status > 299)) {
    error = fmt::format("Vast offer search answered HTTP {}", answer->status);
    return std::nullopt;
  }
  std::optional<Json> body = parse_json(answer->body);
  if (!body || !body->is_object()) return std::nullopt;
  if (rule == AnswerRule::kHostPrice && !offers_of(*body)) return std::nullopt;
  return body;
}

// Searches the cards, up to 21 in one request. The cards whose share an answer may have cut
// short go again with fewer beside them (halved when an answer completed none of its cards), so
// each card ends with what a search of it alone would bring; a card alone is always complete.
Task<CardAnswers> search_cards(const HttpClient& client, std::vector<std::string> cards,
                               CardsQuery query, AnswerRule rule, std::optional<std::string> key,
                               SearchTurn& turn) {
  CardAnswers out;
  out.offers.resize(cards.size());
  std::deque<std::vector<size_t>> groups;
  for (size_t from = 0; from < cards.size(); from += kCardsPerSearch) {
    std::vector<size_t> group;
    for (size_t i = from; i < cards.size() && i < from + kCardsPerSearch; ++i) group.push_back(i);
    groups.push_back(std::move(group));
  }
  while (!groups.empty()) {
    if (turn.pacing.stops_due && turn.pacing.stops_due()) {
      turn.broken_off = true;
      co_return out;
    }
    const std::vector<size_t> group = std::move(groups.front());
    groups.pop_front();
    std::vector<std::string> names;
    for (size_t i : group) names.push_back(cards[i]);
    co_await before_search(turn);
    std::string text = query(names);
    std::optional<std::string> auth = key;
    const std::chrono::milliseconds timeout = turn.pacing.timeout;
    const auto answer =
        co_await vast_offer_search(client, std::move(text), std::move(auth), timeout);
    const std::optional<Json> body = answer_body(answer, rule, out.error);
    if (!body) continue;
    CardShares shares = split_offer_answer(*body, names, kOffersPerCard * names.size());
    std::vector<size_t> again;
    for (size_t k = 0; k < group.size(); ++k) {
      if (shares.complete[k])
        out.offers[group[k]] = std::move(shares.offers[k]);
      else
        again.push_back(group[k]);
    }
    if (again.empty()) continue;
    if (again.size() < group.size()) {
      groups.push_front(std::move(again));
    } else {
      const auto half = again.begin() + static_cast<std::ptrdiff_t>(again.size() / 2);
      groups.emplace_front(half, again.end());
      groups.emplace_front(again.begin(), half);
    }
  }
  co_return out;
}

// The card's offers from every variant's answer as one list by total price (each offer once, at
// most 64); none when a variant's search failed.
std::optional<std::vector<Json>> merged_offers(const std::vector<CardAnswers>& variants,
                                               size_t card) {
  if (variants.size() == 1) return variants.front().offers[card];
  std::vector<Json> all;
  for (const CardAnswers& v : variants) {
    if (!v.offers[card]) return std::nullopt;
    all.insert(all.end(), v.offers[card]->begin(), v.offers[card]->end());
  }
  const auto total = [](const Json& o) {
    return json_number_checked(json_get(o, "dph_total"))
        .value_or(std::numeric_limits<double>::infinity());
  };
  std::ranges::stable_sort(all, [&](const Json& a, const Json& b) { return total(a) < total(b); });
  std::vector<Json> out;
  std::set<std::string> seen;
  for (Json& o : all) {
    if (out.size() == kOffersPerCard) break;
    if (const Json* id = json_get(o, "id"); id && !seen.insert(write_json(*id)).second) continue;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::string vast_offer_query(const std::vector<std::string>& models, std::string_view type,
                             bool verified) {
  Json q = Json::object();
  q["gpu_name"] = name_filter(models);
  q["limit"] = kOffersPerCard * models.size();
  q["order"] = Json::array({Json::array({"dph_total", "asc"})});
  q["rentable"] = eq(true);
  q["rented"] = eq(false);
  q["type"] = std::string(type);
  q["verified"] = eq(verified);
  return write_json(q);
}

std::string vast_host_price_query(const std::vector<std::string>& cards) {
  Json q = Json::object();
  q["gpu_name"] = name_filter(cards);
  q["limit"] = kOffersPerCard * cards.size();
  q["rentable"] = eq(true);
  q["type"] = "ondemand";
  return write_json(q);
}

std::string vast_search_body(std::string_view query) {
  std::optional<Json> filters = parse_json(query);
  return write_json(filters && filters->is_object() ? *filters : Json::object());
}

CardShares split_offer_answer(const Json& body, const std::vector<std::string>& cards,
                              size_t limit) {
  CardShares out;
  out.offers.resize(cards.size());
  std::vector<std::string> keys;
  for (const std::string& c : cards) keys.push_back(normalize_gpu_name(c));
  std::vector<size_t> counts(cards.size(), 0);
  const Json* list = offers_of(body);
  if (list)
    for (const Json& o : *list) {
      const std::optional<std::string> name =
          o.is_object() ? json_text(o, "gpu_name") : std::nullopt;
      if (!name) continue;
      const std::string key = normalize_gpu_name(*name);
      for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k] != key) continue;
        ++counts[k];
        if (out.offers[k].size() < kOffersPerCard) out.offers[k].push_back(o);
      }
    }
  const bool cut =
      (list && list->size() >= limit) || (body.is_object() && json_bool(body, "truncated") == true);
  for (size_t k = 0; k < cards.size(); ++k)
    out.complete.push_back(cards.size() == 1 || !cut || counts[k] >= kOffersPerCard);
  return out;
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
  // Ten searches a minute for the whole program, the host-price searches included.
  const PacedCall pace{.endpoint = VenueEndpoint::kVastSearch,
                       .on_slow_down = SlowDown::kSendAgain,
                       .sim_wait = SimWait::kFollow};
  auto answer = co_await paced_send(client, std::move(request), pace);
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
  std::vector<std::string> cards = host_price_cards(own_rig_gpu_names(read_travoska_status()));
  SearchTurn turn{pacing};
  const CardsQuery query = [](const std::vector<std::string>& names) {
    return vast_host_price_query(names);
  };
  const CardAnswers answers =
      co_await search_cards(client, cards, query, AnswerRule::kHostPrice, vast.api_key, turn);
  if (turn.broken_off) {
    host.swept_at = 0;
    co_return;
  }
  for (size_t i = 0; i < cards.size(); ++i) {
    if (!answers.offers[i]) continue;
    std::vector<double> prices;
    for (const Json& o : *answers.offers[i])
      if (auto p = vast_gpu_base_price(o)) prices.push_back(*p);
    if (prices.empty()) continue;
    const std::string key = normalize_gpu_name(cards[i]);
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
  const std::vector<std::string> models(known_gpu_models().begin(), known_gpu_models().end());
  std::vector<bool> verified = {true};
  if (!vast.filters.verified_only) verified.push_back(false);
  SearchTurn turn{in.pacing};
  std::string error;
  std::vector<CardAnswers> bid_answers, on_demand_answers;
  const std::array<std::string_view, 2> types = {"bid", "ondemand"};
  for (const std::string_view type : types)
    for (const bool v : verified) {
      const CardsQuery query = [type, v](const std::vector<std::string>& names) {
        return vast_offer_query(names, type, v);
      };
      CardAnswers answers =
          co_await search_cards(client, models, query, AnswerRule::kMarket, vast.api_key, turn);
      if (turn.broken_off) {
        board.last_sweep_start = 0;
        co_return;
      }
      if (type == "bid") {
        if (!answers.error.empty()) error = answers.error;
        bid_answers.push_back(std::move(answers));
      } else {
        on_demand_answers.push_back(std::move(answers));
      }
    }
  size_t failures = 0;
  for (size_t m = 0; m < models.size(); ++m) {
    const std::string& model = models[m];
    const std::optional<std::vector<Json>> bids = merged_offers(bid_answers, m);
    std::vector<OnDemandPrice> on_demand;
    // Vast may list rented machines whatever the query says; they are no price to rent at.
    for (const Json& o : merged_offers(on_demand_answers, m).value_or(std::vector<Json>{}))
      if (json_bool(o, "rented") != true)
        if (auto price = vast_offer_price(o)) on_demand.push_back({price->first, price->second});
    if (!bids) {
      ++failures;
      continue;
    }
    std::vector<VastOffer> offers;
    for (const Json& o : *bids)
      if (auto offer = parse_vast_offer(o)) offers.push_back(std::move(*offer));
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
  if (failures == models.size()) {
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
