/*
 * Settles the dashboard's owner key and port and builds the link that carries them.
 * load_dashboard_key tries the environment value, then the key file, then a new random key; the
 * first two must pass weak_key_reason, and problems are gathered in one warning text.
 * tailscale_self_name finds the program on PATH, runs it and reads a host name from its JSON
 * status. These results meet in dashboard_link, which takes them as arguments and looks nothing up
 * itself.
 */
#include "pelkat/pelkat_owner.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <set>

#include "core/private_files.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr std::array<std::string_view, 9> kWeakWords = {
    "password", "passw0rd", "123456", "qwerty", "letmein", "pelkat", "zorv", "secret", "admin"};

// Characters as byte runs: a valid UTF-8 sequence is one character, a stray byte another.
size_t distinct_chars(std::string_view text) {
  // The set holds views into text, so no character is copied. "ééa" counts as two characters
  // although it has five bytes.
  std::set<std::string_view> seen;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte tell the length of a UTF-8 sequence. The length is used only
    // if the whole sequence fits and is valid; otherwise the byte counts alone and the scan moves
    // on by one.
    const size_t want = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 1;
    if (want > 1 && i + want <= text.size() && is_valid_utf8(text.substr(i, want))) len = want;
    seen.insert(text.substr(i, len));
    i += len;
  }
  return seen.size();
}

// An empty result means failure, with the cause in error; the caller tests for it before the key
// is saved.
std::string new_owner_key(const RandomSource& random, std::string& error) {
  auto bytes = random_uuid_bytes(random);
  if (!bytes) {
    error = bytes.error();
    return {};
  }
  return hex_encode(*bytes);
}

}  // namespace

// The reason is the rest of a sentence that load_dashboard_key begins with the setting's name, so
// a new one must start with a verb too. None means the key passed each test.
std::optional<std::string> weak_key_reason(std::string_view key) {
  const std::string_view k = trim_ws(key);
  const std::string lower = ascii_lower(k);
  if (lower.starts_with("change-me") || lower.find("changeme") != std::string::npos)
    return "is the example placeholder from zorv.env.example";
  // This also stops an empty key, which the run test further down would otherwise call a run.
  if (count_chars(k) < 16) return "is too short (fewer than 16 characters)";
  if (distinct_chars(k) < 6) return "repeats too few characters to be secret";
  bool run = true;
  // Each byte must be exactly one above the byte before it: "abcdefghijklmnop" has 16 different
  // characters and passes the tests above, but is caught here.
  for (size_t i = 1; i < k.size() && run; ++i)
    run = static_cast<unsigned char>(k[i]) ==
          static_cast<unsigned char>(static_cast<unsigned char>(k[i - 1]) + 1);
  if (run) return "is a simple run of characters";
  for (std::string_view word : kWeakWords)
    if (lower.find(word) != std::string::npos && k.size() < word.size() + 10)
      return "is built from a well-known word";
  return std::nullopt;
}

DashboardKey load_dashboard_key(const RandomSource& random) {
  DashboardKey out;
  if (auto value = env_get("ZORV_PELKAT_KEY")) {
    const std::string_view v = trim_ws(*value);
    // A value of white space alone counts as not set and gives no warning.
    if (!v.empty()) {
      // A strong value ends the search here, so the key file is neither read nor changed.
      if (auto reason = weak_key_reason(v); !reason) {
        out.key = std::string(v);
        return out;
      } else {
        out.warning = fmt::format(
            "ZORV_PELKAT_KEY in zorv.env {} - PELKAT ignores it and uses its own random key "
            "instead (saved in {}; the phone link below has it). To choose your own, set "
            "ZORV_PELKAT_KEY to a long random value, or delete the line and re-run setup.",
            *reason, kDashboardKeyFile);
      }
    }
  }
  // Adds to a warning that is already there, so a weak setting and a weak key file are both
  // reported.
  auto add_warning = [&out](const std::string& text) {
    out.warning = out.warning ? *out.warning + " " + text : text;
  };
  if (is_symbolic_link(kDashboardKeyFile)) {
    // A link could hand the dashboard a key kept anywhere, or one another account can swap.
    add_warning(fmt::format(
        "{} is a symbolic link, which ZORV does not follow - PELKAT made a new random key in its "
        "place; open PELKAT again with the new link",
        kDashboardKeyFile));
  } else if (auto text = read_file(kDashboardKeyFile, kStateFileMaxBytes);
             text && is_valid_utf8(*text)) {
    const std::string_view k = trim_ws(*text);
    // A file that is missing, unreadable, not UTF-8 or blank leads to a new key without a warning,
    // as on a first start.
    if (!k.empty()) {
      if (!weak_key_reason(k)) {
        out.key = std::string(k);
        return out;
      }
      add_warning(fmt::format(
          "{} held a weak key - PELKAT made a new random one; open PELKAT again with the new link",
          kDashboardKeyFile));
    }
  }
  std::string error;
  out.key = new_owner_key(random, error);
  // The empty key is returned with the warning and nothing is written to the key file.
  if (out.key.empty()) {
    const std::string failed = fmt::format(
        "PELKAT could not make a random key ({}) - the owner key does not work until the next "
        "start",
        error);
    add_warning(failed);
    return out;
  }
  // A failed write is not reported: the key still serves until the next start.
  (void)write_private_file(kDashboardKeyFile, out.key);
  return out;
}

// Prefers the DNS name without its closing dots and falls back to the first listed address when
// that name is missing or empty. Any other shape of JSON gives none.
std::optional<std::string> tailscale_name_from_status(std::string_view status_json) {
  auto parsed = parse_json(status_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* self = json_get(*parsed, "Self");
  if (!self || !self->is_object()) return std::nullopt;
  if (const Json* dns = json_get(*self, "DNSName"); dns && dns->is_string()) {
    std::string name = dns->get<std::string>();
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty()) return name;
  }
  if (const Json* ips = json_get(*self, "TailscaleIPs");
      ips && ips->is_array() && !ips->empty() && ips->front().is_string())
    return ips->front().get<std::string>();
  return std::nullopt;
}

namespace {

std::string real_path_or_empty(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// "tailscale" from an absolute PATH folder other than the working folder.
std::optional<std::string> find_tailscale() {
  const std::string here = real_path_or_empty(".");
  const std::string path = env_get_raw("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // The last folder has no colon after it, so end becomes the text's size and start then passes
  // it, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty PATH entry stands for the working folder, and a relative one depends on it, so both
    // are skipped.
    if (dir.empty() || dir.front() != '/') continue;
    // Resolved paths are compared, so a link that leads to the working folder is skipped as well.
    if (!here.empty() && real_path_or_empty(dir) == here) continue;
    const std::string candidate = dir + "/tailscale";
    struct stat st {};
    // stat follows links, so a link to a program is accepted, while a folder of that name is not,
    // even though its execute bit is set.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tailscale_self_name(std::chrono::milliseconds timeout) {
  const auto program = find_tailscale();
  if (!program) return std::nullopt;
  ProcessOptions options;
  options.timeout = timeout;
  options.out_cap = 4 * 1024 * 1024;
  // Run by its absolute path, so PATH is not searched a second time. The exit status is not looked
  // at here; output that is not the expected JSON gives none.
  auto result = run_process({*program, "status", "--json"}, options);
  if (!result || result->timed_out) return std::nullopt;
  return tailscale_name_from_status(result->out);
}

uint16_t dashboard_port_setting() {
  const std::string setting = env_get("ZORV_PELKAT_PORT").value_or("");
  std::string_view text = trim_ws(setting);
  // One plus sign is allowed: "+8080" gives 8080, while "+" alone leaves nothing and gives the
  // default.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultDashboardPort;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultDashboardPort;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so port cannot overflow however long the text is: the largest value
    // before the test is 65535 * 10 + 9. "65536" gives the default, but "0" is returned as 0.
    if (port > 65535) return kDefaultDashboardPort;
  }
  return static_cast<uint16_t>(port);
}

// page must bring its own leading slash, since it follows the host or port directly. Without a
// name the link works only on this machine.
std::string dashboard_link(const std::optional<std::string>& tailscale_name, uint16_t port,
                           std::string_view key, std::string_view page) {
  if (!tailscale_name) return fmt::format("http://localhost:{}{}?k={}", port, page, key);
  const std::string& name = *tailscale_name;
  // An IPv6 address needs brackets before a port can follow it.
  if (name.find(':') != std::string::npos)
    return fmt::format("http://[{}]:{}{}?k={}", name, port, page, key);
  // A name without a dot, or an IPv4 address, gets http and the port. Any other dotted name gets
  // https with no port, so the port argument has no effect there.
  const bool digits_and_dots = name.find_first_not_of("0123456789.") == std::string::npos;
  if (name.find('.') == std::string::npos || digits_and_dots)
    return fmt::format("http://{}:{}{}?k={}", name, port, page, key);
  return fmt::format("https://{}{}?k={}", name, page, key);
}

}  // namespace zorv
