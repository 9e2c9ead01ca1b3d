#include "gpu/radar_lines.hpp"

namespace zorv {

namespace {

constexpr int64_t kRadarStaleSeconds = 2'700;
constexpr int64_t kRadarDataStaleSeconds = 10'800;

bool is_fresh(const RadarSource& s, int64_t now) {
  return s.read_at > 0 && now - s.read_at <= kRadarStaleSeconds &&
         (!s.data_at || now - *s.data_at <= kRadarDataStaleSeconds);
}

std::string_view radar_note(RadarKind kind) {
  return kind == RadarKind::OctaSpace ? "only hosts that allow mining" : "";
}

}  // namespace

std::vector<RadarPriceRow> fresh_radar_rows(const std::vector<RadarSource>& sources, int64_t now) {
  std::vector<RadarPriceRow> rows;
  for (const RadarSource& s : sources) {
    if (!is_fresh(s, now)) continue;
    for (const RadarRow& r : s.rows) rows.push_back({r.kind, r.card, r.price, r.count});
  }
  return rows;
}

WatchViews watch_views(const PriceWatchView& copy, int64_t now) {
  WatchViews views;
  for (const RadarSource& s : copy.radar.sources)
    views.sources.push_back({.kind = s.kind,
                             .status = s.status,
                             .read_at = s.read_at,
                             .data_at = s.data_at,
                             .note = std::string(radar_note(s.kind))});
  views.card_rows = fresh_radar_rows(copy.radar.sources, now);
  if (!copy.packet_status.empty()) {
    PacketResult packet{.status = copy.packet_status,
                        .has_key = copy.packet_has_key,
                        .read_at = copy.packet_read_at,
                        .seen = static_cast<int64_t>(copy.packet_products.size())};
    for (const PacketProduct& p : copy.packet_products) packet.available |= p.available > 0;
    views.packet = std::move(packet);
  }
  return views;
}

}  // namespace zorv
