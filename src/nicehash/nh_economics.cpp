#include "nicehash/nh_economics.hpp"

#include <algorithm>

#include "nicehash/own_orders.hpp"

namespace zorv {

double nh_floored_share(double delivery_share) { return std::max(delivery_share, kNhShareFloor); }

double nh_with_fee(double btc) { return btc * kNhFeeFactor; }

double nh_speed_lasting(double btc, double price, double days) {
  return btc / (nh_with_fee(price) * days);
}

double nh_delivered_cost(double price, double delivery_share) {
  return nh_with_fee(price) / nh_floored_share(delivery_share);
}

double nh_margin_pct(double income, double cost) { return (income - cost) / cost * 100.0; }

double nh_breakeven_bid(double income, double delivery_share) {
  return income * nh_floored_share(delivery_share) / kNhFeeFactor;
}

double nh_profitable_bid(double income, double delivery_share, double min_margin_pct) {
  return nh_floored_share(delivery_share) * income /
         ((1.0 + min_margin_pct / 100.0) * kNhFeeFactor);
}

double nh_spend_per_hour(const NhOwnOrder& order) {
  return nh_with_fee(order.accepted_speed * order.price) / 24.0;
}

std::optional<double> nh_hours_left(const NhOwnOrder& order) {
  const double rate = nh_spend_per_hour(order);
  if (!(rate > 0)) return std::nullopt;
  return order.available_amount / rate;
}

bool nh_ends_within_day(const NhOwnOrder& order, int64_t now) {
  return order.end_time != 0 && order.end_time - now < 86'400;
}

}  // namespace zorv
