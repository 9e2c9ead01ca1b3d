// Placeholder until the --fleet command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_fleet(const Args&) { return not_built_yet("--fleet"); }
}  // namespace zorv
