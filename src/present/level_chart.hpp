// The ORDER BOOK level chart's rules, shared by the screen chart and the snapshot's book rows:
// the level rules, the chart window around the point of interest and each level's status.
// Pure functions; thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "present/present_view.hpp"

namespace zorv {

// price × 10000 rounded half away from zero; NaN 0; saturating.
int64_t chart_price_key(double price);
// Speed, miners and volume reach the minimums.
bool level_passes(const BookLevel& level, const TradingLimits& limits);

enum class LevelStatus { Locked, Confirm, LowestOk, NhMarker, Empty, Pass, Fail };

struct ChartWindow {
  std::vector<size_t> charted;  // book indexes between the floor and the ceiling
  size_t first = 0;             // window start within charted
  size_t count = 0;             // levels in the window, at most 18
  std::optional<int64_t> marker_key;
  double depth_scale = 0;
};

ChartWindow chart_window(const PresentView& view);
LevelStatus level_status(const PresentView& view, const BookLevel& level,
                         const std::optional<int64_t>& marker_key);

// The YOUR BID marker row of the running order.
std::string bid_marker_row(const NhOwnOrder& order);

}  // namespace zorv
