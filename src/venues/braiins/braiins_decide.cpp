#include "venues/braiins/braiins_decide.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/money.hpp"
#include "core/settings.hpp"
#include "platform/numbers.hpp"

namespace zorv {

namespace {

constexpr double kPriceSlack = 1e-12;
constexpr double kLargestRaise = 0.001;  // BTC per EH per day per raise

// The smaller of two, the first when the second is not a number.
double min_or_first(double a, double b) { return std::isnan(b) ? a : std::min(a, b); }

}  // namespace

bool braiins_state_ended(std::string_view state) {
  return state == "BID_STATUS_PENDING_CANCEL" || braiins_state_finished(state);
}

bool braiins_state_finished(std::string_view state) {
  return state == "BID_STATUS_CANCELED" || state == "BID_STATUS_FULFILLED";
}

bool braiins_bid_active(const std::optional<BraiinsBid>& bid) {
  return bid && !braiins_state_ended(bid->state);
}

double braiins_grid_price(double price, int64_t tick_sat) {
  const int64_t tick = std::max<int64_t>(tick_sat, 1);
  const int64_t sats = saturating_i64(std::floor(price * kSatsPerBtcF + 0.001));
  return static_cast<double>(sats / tick * tick) / kSatsPerBtcF;
}

int64_t braiins_price_sat(double price) { return round_half_away_i64(price * kSatsPerBtcF); }

namespace {

// The first of Braiins' settings that forbids a new bid at that price, none when they allow it.
std::optional<std::string> settings_forbid(const BidDecisionInput& in, double target) {
  const BraiinsSpotRules& r = in.rules;
  if (r.read_at <= 0)
    return r.read_error.empty()
               ? std::string("waiting for Braiins' market settings before a first bid")
               : fmt::format("no bid until Braiins' market settings read ({})", r.read_error);
  if (r.status != "SPOT_INSTRUMENT_STATUS_ACTIVE")
    return fmt::format("the Braiins spot market is not active ({}): no new bid",
                       r.status.empty() ? "no status" : r.status);
  if (r.hr_multiplier_log10 != 18)
    return fmt::format("Braiins prices in {} now; ZORV bids only in EH/day", r.hr_unit);
  if (in.budget_sat < r.min_amount_sat)
    return fmt::format("ZORV_BRAIINS_BUDGET_SAT must be at least {} sats", r.min_amount_sat);
  if (r.max_amount_sat && in.budget_sat > *r.max_amount_sat)
    return fmt::format("ZORV_BRAIINS_BUDGET_SAT is above Braiins' most for one bid, {} sats",
                       *r.max_amount_sat);
  if (in.speed_limit_ph < r.min_speed_ph || (r.max_speed_ph && in.speed_limit_ph > *r.max_speed_ph))
    return fmt::format("ZORV_BRAIINS_SPEED_PH {} is outside Braiins' limits of {} to {} PH/s",
                       format_number(in.speed_limit_ph), format_number(r.min_speed_ph),
                       r.max_speed_ph ? format_number(*r.max_speed_ph) : std::string("any"));
  if (target > 0 && braiins_price_sat(target) < r.min_price_sat)
    return fmt::format("the price to bid, {:.5f}, is below Braiins' lowest bid price {:.5f}",
                       target, static_cast<double>(r.min_price_sat) / kSatsPerBtcF);
  return std::nullopt;
}

}  // namespace

BidAction decide_braiins_bid(const BidDecisionInput& in) {
  const bool active = braiins_bid_active(in.current_bid);
  if (in.kill_tripped) {
    if (active) return BidCancel{std::string(kBraiinsKillReason)};
    return BidWait{std::string(kBraiinsKillReason)};
  }
  if (!in.can_act) return BidWait{"watch only"};
  if (!in.armed) {
    if (active && !in.auto_judged)
      return BidWait{fmt::format(
          "keeping bid {} until ZORV has read the Braiins market afresh since its start",
          in.current_bid->id)};
    if (active)
      return BidCancel{
          "AUTO disarmed: the Braiins market no longer earns ZORV's margin, or its data is stale"};
    return BidWait{"AUTO waiting: no profitable price on Braiins"};
  }
  if (!in.bid_price || !in.max_profitable_price)
    return BidWait{"still learning the Braiins market"};

  const int64_t tick = in.rules.tick_sat;
  double maximum = min_or_first(*in.max_profitable_price, in.price_ceiling);
  // Braiins' highest bid price caps every bid and raise.
  if (in.rules.max_price_sat)
    maximum = min_or_first(maximum, static_cast<double>(*in.rules.max_price_sat) / kSatsPerBtcF);
  const double target = braiins_grid_price(min_or_first(*in.bid_price, maximum), tick);
  const int64_t cut_gap = std::max<int64_t>(in.rules.decrease_secs, 0);
  const bool rules_read = in.rules.read_at > 0;
  const double lowest = static_cast<double>(in.rules.min_price_sat) / kSatsPerBtcF;

  if (active) {
    const double p = in.current_bid->price;
    if (p > maximum + kPriceSlack) {
      if (in.cut_refused || in.secs_since_cut < cut_gap || target < lowest - kPriceSlack)
        return BidCancel{
            fmt::format("price {:.5f} is above the profitable maximum {:.5f}", p, maximum)};
      return BidChangePrice{target, true};
    }
    if (target > p + kPriceSlack) {
      if (!rules_read) return BidWait{"no raise until Braiins' market settings read"};
      if (in.raises_last_hour > 3) return BidWait{"raise limit for this hour reached"};
      const double step = p + kLargestRaise;
      return BidChangePrice{
          braiins_grid_price(std::isnan(step) ? target : std::min(target, step), tick)};
    }
    if (target < p - kPriceSlack && in.secs_since_cut >= cut_gap) {
      // Not below Braiins' lowest bid price: the cut stops there.
      const double floor_price = std::max(target, lowest);
      if (floor_price < p - kPriceSlack) return BidChangePrice{floor_price};
    }
    return BidWait{"bid at target"};
  }

  // One bid at a time: a cancelling one may still spend until Braiins ends it.
  if (in.current_bid)
    return BidWait{fmt::format("Braiins is still ending bid {}: nothing new until it has ended",
                               in.current_bid->id)};
  const int64_t least = in.rules.min_amount_sat;
  if (in.budget_sat < least)
    return BidWait{fmt::format("ZORV_BRAIINS_BUDGET_SAT must be at least {} sats", least)};
  if (in.committed_sat + in.budget_sat > in.daily_cap_sat)
    return BidWait{"daily Braiins spend cap reached"};
  if (in.available_sat < in.budget_sat)
    return BidWait{fmt::format("Braiins balance {} sats is below the {} sat budget",
                               in.available_sat, in.budget_sat)};
  if (!(target > 0)) return BidWait{"no profitable price"};
  if (std::optional<std::string> forbidden = settings_forbid(in, target))
    return BidWait{std::move(*forbidden)};
  if (in.rules.min_duration_secs) {
    // How long the budget lasts at the target price and the speed limit.
    const double sats_per_day =
        static_cast<double>(braiins_price_sat(target)) * in.speed_limit_ph / 1000;
    const double lasts = static_cast<double>(in.budget_sat) * 86400 / sats_per_day;
    if (lasts < static_cast<double>(*in.rules.min_duration_secs))
      return BidWait{fmt::format(
          "a {} sat bid at {:.5f} and {} PH/s lasts {} s, under Braiins' minimum of {} s",
          in.budget_sat, target, format_number(in.speed_limit_ph), saturating_i64(lasts),
          *in.rules.min_duration_secs)};
  }
  return BidCreate{target, in.budget_sat};
}

}  // namespace zorv
