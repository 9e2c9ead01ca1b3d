// Placeholder until the --golive-status command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_golive_status(const Args&) { return not_built_yet("--golive-status"); }
}  // namespace zorv
