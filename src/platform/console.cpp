/*
 * Adds SGR colour codes to text when the environment or, failing that, a terminal on stdout calls
 * for them.
 */
#include "platform/console.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/env.hpp"

namespace zorv {

void console_quick_edit_off() {}

bool console_colour_enabled() {
  if (env_has("NO_COLOR")) return false;
  // Empty or "0" forces nothing: the terminal check below still decides.
  if (auto force = env_get("CLICOLOR_FORCE"); force && *force != "0" && !force->empty())
    return true;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string ansi(std::string_view sgr, std::string_view text) {
  if (!console_colour_enabled()) return std::string(text);
  std::string out = "\x1b[";
  out += sgr;
  out += 'm';
  out += text;
  // Resets every attribute, so nested calls end the outer colour too.
  out += "\x1b[0m";
  return out;
}

}  // namespace zorv
