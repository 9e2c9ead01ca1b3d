#include "venues/venue_comparison.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "market/park.hpp"
#include "nicehash/decide.hpp"
#include "nicehash/nh_economics.hpp"

namespace zorv {

std::optional<FeesIncludedGap> fees_included_gap(std::optional<double> nh_clearing,
                                                 const BraiinsMarket& braiins) {
  if (!nh_clearing || !braiins.clearing) return std::nullopt;
  const double n = nh_with_fee(*nh_clearing);
  const double p = *braiins.clearing * (1 + braiins.fee);
  FeesIncludedGap out;
  out.cheaper = p > n + 0.000000001 ? "NiceHash" : n > p + 0.000000001 ? "Braiins" : "neither";
  out.gap = std::fabs(p - n);
  out.gap_pct = out.gap / std::max(std::min(n, p), 0.000000001) * 100;
  return out;
}

std::optional<double> braiins_profitable_max(const std::optional<NetworkNumbers>& network,
                                             const TradingLimits& limits, double calibration,
                                             double fee) {
  if (!network) return std::nullopt;
  const double revenue = revenue_for_now(*network, limits.pool_fee, calibration);
  return revenue / (1 + limits.min_margin_pct / 100) / (1 + fee);
}

std::optional<std::string> parked_price_comparison(bool park_present, double nh_sats_day_ph,
                                                   double nh_hours, const BraiinsMarket& braiins) {
  if (!park_present || !braiins.park) return std::nullopt;
  if (!(nh_hours >= 24) || !(covered_hours(braiins.history) >= 24)) return std::nullopt;
  const double d = braiins.park->sats_day_ph;
  const double b = nh_sats_day_ph;
  if (d > 1.2 * b && d - b > 50)
    return fmt::format(
        "{} has paid more at your parked price ({:+.0f} vs {:+.0f} sats/day per PH/s): new "
        "deposits would earn more there",
        braiins.name, d, b);
  if (b > 1.2 * d && b - d > 50)
    return fmt::format(
        "NiceHash pays more at your parked price ({:+.0f} vs {:+.0f} sats/day per PH/s): keep "
        "funding NiceHash",
        b, d);
  return std::nullopt;
}

}  // namespace zorv
