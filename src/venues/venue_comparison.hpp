// What the venues beside NiceHash are compared by: which market is cheaper right now with the fees
// in, and where new deposits would earn more at the parked price. Pure.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "market/network.hpp"
#include "venues/braiins/braiins_venue.hpp"
#include "venues/mrr/mrr_venue.hpp"

namespace zorv {

// Which market is cheaper right now, each clearing price with its market's fee, and by how much
// (BTC/EH/day, and in percent of the cheaper); none without both prices.
struct FeesIncludedGap {
  std::string_view cheaper;  // "NiceHash", "Braiins" or "neither"
  double gap = 0;
  double gap_pct = 0;
};
std::optional<FeesIncludedGap> fees_included_gap(std::optional<double> nh_clearing,
                                                 const BraiinsMarket& braiins);

// Braiins' profitable maximum: the network revenue after the pool fee and the calibration
// (adjusted for a retarget within a day), over the minimum margin and the Braiins fee; none
// without network numbers.
std::optional<double> braiins_profitable_max(const std::optional<NetworkNumbers>& network,
                                             const TradingLimits& limits, double calibration,
                                             double fee);

// Where new deposits would earn more at the parked price, once both markets have a day of
// history: nothing unless the NiceHash park is present and Braiins has one.
std::optional<std::string> parked_price_comparison(bool park_present, double nh_sats_day_ph,
                                                   double nh_hours, const BraiinsMarket& braiins);

}  // namespace zorv
