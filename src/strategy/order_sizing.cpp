#include "strategy/order_sizing.hpp"

#include <algorithm>
#include <cmath>

#include "platform/numbers.hpp"

namespace zorv {

namespace {
// The cap per PH/s at the reference share.
constexpr double kCapPerPhs = 17500.0;
constexpr double kReferenceShare = 0.071;
}  // namespace

int64_t order_amount_sats(double speed_phs, double price, double headroom,
                          std::optional<double> share) {
  const auto usable = [](double x) { return std::isfinite(x) && x > 0; };
  if (!usable(speed_phs) || !usable(price)) return kMinOrderAmountSats;
  double f = kReferenceShare;
  double cap = kCapPerPhs;
  if (share && std::isfinite(*share)) {
    f = std::clamp(*share, 0.0, 1.0);
    cap = kCapPerPhs * f / kReferenceShare;
  }
  // Half the fill share, over ten days, with 60 % room: 0.5 x 10 x 1.6 = 8.
  const double raw = (1.0 + headroom) * (speed_phs / 1000.0 * price) * f * 8.0 * 1e8;
  const int64_t amount = round_half_away_i64(std::min(raw, cap * speed_phs));
  return std::max(amount, kMinOrderAmountSats);
}

}  // namespace zorv
