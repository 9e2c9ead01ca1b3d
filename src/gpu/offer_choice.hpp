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

#include "gpu/vast_state.hpp"

namespace zorv {

struct GpuVenueState;
struct GpuOfferVerdict;

struct OctaGpuEntry {
  std::string card;
  uint32_t count = 0;
};

// One machine OctaSpace offers, in the order of the last node list.
struct OctaNodeOffer {
  std::optional<double> margin;
  std::string node_id;  // "node_number"
  std::vector<OctaGpuEntry> gpus;
  uint32_t gpu_count = 0;
  double min_rent_minutes = 0;
  double usd_hour = 0;
};

// One of the program's OctaSpace sessions.
struct OctaSession {
  std::string node_id;  // empty when the answer's value was not a usable id
};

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
