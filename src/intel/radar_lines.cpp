#include "intel/radar_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "gpu/card_names.hpp"

namespace zorv {

namespace {

constexpr int64_t kRadarStaleSeconds = 2'700;
constexpr int64_t kRadarDataStaleSeconds = 10'800;
constexpr double kProfitableUsdDay = 0.25;
constexpr int64_t kPacketNamesSeconds = 1'800;

bool is_stale(const RadarSource& s, int64_t now) {
  return now - s.read_at > kRadarStaleSeconds ||
         (s.data_at && now - *s.data_at > kRadarDataStaleSeconds);
}

std::string_view radar_note(RadarKind kind) {
  return kind == RadarKind::OctaSpace ? "only hosts that allow mining" : "";
}

RadarBest shown(const RadarCardValue& v) {
  return {.card = v.card,
          .name = v.model,
          .usd_hour = v.price,
          .from_price = v.low,
          .cost_usd_day = v.cost_usd_day,
          .earn_usd_day = v.earn_usd_day,
          .profit_usd_day = v.profit_usd_day,
          .coin = v.coin,
          .free = v.count,
          .machine = v.machine};
}

// The coin's revenue of one card, when positive.
const KryptexAlgoRow* paying_row(const std::optional<std::vector<KryptexAlgoRow>>& rows,
                                 std::string_view coin) {
  if (!rows || rows->empty()) return nullptr;
  const KryptexAlgoRow* pick = pick_coin_row(*rows, coin);
  return pick && std::isfinite(pick->revenue_usd) && pick->revenue_usd > 0 ? pick : nullptr;
}

}  // namespace

RadarCardValue radar_card_value(const RadarRow& row,
                                const std::optional<std::vector<KryptexAlgoRow>>& rows,
                                std::string_view coin) {
  RadarCardValue v{.low = row.low,
                   .model = row.model,
                   .card = row.card,
                   .machine = row.machine,
                   .price = row.price,
                   .count = row.count,
                   .kind = row.kind};
  v.cost_usd_day = (row.low && row.machine ? *row.low : row.price) * 24;
  if (is_rtx_card_name(row.card) && gpu_model_slug(row.card))
    if (const KryptexAlgoRow* pick = paying_row(rows, coin)) {
      v.coin = pick->ticker;
      v.earn_usd_day = pick->revenue_usd * kPoolFeeFactor;
      v.rated = true;
    }
  v.profit_usd_day = v.earn_usd_day - v.cost_usd_day;
  return v;
}

RadarView radar_source_status(const RadarSource& source, int64_t now, const CardValueLookup& values,
                              std::string_view coin) {
  const std::string_view name = radar_kind_name(source.kind);
  RadarView view{.kind = source.kind,
                 .status = source.status,
                 .read_at = source.read_at,
                 .data_at = source.data_at,
                 .note = std::string(radar_note(source.kind))};
  if (source.read_at <= 0) return view;
  if (is_stale(source, now)) {
    view.status = fmt::format("watch only · {} prices are out of date", name);
    return view;
  }
  view.seen = static_cast<int64_t>(source.rows.size());
  std::vector<RadarCardValue> judged;
  for (const RadarRow& row : source.rows)
    if (row.count != 0) judged.push_back(radar_card_value(row, values(row.card), coin));
  view.available = static_cast<int64_t>(judged.size());
  if (!source.rows.empty() && judged.empty())
    view.status = fmt::format("watch only · every card on {} is taken right now", name);
  std::erase_if(judged, [](const RadarCardValue& v) { return !v.rated; });
  std::ranges::stable_sort(judged, [](const RadarCardValue& a, const RadarCardValue& b) {
    return a.profit_usd_day > b.profit_usd_day;
  });
  if (!judged.empty()) view.best = shown(judged.front());
  for (const RadarCardValue& v : judged)
    if (v.profit_usd_day > kProfitableUsdDay) view.profitable_rows.push_back(shown(v));
  view.profitable = static_cast<int64_t>(view.profitable_rows.size());
  return view;
}

std::vector<RadarPriceRow> fresh_radar_rows(const std::vector<RadarSource>& sources, int64_t now) {
  std::vector<RadarPriceRow> rows;
  for (const RadarSource& s : sources) {
    if (s.read_at <= 0 || is_stale(s, now)) continue;
    for (const RadarRow& r : s.rows) rows.push_back({r.kind, r.card, r.price, r.count});
  }
  return rows;
}

std::vector<std::string> radar_card_names(const std::vector<RadarSource>& sources) {
  std::vector<std::string> names;
  for (const RadarSource& s : sources)
    for (const RadarRow& row : s.rows)
      if (is_rtx_card_name(row.card) && std::ranges::find(names, row.card) == names.end())
        names.push_back(row.card);
  return names;
}

std::vector<std::string> watched_card_names(const PriceWatchView& copy, int64_t now) {
  std::vector<std::string> names = radar_card_names(copy.radar.sources);
  if (copy.packet_read_at <= 0 || now - copy.packet_read_at > kPacketNamesSeconds) return names;
  for (const PacketProduct& p : copy.packet_products)
    if (gpu_model_slug(p.model) && std::ranges::find(names, p.model) == names.end())
      names.push_back(p.model);
  return names;
}

std::optional<PacketOffer> packet_offer(const PacketProduct& product, const CardValueLookup& values,
                                        std::string_view coin, std::optional<double> btc_usd) {
  const std::optional<std::vector<KryptexAlgoRow>> rows = values(product.model);
  const KryptexAlgoRow* pick = paying_row(rows, coin);
  if (!pick) return std::nullopt;
  PacketOffer o{.model = product.model,
                .cost_usd_day = product.usd_hour * 24,
                .earn_usd_day = product.gpus * pick->revenue_usd * kPoolFeeFactor,
                .coin = pick->ticker,
                .shared = product.dynamic,
                .name = product.name,
                .gpus = product.gpus,
                .usd_hour = product.usd_hour,
                .free = product.available};
  o.net_usd_day = o.earn_usd_day - o.cost_usd_day;
  if (btc_usd && std::isfinite(*btc_usd) && *btc_usd > 0) o.net_btc_day = o.net_usd_day / *btc_usd;
  return o;
}

WatchViews watch_views(const PriceWatchView& copy, int64_t now, const CardValueLookup& values,
                       std::string_view coin, std::optional<double> btc_usd) {
  WatchViews views;
  for (const RadarSource& s : copy.radar.sources)
    views.sources.push_back(radar_source_status(s, now, values, coin));
  views.card_rows = fresh_radar_rows(copy.radar.sources, now);
  if (!copy.packet_status.empty()) {
    PacketResult packet{.status = copy.packet_status,
                        .has_key = copy.packet_has_key,
                        .read_at = copy.packet_read_at,
                        .seen = static_cast<int64_t>(copy.packet_products.size())};
    for (const PacketProduct& p : copy.packet_products) {
      packet.available |= p.available > 0;
      std::optional<PacketOffer> offer = packet_offer(p, values, coin, btc_usd);
      PacketBest& best = p.dynamic ? packet.dynamic : packet.dedicated;
      if (offer && (!best || offer->net_usd_day > best->net_usd_day)) best = std::move(offer);
    }
    views.packet = std::move(packet);
  }
  return views;
}

}  // namespace zorv
