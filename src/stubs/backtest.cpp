// Placeholder until the --backtest command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_backtest(const Args&) { return not_built_yet("--backtest"); }
}  // namespace zorv
