// Placeholder until the NiceHash order step is built; delete this file when it is. It places,
// moves and cancels nothing.
#include "engine.hpp"

namespace zorv {

Task<OrdersOutcome> orders_step(EngineState& state, const OrdersStepInputs&) {
  state.market.status_line =
      "the NiceHash order step is not built yet in this version of ZORV - no order is placed or "
      "changed";
  co_return OrdersOutcome{};
}

}  // namespace zorv
