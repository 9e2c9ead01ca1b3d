// The new-version texts the upgrader may leave for a running engine: one the engine cycle takes
// (and clears) to send a notice, one the screen copies. Nothing fills them in this build, so
// both read none. Thread-safe.
#pragma once
#include <optional>
#include <string>

namespace zorv {

std::optional<std::string> take_update_notice();
std::optional<std::string> peek_update_notice();

}  // namespace zorv
