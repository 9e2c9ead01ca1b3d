// NiceHash's order economics: the fee it bills on top of what an order spends, the floor under
// the share of an order's limit that is delivered, what a delivered unit costs at a bid, the
// margin against the income, the break-even and the profitable bid, and what an order spends an
// hour. The income weighed against them is the pool's, after its fee and the credit factor
// (income_net_of_fee in market/network.hpp). Pure; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>

namespace zorv {

struct NhOwnOrder;

// NiceHash bills 3 % on top of what an order buys.
inline constexpr int kNhFeePercent = 3;
inline constexpr double kNhFeeFactor = 1.0 + kNhFeePercent / 100.0;  // 1.03
// The delivered share is never taken below this, so a cost never divides by nearly nothing.
inline constexpr double kNhShareFloor = 0.05;

double nh_floored_share(double delivery_share);
// BTC an order spends for that much bought hash: the amount with the fee.
double nh_with_fee(double btc);
// EH/s at which an amount lasts that many days at full fill at the bid.
double nh_speed_lasting(double btc, double price, double days);
// BTC a delivered EH/s costs a day at the bid: the bid with the fee over the floored share.
double nh_delivered_cost(double price, double delivery_share);
// The margin of the income over a cost, in percent of the cost.
double nh_margin_pct(double income, double cost);
// The bid at which a delivered unit costs what it earns.
double nh_breakeven_bid(double income, double delivery_share);
// The highest bid that still earns the minimum margin.
double nh_profitable_bid(double income, double delivery_share, double min_margin_pct);
// BTC an order spends an hour at its accepted speed.
double nh_spend_per_hour(const NhOwnOrder& order);
// Hours the order's remaining amount lasts at that pace; none while it spends nothing.
std::optional<double> nh_hours_left(const NhOwnOrder& order);
// Whether the order ends within a day: nothing more is put into it then (no top-up, refill or
// compounding).
bool nh_ends_within_day(const NhOwnOrder& order, int64_t now);

}  // namespace zorv
