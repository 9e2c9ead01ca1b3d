// Placeholder until the --settings-schema command is built; delete this file when it is.
#include "core/commands.hpp"

namespace zorv {
int command_settings_schema(const Args&) { return not_built_yet("--settings-schema"); }
}  // namespace zorv
