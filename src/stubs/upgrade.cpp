// Placeholder until the --upgrade command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_upgrade(const Args&) { return not_built_yet("--upgrade"); }
}  // namespace zorv
