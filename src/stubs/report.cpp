// Placeholder until the --report command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_report(const Args&) { return not_built_yet("--report"); }
}  // namespace zorv
