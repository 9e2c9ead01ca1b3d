#include "nicehash/park_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/money.hpp"
#include "nicehash/nh_economics.hpp"

namespace zorv {

double margin_speed(double net_revenue, double price, double delivery_share, double sigma,
                    std::optional<double> speed_cap, const ParkContext& ctx) {
  const double smallest = ctx.order_limit_ehs;
  if (!speed_cap || !(net_revenue > 0.0) || !(price > 0.0)) return smallest;
  const double margin = net_revenue * nh_floored_share(delivery_share) / nh_with_fee(price) - 1.0 -
                        ctx.min_margin_pct / 100.0;
  const double share = std::clamp(margin / (2.0 * std::max(sigma, 0.005)), 0.0, 1.0);
  const double top = std::max(std::min(ctx.max_limit_ehs, 0.25 * *speed_cap), smallest);
  const double speed = smallest + share * (top - smallest);
  // The small slack keeps an exact multiple (0.0013) from dropping a step through binary error.
  const double stepped = std::floor(speed * 10000.0 + 1e-9) / 10000.0;
  return std::max(stepped, smallest);
}

double margin_speed(double net_revenue, double price, double delivery_share, double sigma,
                    std::optional<double> speed_cap) {
  return margin_speed(net_revenue, price, delivery_share, sigma, speed_cap, current_park_context());
}

namespace {

struct Plan {
  bool found = false;
  double chosen = 0.0;
  double cost = 0.0;
  double profit = 0.0;
};

struct PlanInputs {
  const ParkParams& p;
  const std::vector<double>& candidates;
  const std::vector<HourlyShares>& scores;
  const std::vector<double>& speed_now;    // margin_speed per candidate before the retarget
  const std::vector<double>& speed_after;  // and after it
  size_t hours;
};

// The best candidate for one hour of day, before or after the retarget; none when nothing pays.
std::optional<size_t> best_candidate(const PlanInputs& in, bool after, size_t hour, double lambda) {
  const ParkParams& p = in.p;
  const double g = after ? p.revenue_after : p.revenue_now;
  const double cap = after ? p.price_after : p.price_now;
  const std::vector<double>& speeds = after ? in.speed_after : in.speed_now;
  std::optional<size_t> best;
  double best_value = 0.0;
  for (size_t c = 0; c < in.candidates.size(); ++c) {
    const double price = in.candidates[c];
    if (price > cap + 1e-9) continue;
    const double value = (p.delivery_share * g - nh_with_fee(price * (1.0 + lambda))) * speeds[c] *
                         in.scores[c][hour];
    if (!(value > 0.0)) continue;
    if (!best || value > best_value + 1e-15) {
      best = c;
      best_value = value;
    }
  }
  return best;
}

Plan plan_at(const PlanInputs& in, double lambda) {
  const ParkParams& p = in.p;
  // The choice depends only on the hour of day and the side of the retarget: work each out once.
  std::array<std::array<std::optional<std::optional<size_t>>, 24>, 2> memo{};
  Plan plan;
  for (size_t i = 0; i < in.hours; ++i) {
    const bool after = static_cast<double>(i) >= p.hours_to_retarget;
    const size_t hour = (p.hour_now + i) % 24;
    auto& slot = memo[after ? 1 : 0][hour];
    if (!slot) slot = best_candidate(in, after, hour, lambda);
    const std::optional<size_t> best = *slot;
    if (!best) continue;
    const double g = after ? p.revenue_after : p.revenue_now;
    const std::vector<double>& speeds = after ? in.speed_after : in.speed_now;
    const double price = in.candidates[*best];
    const double speed = speeds[*best] * in.scores[*best][hour];
    plan.cost += nh_with_fee(price) * speed / 24.0;
    plan.profit += speed * (p.delivery_share * g - nh_with_fee(price)) / 24.0;
    if (i == 0) {
      plan.found = true;
      plan.chosen = price;
    }
  }
  return plan;
}

}  // namespace

std::optional<ParkChoice> choose_park_price(const MarketHistory& history, const ParkParams& p,
                                            const TunedParams& tuned, const ParkContext& ctx) {
  if (covered_hours(history) < kParkMinCoveredHours || !(p.budget_btc > 0.0) ||
      !(p.horizon_h >= 1.0))
    return std::nullopt;
  const double top_raw =
      std::isnan(p.price_after) ? p.price_now : std::max(p.price_now, p.price_after);
  const std::vector<double> candidates =
      park_candidates(floor_to_4_decimals(top_raw), ctx.market_floor);
  if (candidates.empty()) return std::nullopt;

  const std::vector<HourlyShares> scores = hourly_candidate_shares(history, candidates, tuned, ctx);

  std::vector<double> speed_now, speed_after;
  speed_now.reserve(candidates.size());
  speed_after.reserve(candidates.size());
  for (double c : candidates) {
    speed_now.push_back(
        margin_speed(p.revenue_now, c, p.delivery_share, p.sigma, p.speed_cap, ctx));
    speed_after.push_back(
        margin_speed(p.revenue_after, c, p.delivery_share, p.sigma, p.speed_cap, ctx));
  }
  const size_t hours = static_cast<size_t>(std::floor(std::min(p.horizon_h, kPlanMaxHours)));
  const PlanInputs in{p, candidates, scores, speed_now, speed_after, hours};

  Plan plan = plan_at(in, 0.0);
  double lambda = 0.0;
  if (!(p.budget_btc >= plan.cost)) {
    double low = 0.0;
    double high = kMaxCostWeight;
    for (int round = 0; round < 40; ++round) {
      const double mid = (low + high) * 0.5;
      if (plan_at(in, mid).cost > p.budget_btc)
        low = mid;
      else
        high = mid;
    }
    plan = plan_at(in, high);
    lambda = high;
    if (!plan.found) {
      plan = plan_at(in, low);
      lambda = low;
    }
  }
  if (!plan.found) return std::nullopt;

  size_t chosen_index = 0;
  for (size_t c = 0; c < candidates.size(); ++c)
    if (candidates[c] == plan.chosen) chosen_index = c;
  const double fill_now = scores[chosen_index][p.hour_now % 24];
  ParkChoice choice;
  choice.price = plan.chosen;
  choice.cost_weight = lambda;
  choice.planned_spend = std::min(plan.cost, p.budget_btc);
  choice.planned_profit = plan.profit * kSatsPerBtcF;
  choice.fill_share_now = fill_now;
  choice.profit_rate_now = (p.delivery_share * p.revenue_now - nh_with_fee(plan.chosen)) *
                           fill_now * 0.001 * kSatsPerBtcF;
  return choice;
}

std::optional<ParkChoice> choose_park_price(const MarketHistory& history, const ParkParams& params,
                                            const TunedParams& tuned) {
  return choose_park_price(history, params, tuned, current_park_context());
}

}  // namespace zorv
