// Placeholder until the drills runner is built; delete this file when it is.
#include "drills_runner.hpp"

namespace zorv::demo {

FlowOutcome run_drills(ConsoleStyle&, const std::filesystem::path&, std::optional<std::string>,
                       bool) {
  return std::unexpected(
      std::string("the try-to-break-it drills are not built yet in this version of the demo"));
}

}  // namespace zorv::demo
