// The host-earnings router: per GPU model, what a host of that card would earn a day on each
// market or by mining, and the winning route. Reads only what the engine already holds and
// sends nothing. Pure functions (parse_host_rates reads the environment); thread-safe.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intel/price_watch.hpp"
#include "platform/json.hpp"

namespace zorv {

// One entry of ZORV_GPU_HOST_RATES: a rate agreed with a venue.
struct HostRate {
  std::string venue;  // normalised
  std::string model;
  double usd_hour = 0;  // per GPU, above 0 and at most 100
};

// 1 to 40 bytes of ASCII letters, digits, blanks, ".", "-" and "_".
bool is_host_rate_name(std::string_view text);

// "venue:model=rate" pieces split at ";" and ","; bad pieces are skipped, the first of a venue
// and model wins, at most 40 entries.
std::vector<HostRate> parse_host_rates_text(std::string_view text);
// The same of ZORV_GPU_HOST_RATES; empty when the setting is absent.
std::vector<HostRate> parse_host_rates();

// The comparison rows: the Clore table rows (each with "model" and, when known, "host_usd",
// "vast_usd" and "mine_usd" in USD a day), a row added per agreed-rate model no row names,
// each given "markets", "unranked", "route", "route_usd" and "route_edge". Vast offers reach
// the router through the Clore table's "vast_usd".
// A Salad class's (model, USD per GPU-hour), as renters pay it.
using SaladPricePair = std::pair<std::string, double>;
std::vector<Json> gpu_host_prices(std::vector<Json> table,
                                  const std::vector<RadarPriceRow>& card_rows,
                                  const std::vector<std::pair<std::string, double>>& vast_prices,
                                  const std::vector<HostRate>& rates,
                                  const std::vector<SaladPricePair>& salad_prices = {});

// "{model} → {route} ${:.2}/day{edge} · {n} market(s) priced" per row.
std::vector<std::string> route_rows_json(const std::vector<const Json*>& rows);

}  // namespace zorv
