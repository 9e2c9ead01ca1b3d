// zorv_events.log: one open-append-close of "{now_rfc3339} {text}\n" per line, used by every
// module that writes to it. Thread-safe; a failed write loses the line silently.
#pragma once
#include <string_view>

namespace zorv {

inline constexpr const char* kEventsLogFile = "zorv_events.log";

// CR, LF and other control characters inside text become a blank, so a line stays one line.
void append_events_line(std::string_view text);
// Prints "WARNING: {text}\n" on standard output (also made single-line) and appends the text
// as an events line.
void warn_line(std::string_view text);
// The same WARNING on standard output only, for a text that reaches the events log by another
// way (a venue's urgent event), so it is logged once.
void warn_console_line(std::string_view text);

}  // namespace zorv
