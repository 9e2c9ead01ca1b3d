// The PROFIT RADAR section and the GPU ROUTER and UPDATE rows of RISK & PROTECTION. Pure
// functions over the view; thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "present/present_view.hpp"

namespace zorv {

// "best {product} {model} costs ..."; none when the product holds no offer.
std::optional<std::string> packet_product_line(std::string_view product_name,
                                               const PacketBest& product);
// The first rows, at most limit, marked "yours" true with a non-empty "route".
std::vector<const Json*> my_route_rows(const std::vector<Json>& rows, size_t limit);

// The text after the radar title's subtitle: empty without a pick.
std::string radar_best_pick_text(const WatchViews& watch);
// The section's lines, the title bar first.
std::vector<std::string> profit_radar_lines(const WatchViews& watch);
// The host-earnings rows of the Clore table, the radar's card prices, the Vast offers read in
// the last 390 s and the agreed host rates.
std::vector<Json> gpu_host_rows(const PresentView& view);
// The GPU ROUTER row, when a row of the operator's cards has a route.
std::optional<std::string> gpu_router_row(const PresentView& view);
// The UPDATE row for a pending version text.
std::optional<std::string> update_row(const std::optional<std::string>& version);

// Sends the PROFIT RADAR lines to the screen.
void paint_profit_radar(const PresentView& view);

}  // namespace zorv
