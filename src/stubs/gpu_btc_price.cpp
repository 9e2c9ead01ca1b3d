// Placeholder until the GPU-venue settings record caches a BTC price; delete this file then.
#include "engine/engine.hpp"

namespace zorv {

std::optional<BtcPrice> latest_btc_usd(const EngineState&) { return std::nullopt; }

}  // namespace zorv
