// The status text the notifier's e-mail summary prints under its status heading: mode and
// wallet, what to send, the market, the target and its margin, the engine's state, the running
// orders, today's and the verified totals, and the GPU funding. Pure; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/decide.hpp"
#include "nicehash/nh_figures.hpp"
#include "nicehash/own_orders.hpp"
#include "records/safety.hpp"

namespace zorv {

// What the screen painter hands back each cycle: the market summary and the park figure (the
// guard's park price, else the profitable maximum, else 0; BTC per EH/s per day).
struct PaintResult {
  double market_hashrate_ehs = 0;
  int64_t active_miners = 0;
  int64_t active_orders = 0;
  double paying_price = 0;
  double park_price = 0;
};

struct EmailStatusInputs {
  const CoreSettings& core;                    // live watch-only flag and GPU-funding settings
  std::optional<double> wallet_available_btc;  // none while unknown
  int64_t largest_topup_sats = 0;              // from the order step's result
  PaintResult figures;
  const DecideOutcome& decide;  // bid, capped_max, park_price, guard_reason, killed
  bool window_open = false;
  double delivery_share = 1.0;
  std::optional<double> network_revenue;  // per EH/s and day before the pool fee
  double pool_fee = 0.03;
  double credit_factor = 1.0;
  const std::vector<NhOwnOrder>& own_orders;
  const TodayState& today;
  const BrainState& brain;
  double nh_cost_btc = 0;  // the NiceHash cost the engine keeps in memory
  int64_t now = 0;
  int64_t funding_start = 0;  // Unix seconds
};

// Margin at the target price in percent, or none ("n/a").
std::optional<double> margin_at_target_pct(std::optional<double> bid, double delivery_share,
                                           std::optional<double> network_revenue, double pool_fee,
                                           double credit_factor);
// "about {:.1}h left", or "parked" when the order receives nothing.
std::string order_time_left_text(const NhOwnOrder& order);

std::string summary_status_text(const EmailStatusInputs& in);

}  // namespace zorv
