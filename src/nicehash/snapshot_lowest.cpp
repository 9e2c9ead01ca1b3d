#include "nicehash/snapshot_lowest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/settings.hpp"

namespace zorv {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Finite and below 1e27 in magnitude, else 0: recorders sometimes write junk for empty levels.
double snapshot_level_number(double v) { return std::isfinite(v) && std::fabs(v) < 1e27 ? v : 0.0; }

double snapshot_level_text_number(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return 0.0;
  }
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0.0;
  return snapshot_level_number(v);
}

bool snapshot_level_supported(double speed, int64_t miners, double min_speed, int64_t min_miners) {
  const double rounded = std::round((speed + 1e-6) * 10000.0) / 10000.0;
  return rounded >= min_speed - 1e-9 && miners >= min_miners;
}

namespace {

double level_number(const Json& value) {
  if (value.is_number()) return snapshot_level_number(value.get<double>());
  if (value.is_string()) return snapshot_level_text_number(value.get_ref<const std::string&>());
  return 0.0;
}

int64_t level_miners(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return std::max<int64_t>(0, value.get<int64_t>());
  return 0;
}

}  // namespace

std::optional<double> snapshot_lowest_supported(const Json& lv, double min_speed,
                                                int64_t min_miners) {
  if (!lv.is_array()) return std::nullopt;
  std::optional<double> lowest;
  for (const Json& level : lv) {
    if (!level.is_array() || level.size() < 4) continue;
    // A level is [price, speed, limit total, miners].
    if (!snapshot_level_supported(level_number(level[1]), level_miners(level[3]), min_speed,
                                  min_miners))
      continue;
    const double price = level_number(level[0]);
    if (!lowest || price < *lowest) lowest = price;
  }
  return lowest;
}

std::optional<double> snapshot_lowest_supported(const Json& lv) {
  const TradingLimits& limits = trading_limits();
  return snapshot_lowest_supported(lv, limits.min_speed_ehs, limits.min_miners);
}

}  // namespace zorv
