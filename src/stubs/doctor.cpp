// Placeholder until the --doctor command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_doctor(const Args&) { return not_built_yet("--doctor"); }
}  // namespace zorv
