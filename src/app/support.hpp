// The --support command: a message to the maker's support address with a masked diagnostics
// block, written to zorv_support.txt and opened as a new e-mail in the operator's mail program.
// Pure helpers apart from write_support, which reads the working folder and starts xdg-open.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

inline constexpr const char* kSupportFile = "zorv_support.txt";
inline constexpr size_t kSupportMailBodyMax = 1600;

// Percent-escapes every byte but ASCII letters, digits, "-", ".", "_" and "~".
std::string url_encode(std::string_view text);
// Masks a line word by word: pool account ids, key values ("k="), Bitcoin addresses, and the
// digits of a line that speaks of a balance.
std::string redact_line(std::string_view line);
// The last (at most 12) lines of zorv_events.log, newest first, each cut to 160 characters and
// masked; none when the log is missing or not UTF-8.
std::vector<std::string> last_event_lines();
// The body as the mail link carries it: whole up to 1,600 bytes, else cut before the last
// character that begins before byte 1,600, with a note pointing at zorv_support.txt.
std::string support_mail_body(std::string_view body);

// The command: writes the file, opens the mail program, prints what happened.
void write_support();

}  // namespace zorv
