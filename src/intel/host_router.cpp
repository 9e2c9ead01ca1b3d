#include "intel/host_router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr size_t kMostRates = 40;

// The last two labels of a host name, in lower case ("dash.packet.ai" gives "packet.ai").
std::string web_domain(std::string_view host) {
  const size_t last = host.rfind('.');
  const size_t before = last == std::string_view::npos || last == 0 ? std::string_view::npos
                                                                    : host.rfind('.', last - 1);
  return ascii_lower(before == std::string_view::npos ? host : host.substr(before + 1));
}

std::string normalize_venue(std::string_view venue) {
  const std::string low = ascii_lower(venue);
  if (low == "salad" || low == "saladcloud") return "SaladCloud";
  if (low == "packet" || low == "packetai" || low == web_domain(kPacketApiHost)) return "Packet";
  if (low == "tensordock") return "TensorDock";
  return std::string(venue);
}

bool usable(const Json& v) {
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0;
}

std::optional<double> usable_member(const Json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !usable(*it)) return std::nullopt;
  return it->get<double>();
}

Json host_market(std::string_view name, double usd, std::string_view basis, bool live) {
  Json m = Json::object();
  m["name"] = std::string(name);
  m["usd"] = std::isfinite(usd) ? Json(usd) : Json(nullptr);
  m["basis"] = std::string(basis);
  m["live"] = live;
  return m;
}

std::optional<double> median_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// What renters pay on Salad for the card, which no host share makes comparable.
Json salad_unranked(const std::string& key, const std::vector<SaladPricePair>& salad_prices) {
  std::vector<double> prices;
  for (const auto& [model, usd] : salad_prices)
    if (normalize_gpu_name(model) == key && std::isfinite(usd) && usd > 0) prices.push_back(usd);
  const std::optional<double> median = median_of(std::move(prices));
  if (!median) return Json::array();
  return Json::array(
      {Json{{"name", "SaladCloud"},
            {"renter_usd", *median * 24},
            {"basis", "what renters pay now (vCPU and RAM included), before Salad's cut"},
            {"fee", "host share not published"}}});
}

void route_row(Json& row, const std::vector<RadarPriceRow>& card_rows,
               const std::vector<HostRate>& rates,
               const std::vector<SaladPricePair>& salad_prices) {
  const auto model = row.find("model");
  if (model == row.end() || !model->is_string()) return;
  const std::string key = normalize_gpu_name(model->get<std::string>());
  std::vector<Json> markets;
  if (auto usd = usable_member(row, "host_usd"))
    markets.push_back(host_market(
        "Clore", *usd, "what renters pay now, after Clore's host fees for BTC payouts", true));
  if (auto usd = usable_member(row, "vast_usd"))
    markets.push_back(
        host_market("Vast", *usd, "cheapest quarter of live asks, after the host cut", true));
  for (const auto& [kind, share, fee] :
       {std::tuple{RadarKind::Akash, 0.8, 20}, std::tuple{RadarKind::OctaSpace, 0.85, 15}}) {
    std::vector<double> prices;
    for (const RadarPriceRow& r : card_rows)
      if (r.kind == kind && normalize_gpu_name(r.card) == key && std::isfinite(r.usd_hour) &&
          r.usd_hour > 0)
        prices.push_back(r.usd_hour);
    if (auto median = median_of(prices))
      markets.push_back(
          host_market(radar_kind_name(kind), *median * 24 * share,
                      fmt::format("what renters pay now, after the {}% market fee", fee), true));
  }
  for (const HostRate& r : rates)
    if (normalize_gpu_name(r.model) == key)
      markets.push_back(
          host_market(r.venue, r.usd_hour * 24, "your agreed rate (ZORV_GPU_HOST_RATES)", false));
  std::stable_sort(markets.begin(), markets.end(), [](const Json& a, const Json& b) {
    const bool ua = usable(a["usd"]);
    const bool ub = usable(b["usd"]);
    if (ua != ub) return ua;
    return ua && a["usd"].get<double>() > b["usd"].get<double>();
  });
  const std::optional<double> mine = usable_member(row, "mine_usd");
  Json route = "";
  Json route_usd = nullptr;
  Json route_edge = nullptr;
  if (markets.empty()) {
    if (mine) {
      route = "Mining";
      route_usd = *mine;
    }
  } else {
    const Json& best = markets.front();
    const bool best_usable = usable(best["usd"]);
    if (mine && (!best_usable || *mine >= best["usd"].get<double>())) {
      route = "Mining";
      route_usd = *mine;
    } else {
      route = best["name"];
      if (best_usable) route_usd = best["usd"];
    }
    if (best_usable && mine) route_edge = (best["usd"].get<double>() / *mine - 1) * 100;
  }
  row["markets"] = Json(markets);
  row["unranked"] = salad_unranked(key, salad_prices);
  row["route"] = route;
  row["route_usd"] = route_usd;
  row["route_edge"] = route_edge;
}

}  // namespace

bool is_host_rate_name(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
          c == '.' || c == '-' || c == '_'))
      return false;
  return true;
}

std::vector<HostRate> parse_host_rates_text(std::string_view text) {
  std::vector<HostRate> out;
  size_t start = 0;
  while (start <= text.size() && out.size() < kMostRates) {
    const size_t end = std::min(text.find_first_of(";,", start), text.size());
    const std::string_view piece = trim_ws(text.substr(start, end - start));
    start = end + 1;
    const size_t eq = piece.rfind('=');
    if (eq == std::string_view::npos) continue;
    const std::optional<double> rate = finite_decimal(piece.substr(eq + 1));
    if (!rate || !(*rate > 0) || *rate > 100) continue;
    const std::string_view names = piece.substr(0, eq);
    const size_t colon = names.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view venue = trim_ws(names.substr(0, colon));
    const std::string_view model = trim_ws(names.substr(colon + 1));
    if (!is_host_rate_name(venue) || !is_host_rate_name(model)) continue;
    HostRate entry{normalize_venue(venue), std::string(model), *rate};
    const std::string key = normalize_gpu_name(entry.model);
    const bool seen = std::any_of(out.begin(), out.end(), [&](const HostRate& r) {
      return r.venue == entry.venue && normalize_gpu_name(r.model) == key;
    });
    if (!seen) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<HostRate> parse_host_rates() {
  const std::optional<std::string> text = env_get("ZORV_GPU_HOST_RATES");
  if (!text || !is_valid_utf8(*text)) return {};
  return parse_host_rates_text(*text);
}

std::vector<Json> gpu_host_prices(std::vector<Json> table,
                                  const std::vector<RadarPriceRow>& card_rows,
                                  const std::vector<std::pair<std::string, double>>& vast_prices,
                                  const std::vector<HostRate>& rates,
                                  const std::vector<SaladPricePair>& salad_prices) {
  static_cast<void>(vast_prices);  // Vast is priced through the table's "vast_usd"
  for (const HostRate& r : rates) {
    const std::string key = normalize_gpu_name(r.model);
    const bool named = std::any_of(table.begin(), table.end(), [&](const Json& row) {
      const auto m = row.find("model");
      return m != row.end() && m->is_string() && normalize_gpu_name(m->get<std::string>()) == key;
    });
    if (named) continue;
    Json row = Json::object();
    row["model"] = r.model;
    row["yours"] = false;
    row["count"] = 0;
    row["supported"] = true;
    table.push_back(std::move(row));
  }
  for (Json& row : table)
    if (row.is_object()) route_row(row, card_rows, rates, salad_prices);
  return table;
}

std::vector<std::string> route_rows_json(const std::vector<const Json*>& rows) {
  std::vector<std::string> out;
  for (const Json* row : rows) {
    const auto text = [row](const char* key) {
      const auto it = row->find(key);
      return it != row->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string model = row->contains("model") && (*row)["model"].is_string()
                                  ? (*row)["model"].get<std::string>()
                                  : std::string("?");
    const std::string route = text("route");
    const auto usd = row->find("route_usd");
    const double route_usd = usd != row->end() && usd->is_number() ? usd->get<double>() : 0.0;
    std::string edge;
    const auto e = row->find("route_edge");
    if (e != row->end() && e->is_number() && route != "Mining")
      edge = fmt::format(" ({:+.0f}% vs mining)", e->get<double>());
    const auto markets = row->find("markets");
    const size_t priced = markets != row->end() && markets->is_array() ? markets->size() : 0;
    out.push_back(fmt::format("{} → {} ${:.2f}/day{} · {} market(s) priced", model, route,
                              route_usd, edge, priced));
  }
  return out;
}

}  // namespace zorv
