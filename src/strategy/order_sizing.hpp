// The amount of a new NiceHash standard order. Pure; thread-safe.
#pragma once
#include <cstdint>
#include <optional>

namespace zorv {

inline constexpr int64_t kMinOrderAmountSats = 100000;

// Whole sats for an order of `speed_phs` at `price` (BTC per EH/s per day) with the headroom
// fraction and the share of time it is expected to be filled; never under 100,000.
int64_t order_amount_sats(double speed_phs, double price, double headroom,
                          std::optional<double> share);

}  // namespace zorv
