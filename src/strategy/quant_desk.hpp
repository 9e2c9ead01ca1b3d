// The quant model as one JSON object for the status snapshot's quant block and the quant
// report's dump. Reads the model only.
#pragma once
#include "platform/json.hpp"
#include "strategy/quant.hpp"

namespace zorv {

// {"bocpd", "forecast", "kalman", "ou", "samples"}; a part with nothing to show is null, and so
// is every number that is not finite.
Json quant_desk_json(const QuantModel& model);

// The engine's delivery error band, as a fraction: the spread of the stored delivery filter's
// level, else the spread the filter starts from. Measured once the filter rests on 12 hours of
// credits or more.
struct DeliveryErrorBand {
  double fraction = 0;
  bool measured = false;
};
DeliveryErrorBand delivery_error_band(const QuantModel& model);

// The latest forecast 30 minutes ahead and its 80% band widened by the conformal quantile (BTC
// per EH/s per day); none while no forecast is pending or the quantile is warming up.
struct ForecastBand {
  double mid = 0;
  double low = 0;
  double high = 0;
};
std::optional<ForecastBand> forecast_band(const QuantModel& model);
// How many standard deviations a price stands from the fast reversion fit's mean.
double reversion_sd(const OuFit& fit, double price);

}  // namespace zorv
