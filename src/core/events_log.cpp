/*
 * Makes each text a single line, stamped with the time for the log file or prefixed for the
 * console. warn_line prints before it appends, so the warning is on screen even when the append
 * fails.
 */
#include "core/events_log.hpp"

#include <cstdio>
#include <string>

#include "core/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace zorv {

void append_events_line(std::string_view text) {
  std::string line = now_rfc3339();
  line += ' ';
  line += single_line(text);
  line += '\n';
  (void)append_to_file(kEventsLogFile, line);
}

void warn_console_line(std::string_view text) {
  std::string line = "WARNING: ";
  line += single_line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void warn_line(std::string_view text) {
  warn_console_line(text);
  append_events_line(text);
}

}  // namespace zorv
