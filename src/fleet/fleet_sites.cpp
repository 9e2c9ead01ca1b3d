#include "fleet/fleet_sites.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>

#include "core/envfile.hpp"
#include "core/hosts.hpp"
#include "core/private_files.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr std::string_view kKeySettingPrefix = "ZORV_FLEET_";
constexpr std::string_view kKeySettingSuffix = "_KEY";
constexpr uint64_t kMaxSettingsFileBytes = 1048576;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_control_code_point(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The next code point of valid UTF-8 text at i (the caller checked the text).
char32_t next_utf8(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool valid_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!is_lower_alnum(c) && c != '-') return false;
  return true;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels;
}

std::string url_message(std::string_view label) {
  return fmt::format(
      "{}: \"url\" must be the site's Tailscale Serve address, https://<name>.{} (optional "
      ":port, nothing after it) - skipped",
      label, kTailscaleServeDomain);
}

// The value of a settings line with its quotes removed, as both key readers take it.
std::string_view unquoted_value(std::string_view value) {
  value = trim_ws(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

// Calls on_line(name, value) for each setting line (trimmed, no comment, with "="); stops when it
// returns false.
template <typename OnLine>
void for_each_setting_line(std::string_view text, OnLine on_line) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_ws(line);
    if (!line.starts_with('#')) {
      const size_t eq = line.find('=');
      if (eq != std::string_view::npos &&
          !on_line(trim_ws(line.substr(0, eq)), line.substr(eq + 1)))
        return;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

bool valid_site_id(std::string_view id) {
  if (id.empty() || id.size() > 24) return false;
  for (char c : id)
    if (!is_lower_alnum(c) && c != '-') return false;
  return true;
}

bool valid_key_setting(std::string_view name) {
  if (name.size() < 16 || name.size() > 39) return false;
  if (!name.starts_with(kKeySettingPrefix) || !name.ends_with(kKeySettingSuffix)) return false;
  const std::string_view middle = name.substr(
      kKeySettingPrefix.size(), name.size() - kKeySettingPrefix.size() - kKeySettingSuffix.size());
  for (char c : middle)
    if (!is_upper_alnum(c)) return false;
  return !middle.empty();
}

std::optional<std::string> normalize_site_url(std::string_view text) {
  text = trim_ws(text);
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c >= 127 || c == '#' || c == '%' || c == '/' || c == '?' || c == '@' || c == '\\')
      return std::nullopt;
  }
  std::string_view host = rest;
  std::optional<unsigned> port;
  if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = rest.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    port = value;
    host = rest.substr(0, colon);
  }
  const std::string lower = ascii_lower(host);
  if (lower.size() > 253) return std::nullopt;
  const auto labels = split_dots(lower);
  const auto domain = split_dots(kTailscaleServeDomain);
  if (labels.size() < domain.size() + 1) return std::nullopt;
  for (const auto& label : labels)
    if (!valid_host_label(label)) return std::nullopt;
  for (size_t k = 0; k < domain.size(); ++k)
    if (labels[labels.size() - domain.size() + k] != domain[k]) return std::nullopt;
  if (port) return fmt::format("https://{}:{}", lower, *port);
  return "https://" + lower;
}

std::string drop_control_chars(std::string_view text, bool keep_tab_and_line_feed) {
  const std::string valid = utf8_lossy(text);
  std::string kept;
  kept.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const size_t from = i;
    const char32_t c = next_utf8(valid, i);
    if (!is_control_code_point(c) || (keep_tab_and_line_feed && (c == '\t' || c == '\n')))
      kept.append(valid, from, i - from);
  }
  return kept;
}

std::string clean_site_name(std::string_view text, size_t limit) {
  return cut_chars(trim_ws(drop_control_chars(text, false)), limit);
}

Json clean_text_value(const Json& value) {
  if (!value.is_string()) return nullptr;
  std::string cleaned = clean_site_name(value.get_ref<const std::string&>(), kSiteTextChars);
  if (cleaned.empty()) return nullptr;
  return cleaned;
}

FleetFile validate_fleet_file(std::string_view text) {
  FleetFile file;
  std::optional<std::string> twice;
  const auto doc = is_valid_utf8(text) ? parse_json_unique_keys(text, &twice) : std::nullopt;
  if (twice) {
    file.messages.push_back(
        fmt::format("{} holds the key \"{}\" twice - no fleet sites are polled until it is fixed",
                    kFleetFileName, *twice));
    return file;
  }
  if (!doc) {
    file.messages.push_back(fmt::format(
        "{} is not valid JSON - no fleet sites are polled until it is fixed", kFleetFileName));
    return file;
  }
  if (const Json* v = json_get(*doc, "v"); v && !(v->is_number_unsigned() && *v == 1u)) {
    file.messages.push_back(fmt::format(
        "{} has an unknown version (\"v\" must be 1) - no fleet sites are polled", kFleetFileName));
    return file;
  }
  const Json* sites = json_get(*doc, "sites");
  if (!sites || !sites->is_array()) {
    file.messages.push_back(
        fmt::format("{} has no \"sites\" list - no fleet sites are polled", kFleetFileName));
    return file;
  }
  std::set<std::string> ids, keys, urls;
  bool have_self = false;
  size_t number = 0;
  for (const Json& element : *sites) {
    ++number;
    const auto id = json_text(element, "id");
    const std::string label = id && valid_site_id(*id) ? fmt::format("fleet site \"{}\"", *id)
                                                       : fmt::format("fleet site #{}", number);
    auto skip = [&](std::string message) { file.messages.push_back(std::move(message)); };
    if (file.sites.size() >= kMaxFleetSites) {
      skip(fmt::format("{}: more than {} sites - only the first {} are used", label, kMaxFleetSites,
                       kMaxFleetSites));
      continue;
    }
    if (!element.is_object()) {
      skip(fmt::format("{}: not an object - skipped", label));
      continue;
    }
    if (!id || !valid_site_id(*id)) {
      skip(fmt::format("{}: \"id\" must be 1-24 of a-z, 0-9 and - - skipped", label));
      continue;
    }
    if (ids.contains(*id)) {
      skip(fmt::format("{}: the same id is used twice - the second one is skipped", label));
      continue;
    }
    FleetSite site;
    site.id = *id;
    if (const auto name = json_text(element, "name"))
      site.name = clean_site_name(*name, kSiteNameChars);
    if (site.name.empty()) site.name = site.id;

    const Json* self = json_get(element, "self");
    if (self && !self->is_null() && !self->is_boolean()) {
      skip(fmt::format("{}: \"self\" must be true or false - skipped", label));
      continue;
    }
    if (self && self->is_boolean() && self->get<bool>()) {
      if (have_self) {
        skip(fmt::format("{}: only one site can be \"self\" - skipped", label));
      } else if (element.contains("url") || element.contains("key_setting")) {
        skip(
            fmt::format("{}: a \"self\" site reads this PC's own PELKAT and needs no url or "
                        "key_setting - skipped",
                        label));
      } else {
        have_self = true;
        site.self = true;
        ids.insert(site.id);
        file.sites.push_back(std::move(site));
      }
      continue;
    }
    const auto url_text = json_text(element, "url");
    const auto url = url_text ? normalize_site_url(*url_text) : std::nullopt;
    if (!url) {
      skip(url_message(label));
      continue;
    }
    const auto key = json_text(element, "key_setting");
    if (!key || !valid_key_setting(*key)) {
      skip(fmt::format(
          "{}: \"key_setting\" must look like ZORV_FLEET_<NAME>_KEY (A-Z, 0-9) - skipped", label));
      continue;
    }
    if (keys.contains(*key)) {
      skip(
          fmt::format("{}: {} is already used by another site; each site needs its own key - "
                      "skipped",
                      label, *key));
      continue;
    }
    if (urls.contains(*url)) {
      skip(fmt::format("{}: the same address is listed twice - skipped", label));
      continue;
    }
    site.url = *url;
    site.key_setting = *key;
    ids.insert(site.id);
    keys.insert(*key);
    urls.insert(*url);
    file.sites.push_back(std::move(site));
  }
  return file;
}

namespace {

// The fleet file's bytes, none when it is missing; the error says what is wrong with it.
std::expected<std::optional<std::string>, std::string> read_fleet_text(const std::string& folder) {
  auto text = read_file_if_exists(folder + "/" + std::string(kFleetFileName), kStateFileMaxBytes);
  if (!text)
    return std::unexpected(
        fmt::format("{} can't be read: {}", kFleetFileName, text.error().reason));
  return std::move(*text);
}

}  // namespace

std::expected<std::optional<FleetFile>, std::string> read_fleet_file(const std::string& folder) {
  auto text = read_fleet_text(folder);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<FleetFile>();
  return std::optional<FleetFile>(validate_fleet_file(**text));
}

std::optional<FleetFile> load_fleet_file(const std::string& folder) {
  auto file = read_fleet_file(folder);
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::expected<Json, std::string> read_fleet_document() {
  auto text = read_fleet_text(".");
  if (!text) return std::unexpected(text.error() + " (nothing was changed)");
  if (!*text) return Json{{"v", 1}, {"sites", Json::array()}};
  return parse_fleet_document(**text);
}

std::expected<Json, std::string> parse_fleet_document(std::string_view text) {
  std::optional<std::string> twice;
  auto doc = is_valid_utf8(text) ? parse_json_unique_keys(text, &twice) : std::nullopt;
  if (twice)
    return std::unexpected(
        fmt::format("{} holds the key \"{}\" twice - fix or move it first (nothing was changed)",
                    kFleetFileName, *twice));
  if (!doc)
    return std::unexpected(fmt::format(
        "{} is not valid JSON - fix or move it first (nothing was changed)", kFleetFileName));
  const Json* sites = json_get(*doc, "sites");
  if (!sites || !sites->is_array())
    return std::unexpected(
        fmt::format("{} can't be read as a fleet file - fix or move it first (nothing was changed)",
                    kFleetFileName));
  return std::move(*doc);
}

std::string fleet_document_text(const Json& document) { return pretty_json(document) + "\n"; }

std::expected<void, std::string> write_file_replacing(const std::string& path,
                                                      std::string_view bytes, bool private_file) {
  auto written = private_file ? write_private_file(path, bytes) : write_through_tmp(path, bytes);
  if (!written)
    return std::unexpected(fmt::format("could not write {}: {}", path, written.error()));
  return {};
}

bool fleet_enabled() {
  if (const auto v = env_get("ZORV_FLEET"); v && is_valid_utf8(*v) && trim_ws(*v) == "0")
    return false;
  return file_exists(std::string(kFleetFileName));
}

std::expected<std::string, std::string> read_settings_text(const std::string& path) {
  auto text = read_file_if_exists(path, kMaxSettingsFileBytes);
  if (!text) return std::unexpected(text.error().reason);
  if (!*text) return std::string();
  if (!is_valid_utf8(**text)) return std::unexpected(std::string("not UTF-8 text"));
  return std::move(**text);
}

std::optional<std::string> site_key_from_environment(std::string_view name) {
  const auto value = env_get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  const std::string_view key = trim_ws(*value);
  if (key.empty() || key.starts_with("dpapi:") || key.starts_with("cred:")) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> site_key_from_settings_text(std::string_view text,
                                                       std::string_view name) {
  std::optional<std::string> key;
  for_each_setting_line(text, [&](std::string_view line_name, std::string_view raw) {
    if (line_name != name) return true;
    std::string value(unquoted_value(raw));
    if (value.size() > 5 && value.starts_with("dpapi:")) {
      auto opened = open_sealed_value(value);
      if (!opened) return false;
      value = std::move(*opened);
    }
    const std::string_view trimmed = trim_ws(value);
    if (!trimmed.empty() && !trimmed.starts_with("cred:")) key = std::string(trimmed);
    return false;
  });
  return key;
}

bool has_service_credential(std::string_view text, std::string_view name) {
  bool found = false;
  for_each_setting_line(text, [&](std::string_view line_name, std::string_view raw) {
    const std::string_view value = unquoted_value(raw);
    if (line_name == name && value.size() >= 5 && value.starts_with("cred:")) found = true;
    return !found;
  });
  return found;
}

std::optional<std::string> read_site_key(std::string_view name, const std::string& path) {
  if (auto key = site_key_from_environment(name)) return key;
  auto text = read_file(path, kMaxSettingsFileBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return site_key_from_settings_text(*text, name);
}

std::vector<std::string> fleet_sites_without_key(const std::vector<FleetSite>& sites,
                                                 const std::string& env_path) {
  std::vector<std::string> out;
  for (const auto& site : sites) {
    if (!site.key_setting || read_site_key(*site.key_setting, env_path)) continue;
    out.push_back(fmt::format(
        "fleet site \"{}\": no usable key - {} is not set in zorv.env (or was sealed under another "
        "Linux account): put the key made at that site there (zorv --fleet add stores it for you)",
        site.id, *site.key_setting));
  }
  return out;
}

}  // namespace zorv
