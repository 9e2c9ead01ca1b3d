// The delivery filter: hourly ratios of pool credit to NiceHash billing from the learned running
// totals, and a local-level Kalman filter over them with a conformal band on its six-hour-ahead
// error. Pure; thread-safe.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "market/reversion.hpp"

namespace zorv {

// One learned sample: time (Unix seconds), running pool credit (BTC), running billed (BTC).
using DeliverySample = std::array<double, 3>;

struct DeliveryHour {
  double end = 0;    // Unix seconds
  double ratio = 0;  // credit over billed, 0..3
  double billed_sats = 0;
};

struct KalmanDelivery {
  double level = 1;
  double variance = 0.0225;
  double process_noise = 0.000016;
  double observation_noise = 0.0625;
  double innovation_sum = 0;
  uint32_t count = 0;
  ConformalBand band = make_conformal_band(0.1, 0.01, 400);
};

// The hourly ratios, credit read `lag_hours` after the billing; empty under 3 samples.
std::vector<DeliveryHour> hourly_delivery_series(const std::vector<DeliverySample>& samples,
                                                 int lag_hours);
KalmanDelivery kalman_delivery(const std::vector<DeliveryHour>& hours);

}  // namespace zorv
