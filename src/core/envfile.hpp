// The env file zorv.env, secrets sealed at rest ("dpapi:" + hex) and Linux service credentials
// (CREDENTIALS_DIRECTORY, "cred:" references). The loaders write the process environment, so
// they run on the main body during start-up, before any task is spawned. The sealing functions
// hold no state and may be called from any thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

inline constexpr std::string_view kEnvLinkWarning =
    "zorv.env is a symbolic link - its settings are read, but ZORV neither seals its secrets nor "
    "rewrites it (make it a plain file in ZORV's folder)";

inline constexpr std::string_view kEnvNotTextWarning =
    "zorv.env is not UTF-8 text, so ZORV takes no setting from it and leaves it as it is (save "
    "it as UTF-8 and restart)";

inline constexpr std::string_view kEnvFileName = "zorv.env";

// One setting line of the env file, split as read.
struct SettingsEntry {
  std::string name;   // trimmed text before the first "="
  std::string value;  // trimmed text after it, every double quote at either end removed
};

// The env file's lines as read: LF ends a line, a CR right before the LF belongs to the ending,
// and a last line without LF is a line too.
struct SettingsFile {
  std::vector<std::string> lines;

  // None when the file is missing, unreadable or not valid UTF-8.
  static std::optional<SettingsFile> read(const std::string& path);
  static SettingsFile parse(std::string_view text);
  // The lines joined with LF, ending in one LF.
  std::string text() const;
};

// None for a comment (empty or "#" after trimming) and for a line without "=".
std::optional<SettingsEntry> parse_settings_line(std::string_view line);

// A value at rest in the sealed form: at least 6 characters beginning with exactly "dpapi:".
bool is_sealed_value(std::string_view value);
// The opened text of a "dpapi:" value; none when it is not hex, does not open or is not text.
std::optional<std::string> open_sealed_value(std::string_view value);

// Loads zorv.env from the working folder into the environment without overriding names the
// environment already holds. With seal set, plain secrets are sealed in the file (rewritten as a
// private file) and the file is locked down to the owner. The summary; none when the file is
// absent. A file that is not UTF-8 gives none as well, and with seal set one warning.
std::optional<std::string> load_env_file(bool seal);

// Why nothing may start: zorv.env is there but cannot be read (a folder, a FIFO, a file over the
// bound, no read permission, a link that leads nowhere), so every limit set in it would silently
// fall back to its default. The sentence "zorv.env can't be read: {why} - fix it or move it away"
// with the file readers' own words for the fault; none when it can be read or is not there.
std::optional<std::string> env_file_read_refusal();

// Whether a setting name holds a secret (case-blind suffixes, plus four fixed names).
bool is_secret_setting(std::string_view name);

// An outside answer's text as it may be kept in a status, notice, log or audit record: every
// secret setting's value in it (4 characters or more) and every sealed "dpapi:" text replaced by
// "[hidden]", then cut to 300 characters.
inline constexpr size_t kKeptAnswerChars = 300;
std::string kept_answer_text(std::string_view text);

// Seals (seal set) or opens a buffer with the per-account protection and the fixed entropy
// text; none on failure. Shared by the env file, the fleet site keys and the Clore template.
std::optional<std::string> dpapi_transform(std::string_view data, bool seal);

// The sealed blob of a text, only when opening it gives back exactly the same bytes.
std::optional<std::string> seal_secret_text(std::string_view plain);

// Resolves the "cred:" references of secret settings from CREDENTIALS_DIRECTORY (failed ones
// are removed from the environment) and loads the directory's setting files. The summary.
std::optional<std::string> open_systemd_credentials();

// The quiet form for the settings schema and the go-live status: opens the references that open,
// removes nothing, reports only load_credential_settings.
std::optional<std::string> credential_settings_status();

// The value of credential name in directory, or the reason it cannot be used.
std::expected<std::string, std::string> read_credential_file(
    const std::optional<std::string>& directory, std::string_view name);
// A credential file's bytes as read_credential_file takes them: text, its trailing line ends
// dropped, no NUL and not blank; else the reason it cannot be used.
std::expected<std::string, std::string> credential_from_text(std::string text);

// Sets settings from the files of directory whose names are "A"-"Z", "0"-"9" and "_" only,
// for names the environment lacks. The summary.
std::optional<std::string> load_credential_settings(const std::string& directory);

}  // namespace zorv
