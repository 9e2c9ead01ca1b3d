// Placeholder until the --quant-report command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_quant_report(const Args&) { return not_built_yet("--quant-report"); }
}  // namespace zorv
