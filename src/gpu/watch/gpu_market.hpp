// What the GPU-venue watch task keeps of the GPU markets beside the venue blocks: the Vast host
// prices, the judged offer board, and the OctaSpace offers and sessions. Plain data, owned by the
// watch task.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/vast/offer_board.hpp"
#include "gpu/octa/octa_choice.hpp"
#include "gpu/vast/vast_offers.hpp"

namespace zorv {

struct VastHostPrices {
  // By matching name: what on-demand renters pay per GPU per day (USD), in answer order.
  std::map<std::string, std::vector<double>> prices;
  std::map<std::string, int64_t> searched_at;
  int64_t swept_at = 0;
};

struct GpuMarketState {
  VastHostPrices host_prices;
  GpuOfferBoard board;
  OctaMarket octa;
};

}  // namespace zorv
