#include "gpu/clore/clore_bids.hpp"

#include <algorithm>
#include <cmath>

#include "gpu/rental_margin.hpp"
#include "market/reversion.hpp"

namespace zorv {
namespace {

constexpr double kSat = 0.00000001;
constexpr int64_t kRivalSeenSecs = 604'800;

}  // namespace

double ceil_to_sat(double btc) { return std::ceil(btc * 100'000'000) / 100'000'000; }

std::optional<double> clore_bid_ceiling(std::optional<double> usd_day, double btc_usd,
                                        double min_margin, double max_sats_day) {
  if (!usd_day || !(btc_usd > 0)) return std::nullopt;
  return std::min(*usd_day / ((1 + min_margin) * kCloreFeeFactor) / btc_usd,
                  max_sats_day / 100'000'000);
}

double clore_raise_bid(const RaiseInputs& in) {
  double bid =
      ceil_to_sat(std::max({in.price * 1.01 + kSat, in.min_btc.value_or(0),
                            in.top_rival_btc ? *in.top_rival_btc * (1 + in.step) + kSat : 0.0}));
  if (in.seen && in.btc_usd > 0 && in.now - in.seen->last_ts <= kRivalSeenSecs &&
      in.seen->max_usd > 0 && (in.outbid_passes >= 1 || in.seen->wars > 0)) {
    const double jump = ceil_to_sat(in.seen->max_usd / in.btc_usd * 1.01 + kSat);
    if (in.ceiling && bid < jump && jump <= *in.ceiling) bid = jump;
  }
  if (in.outbid_passes >= 1 && in.ceiling && bid > *in.ceiling) {
    const double capped = ceil_to_sat(*in.ceiling);
    if (!in.top_rival_btc || capped >= ceil_to_sat(*in.top_rival_btc * 1.01 + kSat)) bid = capped;
  }
  return bid;
}

std::optional<double> clore_lower_bid(const LowerInputs& in) {
  const double lowest = ceil_to_sat(
      std::max(in.top_rival_btc ? *in.top_rival_btc * 1.01 + kSat : 0.0, in.min_btc.value_or(0)));
  if (!(lowest > 0) || !(in.price > lowest * 1.02)) return std::nullopt;
  if (std::ranges::any_of(in.outbid_times, [&](int64_t t) { return in.now - t < 1800; }))
    return std::nullopt;
  if (in.now - in.last_change_at < 660 || in.now < in.lower_after) return std::nullopt;
  double bid = ceil_to_sat(std::max(lowest, in.price * 0.95));
  if (in.max_step && *in.max_step > 0) bid = std::max(bid, ceil_to_sat(in.price - *in.max_step));
  return bid < in.price ? std::optional<double>(bid) : std::nullopt;
}

int64_t raise_verdict_window(const std::vector<double>& react) {
  const auto quantiles = median_and_p90(react);
  if (!quantiles || react.size() < 2) return 900;
  return static_cast<int64_t>(std::clamp(1.5 * quantiles->second, 300.0, 1800.0));
}

}  // namespace zorv
