#include "gpu/clore/clore_market.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>

#include "gpu/card_names.hpp"
#include "gpu/venue_text.hpp"
#include "platform/text.hpp"

namespace zorv {
namespace {

constexpr size_t kNameChars = 200;

const Json* at_path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* v = &value;
  for (std::string_view key : keys) {
    if (!v->is_object()) return nullptr;
    v = json_get(*v, key);
    if (!v) return nullptr;
  }
  return v;
}

std::optional<double> number_at(const Json& value, std::initializer_list<std::string_view> keys) {
  return json_finite_number(at_path(value, keys));
}

std::optional<double> positive(std::optional<double> v) { return v && *v > 0 ? v : std::nullopt; }

// The texts of "gpu_array" when there is at least one and all are the same model.
std::optional<std::vector<std::string>> one_model_gpus(const Json& server) {
  const Json* array = server.is_object() ? json_get(server, "gpu_array") : nullptr;
  if (!array || !array->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& item : *array)
    if (item.is_string()) names.push_back(item.get<std::string>());
  if (names.empty()) return std::nullopt;
  for (const std::string& n : names)
    if (n != names.front()) return std::nullopt;
  return names;
}

bool is_rented(const Json& server, bool rented) {
  return server.is_object() && json_bool(server, "rented") == rented;
}

// A spot-book item's bid, read as the answer gives it.
struct SpotItem {
  bool mine = false;
  bool active = true;
  std::string currency;
  std::optional<double> bid;
};

std::vector<SpotItem> spot_items(const Json& market) {
  std::vector<SpotItem> out;
  const Json* offers = json_get(market, "offers");
  if (!offers || !offers->is_array()) return out;
  for (const Json& item : *offers) {
    if (!item.is_object()) continue;
    SpotItem s;
    s.mine = json_bool(item, "my") == true;
    s.active = json_bool(item, "active") != false;
    s.currency = json_text(item, "currency").value_or("");
    s.bid = json_finite_number(json_get(item, "bid"));
    out.push_back(std::move(s));
  }
  return out;
}

const Json* market_of(const Json& answer) {
  const Json* market = answer.is_object() ? json_get(answer, "market") : nullptr;
  return market && market->is_object() ? market : nullptr;
}

}  // namespace

std::optional<CloreOffer> parse_clore_server(const Json& server) {
  if (!is_rented(server, false)) return std::nullopt;
  const std::optional<std::vector<std::string>> gpus = one_model_gpus(server);
  if (!gpus) return std::nullopt;
  const Json* coins = json_get(server, "allowed_coins");
  if (!coins || !coins->is_array() || std::ranges::find(*coins, Json("bitcoin")) == coins->end())
    return std::nullopt;
  const Json* price = json_get(server, "price");
  const std::optional<double> spot =
      price ? positive(number_at(*price, {"original_usd", "bitcoin", "spot"})) : std::nullopt;
  if (!spot) return std::nullopt;
  const std::optional<int64_t> id = json_as_int(json_get(server, "id"));
  if (!id) return std::nullopt;
  CloreOffer o;
  o.server = *id;
  o.model = gpus->front();
  o.gpus = static_cast<int64_t>(gpus->size());
  o.usd_day_gpu = o.listed_usd_gpu = *spot / double(gpus->size());
  o.btc_day = number_at(*price, {"spot", "bitcoin"}).value_or(0);
  o.reliability = json_finite_number(json_get(server, "reliability")).value_or(0);
  o.rating = number_at(server, {"rating", "avg"}).value_or(0);
  if (const Json* cc = at_path(server, {"specs", "net", "cc"}); cc && cc->is_string())
    o.country = cc->get<std::string>();
  std::optional<double> limit;
  if (const Json* pl = at_path(server, {"specs", "pl"}); pl && pl->is_array())
    for (const Json& item : *pl)
      if (const std::optional<double> v = json_finite_number(&item))
        limit = limit ? std::min(*limit, *v) : *v;
  o.power_limit = limit && std::isfinite(*limit) ? *limit : 0;
  return o;
}

std::vector<CloreOffer> collect_clore_offers(const Json& servers) {
  std::vector<CloreOffer> out;
  if (!servers.is_array()) return out;
  for (const Json& server : servers)
    if (std::optional<CloreOffer> o = parse_clore_server(server)) out.push_back(std::move(*o));
  return out;
}

std::map<std::string, std::vector<double>> rented_price_table(const Json& servers) {
  std::map<std::string, std::vector<double>> table;
  if (!servers.is_array()) return table;
  for (const Json& server : servers) {
    if (!is_rented(server, true)) continue;
    const std::optional<std::vector<std::string>> gpus = one_model_gpus(server);
    if (!gpus) continue;
    const std::optional<std::string> key = gpu_model_slug(gpus->front());
    if (!key) continue;
    const Json* price = json_get(server, "price");
    if (!price) continue;
    std::optional<double> usd =
        positive(number_at(*price, {"original_usd", "bitcoin", "on_demand"}));
    if (!usd) usd = positive(number_at(*price, {"original_usd", "bitcoin", "spot"}));
    if (usd) table[*key].push_back(*usd / double(gpus->size()));
  }
  return table;
}

std::optional<std::vector<OwnGpuEntry>> own_gpu_list(const Json& status) {
  const Json* rigs = status.is_object() ? json_get(status, "rigs") : nullptr;
  if (!rigs) return std::nullopt;
  std::vector<OwnGpuEntry> out;
  if (!rigs->is_array()) return out;
  for (const Json& item : *rigs) {
    if (!item.is_object() || json_bool(item, "gpu") != true) continue;
    const std::string device = json_text(item, "device").value_or("");
    const std::string key = gpu_model_slug(device).value_or("other:" + device);
    const auto entry = std::ranges::find(out, key, &OwnGpuEntry::key);
    if (entry != out.end())
      ++entry->count;
    else
      out.push_back(OwnGpuEntry{key, device, 1});
  }
  return out;
}

std::vector<std::string> card_model_list(const std::vector<std::string>& order_cards,
                                         const std::vector<OwnGpuEntry>& own,
                                         const std::vector<CloreOffer>& offers) {
  static constexpr std::string_view kWatched[] = {
      "RTX 5090",  "RTX 4090",       "RTX 5080", "RTX 5070 Ti", "RTX 3090",
      "RTX 3080",  "RTX 3060",       "B300",     "GB300",       "GB200",
      "B200",      "H200",           "H200 NVL", "H100 SXM",    "A100 SXM4",
      "A100 PCIE", "RTX PRO 6000 S", "L40S",     "RTX 6000Ada"};
  static constexpr std::string_view kMarket[] = {
      "RTX 5090", "RTX 4090", "RTX 5080", "RTX 4080",    "RTX 5070 Ti", "RTX 4070 Ti",
      "RTX 5070", "RTX 4070", "RTX 3090", "RTX 3090 Ti", "RTX 3080 Ti", "RTX 3080",
      "RTX 3070", "RTX 3060", "H100 SXM", "H100 NVL",    "H100 PCIE",   "H200",
      "H200 NVL", "B200",     "GH200"};
  std::vector<std::string> list;
  for (const std::string& card : order_cards)
    if (std::optional<std::string> key = gpu_model_slug(card)) list.push_back(std::move(*key));
  const auto add = [&list](std::optional<std::string> key) {
    if (key && std::ranges::find(list, *key) == list.end()) list.push_back(std::move(*key));
  };
  for (const OwnGpuEntry& e : own)
    if (!e.key.starts_with("other:")) add(e.key);
  for (std::string_view name : kWatched) add(gpu_model_slug(name));
  for (std::string_view name : kMarket) add(gpu_model_slug(name));
  std::set<std::string> names;
  for (const CloreOffer& o : offers) names.insert(o.model);
  for (const std::string& name : names) add(gpu_model_slug(name));
  return list;
}

std::optional<SpotBookSummary> spot_book_summary(const Json& answer) {
  const Json* market = market_of(answer);
  if (!market) return std::nullopt;
  const Json* rates = json_get(*market, "currency_rates_in_usd");
  SpotBookSummary s;
  for (const SpotItem& item : spot_items(*market)) {
    if (item.mine || !item.active || !item.bid) continue;
    double usd = *item.bid;
    if (item.currency != "USD-Blockchain") {
      const std::optional<double> rate = rates ? number_at(*rates, {item.currency}) : std::nullopt;
      if (!rate) continue;
      usd *= *rate;
    }
    if (!std::isfinite(usd)) continue;
    s.top_rival_usd = s.has_rival ? std::max(s.top_rival_usd, usd) : usd;
    s.has_rival = true;
    ++s.rival_count;
  }
  if (const std::optional<double> min =
          number_at(*market, {"server", "min_pricing", "USD-Blockchain"})) {
    s.has_min = true;
    s.min_usd = *min;
  } else {
    const std::optional<double> btc = number_at(*market, {"server", "min_pricing", "bitcoin"});
    const std::optional<double> rate = rates ? number_at(*rates, {"bitcoin"}) : std::nullopt;
    if (btc && rate && std::isfinite(*btc * *rate)) {
      s.has_min = true;
      s.min_usd = *btc * *rate;
    }
  }
  return s;
}

std::optional<SpotBookBtc> spot_book_btc(const Json& answer) {
  const Json* market = market_of(answer);
  if (!market) return std::nullopt;
  SpotBookBtc s;
  s.btc_usd = positive(number_at(*market, {"currency_rates_in_usd", "bitcoin"})).value_or(0);
  for (const SpotItem& item : spot_items(*market)) {
    if (!item.bid || !(s.btc_usd > 0)) continue;
    double btc = *item.bid;
    if (item.currency != "USD-Blockchain") {
      const std::optional<double> rate =
          positive(number_at(*market, {"currency_rates_in_usd", item.currency}));
      if (!rate) continue;
      btc *= *rate;
    }
    btc /= s.btc_usd;
    if (!std::isfinite(btc) || !(btc > 0)) continue;
    if (item.mine) {
      s.has_own = true;
      s.own_bid_btc = btc;
    } else if (item.active) {
      s.top_rival_btc = s.has_rival ? std::max(s.top_rival_btc, btc) : btc;
      s.has_rival = true;
      ++s.rival_count;
    }
  }
  if (const auto min = positive(number_at(*market, {"server", "min_pricing", "bitcoin"}))) {
    s.has_min = true;
    s.min_btc = *min;
  }
  return s;
}

std::optional<std::pair<double, double>> pearl_ticker(const Json& answer) {
  const std::optional<double> last = number_at(answer, {"ticker", "last"});
  if (!last) return std::nullopt;
  double change = 0;
  if (const Json* pct = at_path(answer, {"ticker", "price_change_percent"});
      pct && pct->is_string()) {
    std::string_view text = pct->get_ref<const std::string&>();
    while (text.ends_with('%')) text.remove_suffix(1);
    while (text.starts_with('+')) text.remove_prefix(1);
    change = json_number_from_text(text).value_or(0);
  }
  return std::make_pair(*last, change);
}

std::string clore_shadow_line(const CloreVenue& venue, std::string_view coin, int64_t now) {
  Json top = Json::array();
  for (const CloreOffer& o : venue.offers) {
    if (top.size() >= 5) break;
    if (!o.ok) continue;
    top.push_back(Json{{"coin", clean_error_text(o.coin, kNameChars)},
                       {"gpus", o.gpus},
                       {"margin", finite_or_null(o.margin)},
                       {"model", clean_error_text(o.model, kNameChars)},
                       {"price_usd_gpu_day", finite_or_null(o.usd_day_gpu)},
                       {"rev_usd_gpu_day", finite_or_null(o.rev_usd_gpu)},
                       {"server", o.server}});
  }
  return write_json(Json{{"coin", std::string(coin)},
                         {"gpus", int64_t(venue.shadow_gpus)},
                         {"shadow_usd", finite_or_null(venue.shadow_usd_total)},
                         {"t", now},
                         {"top", std::move(top)},
                         {"usd_day", finite_or_null(venue.shadow_usd_day)}});
}

}  // namespace zorv
