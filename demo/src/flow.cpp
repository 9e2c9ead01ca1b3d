#include "flow.hpp"

namespace zorv::demo {

FlowOutcome demo_main(ConsoleStyle&, const std::vector<std::string>&) {
  return std::unexpected(
      std::string("the four-phase demonstration is not built yet in this version of the demo"));
}

}  // namespace zorv::demo
