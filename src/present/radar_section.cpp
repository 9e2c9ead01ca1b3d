#include "present/radar_section.hpp"

#include <fmt/format.h>

#include <cmath>

#include "intel/host_router.hpp"
#include "gpu/salad/salad_pass.hpp"
#include "platform/version.hpp"
#include "present/screen_lines.hpp"
#include "present/screen_text.hpp"

namespace zorv {

namespace {

constexpr std::string_view kGrey = "38;5;245";
constexpr std::string_view kWatchOnly = "watch only · ";

std::string labelled(std::string_view label, std::string_view value) {
  return "   " + sgr(kGrey) + pad_right(label, 13) + std::string(kReset) + std::string(value);
}

std::string packet_row(const PacketResult& p) {
  const std::string name = clean_text(kPacketName);
  if (!p.has_key) return name + ": no key set — add ZORV_PACKET_API_KEY to watch its prices";
  std::vector<std::string> lines;
  if (auto l = packet_product_line("Dedicated", p.dedicated)) lines.push_back(*l);
  if (auto l = packet_product_line("Dynamic", p.dynamic)) lines.push_back(*l);
  if (lines.empty()) {
    std::string_view status = p.status;
    while (status.starts_with(kWatchOnly)) status.remove_prefix(kWatchOnly.size());
    return name + " (watch only) · " + clean_text(status);
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i > 0 ? " · " : "") + lines[i];
  return name + " (watch only) · " + clean_text(joined) + " · rents nothing";
}

}  // namespace

std::optional<std::string> packet_product_line(std::string_view product_name,
                                               const PacketBest& product) {
  if (!product) return std::nullopt;
  const PacketOffer& o = *product;
  return fmt::format("best {} {} costs ${}/day, earns ${}/day on {} = {}${}/day{}", product_name,
                     o.model, fixed(o.cost_usd_day, 2), fixed(o.earn_usd_day, 2), o.coin,
                     o.net_usd_day < 0 ? "-" : "+", fixed(std::fabs(o.net_usd_day), 2),
                     o.shared ? " (shared card, hash not guaranteed)" : "");
}

std::vector<const Json*> my_route_rows(const std::vector<Json>& rows, size_t limit) {
  std::vector<const Json*> out;
  for (const Json& row : rows) {
    if (out.size() >= limit) break;
    if (!row.is_object()) continue;
    const auto yours = row.find("yours");
    const auto route = row.find("route");
    if (yours == row.end() || !yours->is_boolean() || !yours->get<bool>()) continue;
    if (route == row.end() || !route->is_string() || route->get<std::string>().empty()) continue;
    out.push_back(&row);
  }
  return out;
}

std::string radar_best_pick_text(const WatchViews& watch) {
  const std::optional<RadarPick> pick = packet_status_line(watch);
  if (!pick) return "";
  int64_t n = 0;
  for (const RadarView& s : watch.sources) n += s.profitable;
  const std::string sign = pick->net_usd_day < 0 ? "-" : "+";
  const std::string net = fixed(std::fabs(pick->net_usd_day), 2);
  const std::string model = clean_text(pick->model);
  const std::string venue = clean_text(pick->venue);
  if (n > 0)
    return fmt::format(" · {} card type{} worth a look · best: {} on {} at {}${}/day", n,
                       n == 1 ? "" : "s", model, venue, sign, net);
  return fmt::format(" · nothing earns more than it costs · closest: {} on {} at {}${}/day", model,
                     venue, sign, net);
}

std::vector<std::string> profit_radar_lines(const WatchViews& watch) {
  std::vector<std::string> out;
  out.push_back(title_bar("PROFIT RADAR",
                          painted(kGrey, "watch only · ZORV reads these prices and rents nothing" +
                                             radar_best_pick_text(watch))));
  for (const RadarView& s : watch.sources) out.push_back("   " + clean_text(radar_summary_line(s)));
  if (watch.packet) out.push_back("   " + packet_row(*watch.packet));
  return out;
}

std::vector<Json> gpu_host_rows(const PresentView& v) {
  std::vector<std::pair<std::string, double>> vast;
  if (v.gpu.vast_offers_at > 0 && v.now - v.gpu.vast_offers_at < 391)
    vast = vast_gpu_prices(v.gpu.vast_offers);
  return gpu_host_prices(clore_table_json(v.gpu), v.price_watch.card_rows, vast, parse_host_rates(),
                         salad_price_pairs(v.gpu.salad_state, v.now));
}

std::optional<std::string> gpu_router_row(const PresentView& v) {
  const std::vector<Json> rows = gpu_host_rows(v);
  const std::vector<const Json*> chosen = my_route_rows(rows, 4);
  if (chosen.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& line : route_rows_json(chosen))
    joined += (joined.empty() ? "" : " · ") + clean_text(line);
  return labelled("GPU ROUTER", joined + " · if rented all day, read-only");
}

std::optional<std::string> update_row(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  return labelled("UPDATE", fmt::format("ZORV {} is available (you run {}) · install it with: zorv "
                                        "--upgrade · your settings and history are kept",
                                        clean_text(*version), kVersion));
}

void paint_profit_radar(const PresentView& v) {
  for (const std::string& line : profit_radar_lines(v.price_watch)) emit_screen_line(line);
}

}  // namespace zorv
