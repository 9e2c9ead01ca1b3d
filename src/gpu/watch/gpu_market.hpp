// What the GPU-venue watch task keeps of the GPU markets beside the venue blocks: the Vast host
// prices, the judged offer board, and the OctaSpace offers and sessions. Plain data, owned by the
// watch task.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/octa/octa_choice.hpp"
#include "gpu/vast/vast_market_inputs.hpp"
#include "gpu/vast/vast_offer_board.hpp"

namespace zorv {


struct GpuMarketState {
  VastHostPrices host_prices;
  GpuOfferBoard board;
  OctaMarket octa;
};

}  // namespace zorv
