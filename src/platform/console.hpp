// Console output helpers: ANSI colour. Thread-safe.
#pragma once
#include <string>
#include <string_view>

// Console output is text: its helpers come with it.
#include "platform/text.hpp"

namespace zorv {

// No-op on Linux terminals (they have no quick-edit mode); kept so the start-up reads the same.
void console_quick_edit_off();
// True when stdout is a terminal and NO_COLOR is unset (CLICOLOR_FORCE=1 forces colour).
bool console_colour_enabled();
// Wraps text in an SGR sequence ("1;31" etc.) when colour is enabled.
std::string ansi(std::string_view sgr, std::string_view text);

}  // namespace zorv
