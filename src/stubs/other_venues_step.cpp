// Placeholder until the other hashrate venues are built; delete this file when they are. No
// Braiins, MiningRigRentals or sell-side work runs.
#include "engine/engine.hpp"

namespace zorv {

Task<OtherVenuesResult> other_venues_step(EngineState&, int64_t) {
  OtherVenuesResult out;
  out.lines.push_back("the other venues are not built yet in this version of ZORV");
  co_return out;
}

}  // namespace zorv
