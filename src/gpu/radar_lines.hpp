// What the engine makes of its price-watch copy each cycle: the radar views of the screen and
// the snapshot, the fresh per-card price rows of the host-earnings router and the Packet view.
// Pure functions over plain data; thread-safe.
#pragma once
#include <cstdint>
#include <vector>

#include "gpu/price_watch.hpp"
#include "gpu/price_watch_task.hpp"

namespace zorv {

// The rows of every source read at most 2,700 s ago whose stated data time, when it has one,
// is less than 10,801 s old, sources in order.
std::vector<RadarPriceRow> fresh_radar_rows(const std::vector<RadarSource>& sources, int64_t now);

// The views of the copy at now.
WatchViews watch_views(const PriceWatchView& copy, int64_t now);

}  // namespace zorv
