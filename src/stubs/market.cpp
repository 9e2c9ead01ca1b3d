// Placeholder until the --market command is built; delete this file when it is.
#include "commands.hpp"

namespace zorv {
int command_market(const Args&) { return not_built_yet("--market"); }
}  // namespace zorv
