// Placeholder until the --brain command is built; delete this file when it is.
#include "commands.hpp"

namespace zorv {
int command_brain(const Args&) { return not_built_yet("--brain"); }
}  // namespace zorv
