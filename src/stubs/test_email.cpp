// Placeholder until the --test-email command is built; delete this file when it is.
#include "commands.hpp"

namespace zorv {
int command_test_email(const Args&) { return not_built_yet("--test-email"); }
}  // namespace zorv
