#include "venues/venue_records.hpp"

#include <fmt/format.h>

#include "market/park.hpp"

namespace zorv {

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
