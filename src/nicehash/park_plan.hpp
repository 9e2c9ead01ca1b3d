// The profit guard's plan for a NiceHash bid parked below the market: the order speed its margin
// allows, and the hour-by-hour plan over the horizon within the budget, on the fill shares of
// market/park.hpp.
//
// Pure computations over their arguments; the overloads without a ParkContext read the
// process-wide values once per call. Safe from any thread.
#pragma once
#include <cstdint>
#include <optional>

#include "market/park.hpp"

namespace zorv {

inline constexpr double kPlanMaxHours = 240.0;
inline constexpr double kMaxCostWeight = 0.25;

struct ParkParams {
  std::optional<double> speed_cap;  // half the learned depth once it has 50 samples
  double budget_btc = 0;
  double horizon_h = 0;
  uint32_t hour_now = 0;  // UTC hour of day
  double revenue_now = 0;
  double revenue_after = 0;
  double hours_to_retarget = 0;
  double price_now = 0;
  double price_after = 0;
  double delivery_share = 1;
  double sigma = 0;
};

struct ParkChoice {
  double price = 0;
  double cost_weight = 0;     // 0..0.25
  double planned_spend = 0;   // BTC, at most the budget
  double planned_profit = 0;  // sats
  double fill_share_now = 0;
  double profit_rate_now = 0;
};

// Order speed (EH/s) for that revenue and price from the margin above the minimum.
double margin_speed(double net_revenue, double price, double delivery_share, double sigma,
                    std::optional<double> speed_cap);
double margin_speed(double net_revenue, double price, double delivery_share, double sigma,
                    std::optional<double> speed_cap, const ParkContext& ctx);

// The profit guard's plan over the horizon within the budget; none under 24 h of history, a
// budget of 0 or less, a horizon under 1 h, or no candidate earning in the first hour.
std::optional<ParkChoice> choose_park_price(const MarketHistory& history, const ParkParams& params,
                                            const TunedParams& tuned);
std::optional<ParkChoice> choose_park_price(const MarketHistory& history, const ParkParams& params,
                                            const TunedParams& tuned, const ParkContext& ctx);

}  // namespace zorv
