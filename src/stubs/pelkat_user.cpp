// Placeholder until the --pelkat-user command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_pelkat_user(const Args&) { return not_built_yet("--pelkat-user"); }
}  // namespace zorv
