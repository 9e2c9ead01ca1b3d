#include "gpu/gpu_venue_state.hpp"

namespace zorv {

void push_venue_event(CloreVenue& clore, int64_t at, std::string text, bool alert) {
  push_venue_event(clore.events, clore.event_counter, at, std::move(text), alert);
}

}  // namespace zorv
