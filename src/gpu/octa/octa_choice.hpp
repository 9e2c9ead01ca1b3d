// The OctaSpace node choice: the pass's view of the offer list and its sessions, whether a node
// may be rented and the best one. Pure; no lock.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_common.hpp"
#include "gpu/octa/octa_listings.hpp"

namespace zorv {

struct OctaMarket {
  std::vector<OctaNodeOffer> offers;
  std::vector<OctaSession> sessions;
  std::map<std::string, int64_t> blocked;  // node id -> when it was blocked
  uint32_t max_gpus = 2;
  double min_margin = 0.10;  // fraction
};

// 1 to 64 ASCII letters, digits or "-".
bool is_octa_node_id(std::string_view id);
bool octa_node_allowed(const GpuCommon& gpu, const OctaMarket& octa, const OctaNodeOffer& offer,
                       int64_t now);
const OctaNodeOffer* best_octa_node(const std::vector<OctaNodeOffer>& offers,
                                    const GpuCommon& gpu, const OctaMarket& octa, int64_t now);

}  // namespace zorv
