// The records the other GPU passes keep of their rentals and offers (Vast instances, OctaSpace
// node offers and sessions) and three choice helpers those passes call: the weakest queued Vast
// rental, the best OctaSpace node and the fork gate's reason for a profitable offer it refused.
// None keeps state or fails; no lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/octa_records.hpp"
#include "gpu/vast_state.hpp"

namespace zorv {

struct GpuVenueState;
struct GpuOfferVerdict;

struct OctaMarket {
  std::vector<OctaNodeOffer> offers;
  std::vector<OctaSession> sessions;
  std::map<std::string, int64_t> blocked;  // node id -> when it was blocked
  uint32_t max_gpus = 2;
  double min_margin = 0.10;  // fraction
};

// 1 to 64 ASCII letters, digits or "-".
bool is_octa_node_id(std::string_view id);
bool octa_node_allowed(const GpuVenueState& state, const OctaNodeOffer& offer, int64_t now);

std::optional<std::pair<size_t, const VastInstance*>> weakest_queued_vast_rental(
    const std::vector<VastInstance>& rentals);
const OctaNodeOffer* best_octa_node(const std::vector<OctaNodeOffer>& offers,
                                    const GpuVenueState& state, int64_t now);
std::optional<std::string> first_fork_skip_reason(const std::vector<GpuOfferVerdict>& judged,
                                                  const GpuVenueState& state, int64_t now);

}  // namespace zorv
