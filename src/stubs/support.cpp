// Placeholder until the --support command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_support(const Args&) { return not_built_yet("--support"); }
}  // namespace zorv
