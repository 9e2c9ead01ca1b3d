// Placeholder until the --verify-audit command is built; delete this file when it is.
#include "commands.hpp"

namespace zorv {
int command_verify_audit(const Args&) { return not_built_yet("--verify-audit"); }
}  // namespace zorv
