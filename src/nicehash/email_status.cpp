#include "nicehash/email_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/money.hpp"
#include "market/network.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/nh_economics.hpp"

namespace zorv {

namespace {

constexpr double kThsPerEhs = 1000000.0;

// A number with that many decimals, halves rounded away from zero; with the sign always shown
// when asked (zero counts as "+").
std::string fixed_text(double value, int decimals, bool sign = false) {
  const double scale = std::pow(10.0, decimals);
  double rounded = std::round(value * scale) / scale;
  if (rounded == 0) rounded = 0;
  return sign ? fmt::format("{:+.{}f}", rounded, decimals)
              : fmt::format("{:.{}f}", rounded, decimals);
}

std::string state_text(const EmailStatusInputs& in) {
  const DecideOutcome& d = in.decide;
  if (d.killed) return "KILL SWITCH TRIPPED - restart the bot after checking";
  if (d.park_price && d.guard_reason) {
    return fmt::format("parked at {}, waiting for a profitable dip", fixed_text(*d.park_price, 4));
  }
  if (in.window_open) return "profit window open - bidding";
  return "watching";
}

}  // namespace

std::optional<double> margin_at_target_pct(std::optional<double> bid, double delivery_share,
                                           std::optional<double> network_revenue, double pool_fee,
                                           double credit_factor) {
  if (!bid || !network_revenue) return std::nullopt;
  const double cost = nh_delivered_cost(*bid, delivery_share);
  if (!(cost > 0)) return std::nullopt;
  return nh_margin_pct(income_net_of_fee(*network_revenue, pool_fee, credit_factor), cost);
}

std::string order_time_left_text(const NhOwnOrder& order) {
  const std::optional<double> left = nh_hours_left(order);
  if (!left) return "parked";
  return fmt::format("about {}h left", fixed_text(*left, 1));
}

std::string summary_status_text(const EmailStatusInputs& in) {
  std::string text;
  const DecideOutcome& d = in.decide;

  const std::string wallet = in.wallet_available_btc
                                 ? fixed_text(*in.wallet_available_btc * kSatsPerBtcF, 0) + " sats"
                                 : std::string("unknown");
  text +=
      fmt::format("  Mode: {}\n  Wallet: {}\n", in.core.watch_only ? "DRY RUN" : "LIVE", wallet);
  if (in.largest_topup_sats > 0) {
    text += fmt::format("  >>> SEND {} sats from Kryptex to your NiceHash wallet <<<\n",
                        in.largest_topup_sats);
  }
  const PaintResult& f = in.figures;
  text += fmt::format(
      "  NiceHash market (Bitcoin): hashrate {} EH/s · active miners {} · active orders {} · "
      "paying {}\n",
      fixed_text(f.market_hashrate_ehs, 4), f.active_miners, f.active_orders,
      fixed_text(f.paying_price, 4));

  const std::optional<double> margin = margin_at_target_pct(
      d.bid, in.delivery_share, in.network_revenue, in.pool_fee, in.credit_factor);
  text += fmt::format("  Market target: {} · profitable max: {} · margin at target: {}\n",
                      d.bid ? fixed_text(*d.bid, 4) : std::string("none"),
                      d.capped_max ? fixed_text(*d.capped_max, 4) : std::string("unknown"),
                      margin ? fixed_text(*margin, 1, true) + "%" : std::string("n/a"));
  text += fmt::format("  State: {}\n", state_text(in));

  if (in.own_orders.empty()) text += "  Orders: none running\n";
  for (const NhOwnOrder& order : in.own_orders) {
    text += fmt::format(
        "  Order {}: price {} · {} TH/s limit · receiving {} TH/s · {} sats left · {}\n",
        short_id(order.id), fixed_text(order.price, 4), fixed_text(order.limit * kThsPerEhs, 0),
        fixed_text(order.accepted_speed * kThsPerEhs, 0),
        fixed_text(order.available_amount * kSatsPerBtcF, 0), order_time_left_text(order));
  }

  text += fmt::format("  Today: spent {} sats · P/L {} sats · running total P/L {} sats\n",
                      fixed_text(in.today.spent * kSatsPerBtcF, 0),
                      fixed_text(in.today.pnl * kSatsPerBtcF, 0, true),
                      fixed_text(in.brain.ledger.pnl * kSatsPerBtcF, 0, true));

  const double cost = in.nh_cost_btc > 0 ? in.nh_cost_btc : in.brain.verified.paid;
  const double earned = in.brain.verified.earned;
  text += fmt::format(
      "  Verified totals: NiceHash cost {} sats (left the wallet, fees included) · Kryptex "
      "credited {} sats · P/L {} sats\n",
      fixed_text(cost * kSatsPerBtcF, 0), fixed_text(earned * kSatsPerBtcF, 0),
      fixed_text((earned - cost) * kSatsPerBtcF, 0, true));

  if (in.core.gpu_sats_per_day) {
    const double rate = *in.core.gpu_sats_per_day;
    const GpuFundingForecast funding = gpu_funding_forecast(
        rate, in.core.kryptex_sats, in.brain.last_deposit_ts, in.funding_start, in.now);
    text += fmt::format(
        "  GPU funding: {} sats/day · ~{} sats waiting at Kryptex · next {}k batch in ~{} days · "
        "adds ~{} TH/s\n",
        fixed_text(rate, 0), fixed_text(funding.shown_sats, 0),
        fixed_text(kGpuBatchSats / 1000.0, 0), fixed_text(funding.days, 1),
        fixed_text(gpu_batch_speed_ths(f.park_price), 0));
  }
  return text;
}

}  // namespace zorv
