// Placeholder until the --optimize command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_optimize(const Args&) { return not_built_yet("--optimize"); }
}  // namespace zorv
