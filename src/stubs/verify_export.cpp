// Placeholder until the --verify-export command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_verify_export(const Args&) { return not_built_yet("--verify-export"); }
}  // namespace zorv
