#include "gpu/gpu_venue_state.hpp"

#include <fmt/format.h>

namespace zorv {

std::optional<std::string> measured_review_text(const PoolMeasured& measured) {
  if (measured.records.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < measured.records.size() && i < 3; ++i) {
    if (i > 0) joined += " · ";
    joined += measured.records[i];
  }
  return fmt::format(
      "pool-reported 30-min average, taken as {} (unit not confirmed by Kryptex), for your "
      "review only: {}",
      measured.assumed_unit, joined);
}

void push_venue_event(CloreVenue& clore, int64_t at, std::string text, bool alert) {
  push_venue_event(clore.events, clore.event_counter, at, std::move(text), alert);
}

std::vector<Json> clore_table_json(const GpuVenueState&) { return {}; }

}  // namespace zorv
