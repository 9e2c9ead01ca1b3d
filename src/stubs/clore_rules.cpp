// Placeholder until Clore auto-rent is built; delete this file when it is. No offer is rentable,
// so the Clore hot window never holds.
#include "gpu/clore_window.hpp"

namespace zorv {

std::optional<CloreOffer> first_rentable_clore_offer(const GpuVenueState&, int64_t) {
  return std::nullopt;
}
std::optional<std::string> clore_rent_block_reason(const GpuVenueState&) {
  return std::string("Clore auto-rent is not built yet in this version of ZORV");
}
bool clore_server_skipped(const GpuVenueState&, int64_t, int64_t) { return false; }

}  // namespace zorv
