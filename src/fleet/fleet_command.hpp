// The --fleet command: adds a remote site (its key pasted on standard input and stored sealed
// in zorv.env) or this PC, removes a site with its key line, lists the sites with the state of
// their keys. A key is never taken from the command line. Runs in its own process, before the
// single-instance lock; both files are put in place by a rename.
#pragma once
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet_answer_check.hpp"

namespace zorv {

// Where the site keys are kept. This build always takes the local form.
struct SettingsLocation {
  enum class Kind { kLocal, kLinuxInstall, kUnknown };
  Kind kind = Kind::kLocal;
  std::string settings_path = "./zorv.env";
};

std::string settings_file_label(const SettingsLocation& location);

// The key as pasted, trimmed: 8 to 256 of "!"-"~" without '"', "#", "'", "=" and "\".
std::optional<std::string> check_pasted_key(std::string_view text);
// "{name}=dpapi:{hex}", or "{name}={key}" when the key cannot be sealed.
std::string site_key_line(std::string_view name, std::string_view key);
// Replaces the name's lines with new_line (the first kept in place, later ones dropped; added at
// the end when there is none) or drops them all; the text ends in one "\n".
std::string replace_settings_line(std::string_view text, std::string_view name,
                                  const std::optional<std::string>& new_line);

// The test command's line for one site's outcome (none: the fetch could not run); exit code 0
// for a current answer, else 1.
int fleet_test_report(std::string_view id, std::optional<std::expected<Json, PollFailure>> outcome,
                      int64_t now, int64_t stale_secs, std::ostream& out);

// words: the arguments after "--fleet". Exit code 0, 1 or 2.
int fleet_cli(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
              const SettingsLocation& location);

}  // namespace zorv
