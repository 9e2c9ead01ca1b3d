// What the venues beside NiceHash are compared by: where new deposits would earn more at the
// parked price. Pure.
#pragma once
#include <optional>
#include <string>

#include "venues/braiins/braiins_records.hpp"
#include "venues/mrr/mrr_records.hpp"

namespace zorv {

// Where new deposits would earn more at the parked price, once both markets have a day of
// history: nothing unless the NiceHash park is present and Braiins has one.
std::optional<std::string> parked_price_comparison(bool park_present, double nh_sats_day_ph,
                                                   double nh_hours, const BraiinsMarket& braiins);

}  // namespace zorv
