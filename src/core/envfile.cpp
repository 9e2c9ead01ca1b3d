/*
 * Brings settings and secrets into the process environment from zorv.env and from the directory of
 * systemd credentials, and seals clear-text secrets in the file on the way. load_env_file has to
 * run before open_systemd_credentials, because "cred:" references written in the file are looked
 * up in the environment. A name already set there is not overwritten by either loader, so the
 * earlier source wins. The returned texts are summaries for the user and name settings, not their
 * values.
 */
#include "core/envfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/events_log.hpp"
#include "core/private_files.hpp"
#include "core/settings.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/seal.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

// Handed to every seal and every open. Changing it makes every sealed value unreadable.
constexpr std::string_view kEntropy = "ZORV sealed-secret entropy, fixed for good.";
// A change of length stops the build here, before new values are sealed with a text that does not
// open the older ones.
static_assert(kEntropy.size() == 43);

constexpr std::string_view kSealedPrefix = "dpapi:";
constexpr std::string_view kCredPrefix = "cred:";
// The limit for one credential file, shared by the "cred:" references and the setting files.
constexpr size_t kMaxCredentialBytes = 65536;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Used on names that go into messages, so that a damaged name can still be shown.
std::string without_nul(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\0') out.push_back(c);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Two texts are joined with a dot between them, one is returned alone, and none gives nullopt,
// which tells the caller there is nothing to report.
std::optional<std::string> join_present(const std::optional<std::string>& a,
                                        const std::optional<std::string>& b) {
  if (a && b) return fmt::format("{} · {}", *a, *b);
  return a ? a : b;
}

std::string_view strip_trailing_line_ends(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Lower case here and upper case in is_setting_file_name keep the two kinds of file in the
// credentials directory apart. Without '/' and '.' in the alphabet, a name cannot lead out of that
// directory.
bool is_credential_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool is_setting_file_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool env_present(std::string_view name) { return env_get(name).has_value(); }

// The result holds either the opened key or the reason it failed, worded to stand in brackets
// after the name.
struct CredentialRecord {
  std::string name;
  std::expected<std::string, std::string> result;
};

// Gathers the references first and leaves the environment untouched; the callers change it once
// the walk over it has ended. Space is trimmed around the value and again after the prefix, so "
// cred: my_key " asks for "my_key".
std::vector<CredentialRecord> resolve_credential_references(
    const std::optional<std::string>& directory) {
  std::vector<CredentialRecord> records;
  for (const auto& [name, value] : env_all()) {
    if (!is_valid_utf8(name) || !is_valid_utf8(value) || !is_secret_setting(name)) continue;
    const std::string_view trimmed = trim_ws(value);
    if (!trimmed.starts_with(kCredPrefix)) continue;
    records.push_back(
        {name, read_credential_file(directory, trim_ws(trimmed.substr(kCredPrefix.size())))});
  }
  return records;
}

// These are the limits of the environment itself: a name may not be empty or hold '=', and a NUL
// would cut the name or value short. The result is tested first because it is dereferenced last.
bool can_set(const CredentialRecord& r) {
  return r.result && !r.name.empty() && !has_nul(r.name) && r.name.find('=') == std::string::npos &&
         !has_nul(*r.result);
}

}  // namespace

// Reverses the form that load_env_file writes, the prefix followed by the sealed bytes in hex. A
// missing prefix, bad hex, a failed opening and a plain text that is not UTF-8 give the same
// nullopt.
std::optional<std::string> open_sealed_value(std::string_view value) {
  if (!value.starts_with(kSealedPrefix)) return std::nullopt;
  auto blob = hex_decode(value.substr(kSealedPrefix.size()));
  if (!blob) return std::nullopt;
  auto plain = dpapi_transform(*blob, false);
  if (!plain || !is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

SettingsFile SettingsFile::parse(std::string_view text) {
  SettingsFile file;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      file.lines.emplace_back(text.substr(start));
      break;
    }
    size_t end = lf;
    // The test against start keeps an empty line from looking at the character before it, which at
    // offset 0 does not exist. A final line end adds no empty line: "A=1\r\nB=2\n" gives two
    // lines.
    if (end > start && text[end - 1] == '\r') --end;
    file.lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return file;
}

std::optional<SettingsFile> SettingsFile::read(const std::string& path) {
  auto text = read_file(path, kStateFileMaxBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse(*text);
}

// Line ends are normalised: a file read with CRLF comes back with LF, and a last line that had no
// line end gets one.
std::string SettingsFile::text() const {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<SettingsEntry> parse_settings_line(std::string_view line) {
  const std::string_view t = trim_ws(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  // The first '=' splits the line, so a value may contain more of them: KEY = "a=b" gives KEY and
  // a=b.
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Space is trimmed before the quotes are taken off, so space inside the quotes is kept. Quotes
  // are stripped from each end on its own, paired or not.
  std::string_view value = trim_ws(t.substr(eq + 1));
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return SettingsEntry{std::string(trim_ws(t.substr(0, eq))), std::string(value)};
}

// Looks at the prefix alone. A damaged sealed value still counts as sealed, so load_env_file
// reports it and does not seal it a second time.
bool is_sealed_value(std::string_view value) {
  return value.size() >= kSealedPrefix.size() && value.starts_with(kSealedPrefix);
}

// The answer decides three things: which lines of zorv.env are sealed, which "cred:" references
// are resolved, and which values kept_answer_text hides. Case is ignored and the underscore is
// part of the ending, so zorv_api_key matches and APIKEY does not.
bool is_secret_setting(std::string_view name) {
  for (std::string_view suffix : {"_KEY", "_SECRET", "_TOKEN", "_PASSWORD", "_PASS", "_PWD"})
    if (name.size() >= suffix.size() &&
        ascii_iequals(name.substr(name.size() - suffix.size()), suffix))
      return true;
  for (std::string_view fixed :
       {"ZORV_HIVE_FARM_HASH", "ZORV_WEBHOOK_URL", "ZORV_HIVE_RIG_ID", "ZORV_NTFY_TOPIC"})
    if (ascii_iequals(name, fixed)) return true;
  return false;
}

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty text is found at any position, so the loop below would not end. The search resumes
  // after the inserted text, so a replacement that contains the searched text is not replaced
  // again.
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string kept_answer_text(std::string_view text) {
  std::string out(text);
  // Longest values first, so a secret holding another is hidden whole.
  std::vector<std::string> values;
  for (auto& [name, value] : env_all()) {
    // Values under four characters are left out, as they would also match inside ordinary words.
    if (value.size() >= 4 && is_secret_setting(name)) values.push_back(value);
  }
  // With "abcd" replaced before "abcd1234", the text would keep "1234" of the longer secret.
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& value : values) replace_all(out, value, "[hidden]");
  // Sealed values are hidden as well, from the prefix to the last hex digit that follows it,
  // whether or not they belong to a setting in the environment.
  for (size_t at = out.find(kSealedPrefix); at != std::string::npos;
       at = out.find(kSealedPrefix, at + 1)) {
    size_t end = at + kSealedPrefix.size();
    while (end < out.size() && is_hex_digit(out[end])) ++end;
    out.replace(at, end - at, "[hidden]");
  }
  // Cutting comes last: a secret split by the cut would no longer match its full value and its
  // first part would stay readable.
  return cut_chars(out, kKeptAnswerChars);
}

std::optional<std::string> dpapi_transform(std::string_view data, bool seal) {
  return seal ? seal_for_account(data, kEntropy) : open_for_account(data, kEntropy);
}

std::optional<std::string> seal_secret_text(std::string_view plain) {
  return seal_checked_for_account(plain, kEntropy);
}

// load_env_file answers a failed read with a bare nullopt; this call supplies the reason as text.
std::optional<std::string> env_file_read_refusal() {
  auto read = read_file_if_exists(std::string(kEnvFileName), kStateFileMaxBytes);
  if (read) return std::nullopt;
  return fmt::format("{} can't be read: {} - fix it or move it away", kEnvFileName,
                     read.error().reason);
}

// With seal false this only reads: no line is sealed, nothing is written and no file warning is
// given. With seal true, clear-text secrets are used now and replaced in the file afterwards by
// NAME=dpapi: and hex.
std::optional<std::string> load_env_file(bool seal) {
  const std::string path(kEnvFileName);
  auto bytes = read_file(path, kStateFileMaxBytes);
  if (!bytes) return std::nullopt;
  if (!is_valid_utf8(*bytes)) {
    // A guess at what a damaged file meant could trade: nothing is taken, nothing is written.
    if (seal) warn_line(std::string(kEnvNotTextWarning));
    return std::nullopt;
  }
  SettingsFile file = SettingsFile::parse(*bytes);
  // A link could point anywhere: the settings are read, but nothing is sealed or written there.
  const bool linked = seal && is_symbolic_link(path);
  if (linked) {
    warn_line(std::string(kEnvLinkWarning));
  }
  size_t unsealable = 0;

  size_t loaded = 0;
  size_t at_rest = 0;
  std::vector<std::string> skipped;
  std::vector<std::string> undecryptable;
  // The lines sealed just now, by line: the file is written again only when there are some.
  std::vector<std::pair<size_t, std::string>> sealed_lines;

  for (size_t at = 0; at < file.lines.size(); ++at) {
    auto entry = parse_settings_line(file.lines[at]);
    if (!entry) continue;
    const std::string& name = entry->name;
    std::string value = std::move(entry->value);
    if (is_sealed_value(value)) {
      auto opened = open_sealed_value(value);
      if (!opened) {
        // The name is left unset, so a later line or a credential file can still supply it.
        undecryptable.push_back(without_nul(name));
        continue;
      }
      value = std::move(*opened);
      ++at_rest;
    } else if (seal && !linked && !value.empty() && is_secret_setting(name) &&
               !value.starts_with(kCredPrefix)) {
      if (auto blob = seal_secret_text(value)) {
        // Sealing comes before the checks on the environment below, so a secret line is sealed
        // even when its value is not taken from the file. A "cred:" value is a reference and stays
        // as written for open_systemd_credentials.
        sealed_lines.emplace_back(
            at, fmt::format("{}={}{}", name, kSealedPrefix, hex_encode(*blob)));
        ++at_rest;
      } else {
        ++unsealable;
      }
    }

    // The fleet reads its site keys from the file at every poll, so a key replaced with --fleet
    // is used at once; an environment value still wins there.
    if (name.empty() || is_fleet_site_key(name)) continue;
    if (has_nul(name) || has_nul(value)) {
      skipped.push_back(without_nul(name));
      continue;
    }
    // This also settles duplicates within the file: once the first line has set a name, a second
    // line with that name is passed over and not counted.
    if (env_present(name)) continue;
    env_set(name, value);
    // The environment may refuse a name; such a line is simply not counted.
    if (env_get_raw(name) == value) ++loaded;
  }

  if (unsealable > 0) {
    warn_line(fmt::format(
        "{} secret(s) in zorv.env stay in clear text: {} - ZORV uses them but cannot seal them",
        unsealable, account_seal_problem().value_or("the seal key cannot be made")));
  }
  // at_rest already includes the lines sealed in this run. With 3 sealed before and 2 now it is 5;
  // if the write fails it goes back to 3 and the "sealed just now" part is dropped.
  size_t sealed_now = sealed_lines.size();
  bool written = false;
  if (seal && sealed_now > 0) {
    for (auto& [at, line] : sealed_lines) file.lines[at] = std::move(line);
    written = write_private_file(path, file.text()).has_value();
    if (!written) {
      // The file keeps its plain lines; the next start seals them again.
      at_rest -= sealed_now;
      sealed_now = 0;
    }
  }
  // The writer checked the file it wrote.
  if (seal && !written) warn_if_readable_by_others(path);

  std::string summary = fmt::format("loaded {} setting(s) from zorv.env", loaded);
  if (at_rest > 0)
    summary += fmt::format(
        " · {} secret(s) encrypted at rest with your account's key{}", at_rest,
        sealed_now >= 1 ? fmt::format(" ({} sealed just now)", sealed_now) : std::string());
  if (seal) {
    if (auto warning = first_permission_warning())
      summary += fmt::format(" · WARNING: {}", *warning);
  }
  if (!skipped.empty())
    summary += fmt::format(
        " · SKIPPED {}: the line holds a NUL character (a damaged zorv.env?) - retype it",
        join(skipped, ", "));
  if (!undecryptable.empty())
    summary += fmt::format(
        " · CAN'T DECRYPT {}: it was sealed under another account or PC. Put the plain "
        "value back in zorv.env and ZORV seals it again",
        join(undecryptable, ", "));
  return summary;
}

std::expected<std::string, std::string> read_credential_file(
    const std::optional<std::string>& directory, std::string_view name) {
  // The name is checked before the directory, so a malformed reference is reported as such even
  // when the service did not start the program.
  if (!is_credential_name(name))
    return std::unexpected(
        "the name after cred: is not a credential name (only a-z, 0-9 and _ are allowed)");
  if (!directory || directory->empty())
    return std::unexpected(
        "only the ZORV service can open it, and this ZORV was not started by the service");
  const std::string path = fmt::format("{}/{}", *directory, name);
  auto read = read_file(path, kMaxCredentialBytes);
  if (!read) {
    switch (read.error().kind) {
      case ReadErrorKind::Missing:
        return std::unexpected(
            "the service did not load it (its .cred file is missing or not listed): run sudo "
            "zorv-seal-secrets again");
      case ReadErrorKind::NotRegular:
        return std::unexpected("it is not a plain file");
      case ReadErrorKind::TooBig:
        return std::unexpected("it is far too big to be a key");
      // Leaves the switch for the errno test below, which tells a refused permission from other
      // read failures.
      case ReadErrorKind::Unreadable:
        break;
    }
    return std::unexpected(read.error().os_error == EACCES ? "this account may not read it"
                                                           : "it could not be read");
  }
  return credential_from_text(std::move(*read));
}

std::expected<std::string, std::string> credential_from_text(std::string text) {
  if (!is_valid_utf8(text)) return std::unexpected("it is not text (damaged?): seal it again");
  // Line ends go first, so a key saved with a final newline is usable. Other space is kept: " key
  // \n" gives " key ", and the trim below serves only to detect a blank text.
  text.resize(strip_trailing_line_ends(text).size());
  if (has_nul(text)) return std::unexpected("it holds a NUL character (damaged?): seal it again");
  if (trim_ws(text).empty())
    return std::unexpected("it is empty: put the key back in zorv.env and seal it again");
  return text;
}

// Resolves the references first and then loads the setting files. A reference that fails is unset,
// so a file named like the setting can still fill it in the second step.
std::optional<std::string> open_systemd_credentials() {
  const auto directory = env_get("CREDENTIALS_DIRECTORY");
  const auto records = resolve_credential_references(directory);

  std::vector<std::string> failed;
  size_t opened = 0;
  for (const auto& r : records) {
    if (r.result) ++opened;
    if (can_set(r))
      env_set(r.name, *r.result);
    else
      env_unset(r.name);  // absent rather than holding the "cred:" text
    if (!r.result) failed.push_back(fmt::format("{} ({})", without_nul(r.name), r.result.error()));
  }

  std::vector<std::string> messages;
  if (!failed.empty())
    messages.push_back(fmt::format(
        "CAN'T OPEN SEALED KEY(S) {}: ZORV runs without them, so the markets that need them stay "
        "watch-only. See docs/LINUX.md, \"Encrypted keys\"",
        join(failed, ", ")));
  if (opened > 0)
    messages.push_back(fmt::format(
        "{} key(s) opened from encrypted systemd credentials (decrypted by systemd for this "
        "service only)",
        opened));
  std::optional<std::string> references;
  if (!messages.empty()) references = join(messages, " · ");

  std::optional<std::string> settings;
  if (directory) settings = load_credential_settings(*directory);
  return join_present(references, settings);
}

// Unlike open_systemd_credentials, this leaves a failed reference in place and does not report it.
// The answer covers the setting files loaded by this call, so names set earlier are not counted.
std::optional<std::string> credential_settings_status() {
  const auto directory = env_get("CREDENTIALS_DIRECTORY");
  for (const auto& r : resolve_credential_references(directory))
    if (can_set(r)) env_set(r.name, *r.result);
  if (!directory) return std::nullopt;
  return load_credential_settings(*directory);
}

std::optional<std::string> load_credential_settings(const std::string& directory) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // The deleter closes the directory on each way out and is not run for a null pointer.
  std::unique_ptr<DIR, CloseDir> dir(::opendir(directory.c_str()));
  if (!dir) return std::nullopt;
  size_t count = 0;
  std::vector<std::string> skipped;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = utf8_lossy(entry->d_name);
    // The name check also drops "." and ".." and the lower-case files meant for references.
    if (!is_setting_file_name(name) || env_present(name)) continue;
    auto text = read_file(fmt::format("{}/{}", directory, name), kMaxCredentialBytes);
    // Unreadable, non-text and empty files are passed over without a word; one that holds a NUL is
    // named in the summary.
    if (!text || !is_valid_utf8(*text)) continue;
    const std::string_view value = strip_trailing_line_ends(*text);
    if (value.empty()) continue;
    if (has_nul(value)) {
      skipped.push_back(name);
      continue;
    }
    env_set(name, value);
    ++count;
  }
  std::optional<std::string> loaded;
  if (count >= 1)
    loaded = fmt::format("{} secret(s) from systemd credentials (only this service can read them)",
                         count);
  std::optional<std::string> damaged;
  if (!skipped.empty())
    damaged = fmt::format(
        "SKIPPED credential(s) {}: the file holds a NUL character (damaged?) - write it again",
        join(skipped, ", "));
  return join_present(loaded, damaged);
}

}  // namespace zorv
