#include "gpu/rental_margin.hpp"

#include <algorithm>

namespace zorv {

double startup_factor(double startup_hours, double hold_hours) {
  return 1 + startup_hours / std::max(hold_hours, 0.5);
}

std::optional<double> rental_margin(double net_usd_day, double price_usd_day, double startup_hours,
                                    double hold_hours) {
  if (!(price_usd_day > 0)) return std::nullopt;
  return net_usd_day / (price_usd_day * startup_factor(startup_hours, hold_hours)) - 1;
}

}  // namespace zorv
