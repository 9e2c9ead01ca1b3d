#include "fleet/fleet_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/envfile.hpp"
#include "core/hosts.hpp"
#include "fleet/fleet_client.hpp"
#include "fleet/fleet_sites.hpp"
#include "fleet/fleet_table.hpp"
#include "pelkat/pelkat_keys.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr std::string_view kUnsealedNote =
    "Note: this Linux build could not seal the key, so it is stored unsealed in zorv.env (only "
    "this account can read the file).\n";

std::string usage_text() {
  return fmt::format(
      "PELKAT Fleet: one ZORV shows every site's PELKAT on one phone screen.\n"
      "\n"
      "  zorv --fleet add <id> {} [--name \"{}\"]\n"
      "        adds a site; paste the site's fleet key when asked (make it AT THE SITE with\n"
      "        zorv --pelkat-user add fleet-hq --role full). The key is never typed on the "
      "command line.\n"
      "  zorv --fleet add <id> self [--name \"HQ (this PC)\"]     shows this PC's own ZORV in the "
      "fleet\n"
      "  zorv --fleet remove <id>                                 removes a site and its key\n"
      "  zorv --fleet list                                        lists the sites (never a key)\n"
      "  zorv --fleet test <id>                                   asks one site for its status "
      "once\n"
      "\n"
      "On a Linux install, run it as root in /var/lib/zorv-raduz/zorv: the key goes into "
      "/etc/zorv-raduz/zorv.env.\n",
      kFleetExampleAddress, kFleetExampleName);
}

int usage(std::ostream& out) {
  out << usage_text();
  return 2;
}

std::string key_setting_for(std::string_view id) {
  std::string middle;
  for (char c : id)
    if (c != '-') middle.push_back(ascii_upper(c));
  return "ZORV_FLEET_" + middle + "_KEY";
}

// Splits into lines as the settings file is read: "\n" ends a line, a "\r" before it goes too.
std::vector<std::string_view> settings_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_line_for(std::string_view line, std::string_view name) {
  const std::string_view t = trim_ws(line);
  if (t.starts_with('#')) return false;
  const size_t eq = t.find('=');
  return eq != std::string_view::npos && trim_ws(t.substr(0, eq)) == name;
}

const std::string fleet_path = "./" + std::string(kFleetFileName);

int write_fleet(const Json& doc, std::ostream& out) {
  if (auto w = write_file_replacing(fleet_path, fleet_document_text(doc), false); !w) {
    out << w.error() << "\n";
    return 1;
  }
  return 0;
}

// Stores the key line in the local settings file; 0, or the exit code after its message.
int store_local_key(const SettingsLocation& location, const std::string& name,
                    const std::string& key, std::ostream& out) {
  auto text = read_settings_text(location.settings_path);
  if (!text) {
    out << fmt::format("{} exists but can't be read by this account - nothing was changed.\n",
                       location.settings_path);
    return 1;
  }
  const std::string line = site_key_line(name, key);
  const bool sealed =
      line.size() > name.size() + 1 && is_sealed_value(line.substr(name.size() + 1));
  if (auto w = write_file_replacing(location.settings_path,
                                    replace_settings_line(*text, name, line), true);
      !w) {
    out << w.error() << " - nothing was changed.\n";
    return 1;
  }
  if (!sealed) out << kUnsealedNote;
  return 0;
}

int fleet_add(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
              const SettingsLocation& location) {
  if (words.size() < 3) return usage(out);
  const std::string& id = words[1];
  const std::string& address = words[2];
  auto doc = read_fleet_document();
  if (!doc) {
    out << doc.error() << "\n";
    return 1;
  }
  std::string name;
  for (size_t i = 1; i + 1 < words.size(); ++i)
    if (words[i] == "--name") {
      name = clean_site_name(words[i + 1], kSiteNameChars);
      break;
    }
  if (name.empty()) name = id;
  const bool self = ascii_iequals(address, "self");
  const std::string key_name = key_setting_for(id);

  Json& sites = (*doc)["sites"];
  for (const Json& element : sites)
    if (json_text(element, "id") == id) {
      out << fmt::format(
          "Site \"{}\" is already in the fleet. Remove it first: zorv --fleet remove {}\n", id, id);
      return 1;
    }
  if (self)
    sites.push_back(Json{{"id", id}, {"name", name}, {"self", true}});
  else
    sites.push_back(Json{{"id", id}, {"key_setting", key_name}, {"name", name}, {"url", address}});
  if (!doc->contains("v")) (*doc)["v"] = 1;

  const FleetFile checked = validate_fleet_file(fleet_document_text(*doc));
  const FleetSite* accepted = nullptr;
  for (const auto& site : checked.sites)
    if (site.id == id) accepted = &site;
  if (!accepted) {
    out << fmt::format("Site \"{}\" was not added:\n", id);
    for (const auto& message : checked.messages) out << "  " << message << "\n";
    return 2;
  }
  if (self) {
    if (int code = write_fleet(*doc, out)) return code;
    out << fmt::format("Added \"{}\" ({}) to the fleet.\n", id, "this PC");
    return 0;
  }

  out << fmt::format(
      "Paste the fleet key for \"{}\" and press Enter (make it at that site with: zorv "
      "--pelkat-user add fleet-hq --role full):\n",
      id);
  out.flush();
  std::string pasted;
  if (!std::getline(in, pasted) && pasted.empty()) {
    out << "No key was read - nothing was changed.\n";
    return 2;
  }
  const auto key = check_pasted_key(pasted);
  if (!key) {
    out << "That doesn't look like a PELKAT key (one line, no spaces) - nothing was changed.\n";
    return 2;
  }
  if (!key->starts_with(kDashboardKeyPrefix))
    out << "Note: this is not a named key (" << kDashboardKeyPrefix
        << "...). Give the fleet its own key at the site so you can revoke it there without "
           "changing anyone else's.\n";
  // Only the local form is ever taken in this build; the others write nothing.
  if (location.kind != SettingsLocation::Kind::kLocal) return 2;
  if (int code = store_local_key(location, key_name, *key, out)) return code;
  if (int code = write_fleet(*doc, out)) return code;
  out << fmt::format("Added \"{}\" ({}) to the fleet.\n", id, accepted->url.value_or(address));
  out << fmt::format(
      "The key is stored as {} in zorv.env. A running ZORV picks up the new site and its key "
      "within a minute (no restart needed).\n",
      key_name);
  out << fmt::format("Check it now with: zorv --fleet test {}\n", id);
  return 0;
}

int fleet_remove(const std::vector<std::string>& words, std::ostream& out,
                 const SettingsLocation& location) {
  if (words.size() < 2) return usage(out);
  const std::string& id = words[1];
  auto doc = read_fleet_document();
  if (!doc) {
    out << doc.error() << "\n";
    return 1;
  }
  Json& sites = (*doc)["sites"];
  std::optional<Json> removed;
  for (auto it = sites.begin(); it != sites.end(); ++it)
    if (json_text(*it, "id") == id) {
      removed = *it;
      sites.erase(it);
      break;
    }
  if (!removed) {
    out << fmt::format("There is no site \"{}\" in the fleet.\n", id);
    return 1;
  }
  if (int code = write_fleet(*doc, out)) return code;
  const auto key_name = json_text(*removed, "key_setting");
  if (key_name && valid_key_setting(*key_name) &&
      location.kind != SettingsLocation::Kind::kUnknown) {
    auto text = read_settings_text(location.settings_path);
    bool failed = !text;
    if (text) {
      bool defined = false;
      for (auto line : settings_lines(*text)) defined = defined || is_line_for(line, *key_name);
      if (defined)
        failed = !write_file_replacing(location.settings_path,
                                       replace_settings_line(*text, *key_name, std::nullopt), true);
    }
    if (failed)
      out << fmt::format("Could not remove {} from {} - delete that line yourself{}.\n", *key_name,
                         settings_file_label(location),
                         location.kind == SettingsLocation::Kind::kLinuxInstall
                             ? " (sudoedit it, then: sudo systemctl restart zorv)"
                             : "");
  }
  out << fmt::format(
      "Removed \"{}\" from the fleet. Also revoke the fleet key at that site (zorv --pelkat-user "
      "revoke fleet-hq).\n",
      id);
  return 0;
}

int fleet_list(std::ostream& out, const SettingsLocation& location) {
  const auto read = read_fleet_file(".");
  if (!read) {
    out << read.error() << " - fix it or move it away\n";
    return 1;
  }
  const auto& file = *read;
  if (!file) {
    out << fmt::format("No fleet yet ({} not found). Add a site with: zorv --fleet add <id> {}\n",
                       kFleetFileName, kFleetExampleAddress);
    return 0;
  }
  std::optional<std::string> settings;
  if (location.kind != SettingsLocation::Kind::kUnknown)
    if (auto text = read_settings_text(location.settings_path)) settings = std::move(*text);
  out << fmt::format("{:<24}  {:<40}  {:<48}  key\n", "ID", "NAME", "ADDRESS");
  for (const auto& site : file->sites) {
    std::string key_column = "-";
    if (site.key_setting) {
      const std::string& name = *site.key_setting;
      if (!settings)
        key_column = fmt::format("{} (can't check: {} can't be read by this account)", name,
                                 settings_file_label(location));
      else if (site_key_from_environment(name) || site_key_from_settings_text(*settings, name))
        key_column = fmt::format("{} (set)", name);
      else if (has_service_credential(*settings, name))
        key_column = fmt::format("{} (sealed: only the ZORV service can open it)", name);
      else
        key_column = fmt::format("{} (NOT SET)", name);
    }
    // Names are padded by characters, not bytes, so columns stay aligned for any name.
    const size_t name_pad = site.name.size() + (40 - std::min<size_t>(40, count_chars(site.name)));
    out << fmt::format("{:<24}  {:<{}}  {:<48}  {}\n", site.id, site.name, name_pad,
                       site.self ? std::string("this PC") : site.url.value_or(""), key_column);
  }
  for (const auto& message : file->messages) out << "  ! " << message << "\n";
  return 0;
}

int fleet_test(const std::vector<std::string>& words, std::ostream& out,
               const SettingsLocation& location) {
  if (words.size() < 2) return usage(out);
  const std::string& id = words[1];
  const auto read = read_fleet_file(".");
  if (!read) {
    out << read.error() << " - fix it or move it away\n";
    return 1;
  }
  const auto& file = *read;
  if (!file) {
    out << fmt::format("No fleet yet ({} not found).\n", kFleetFileName);
    return 1;
  }
  const auto site = std::ranges::find(file->sites, id, &FleetSite::id);
  if (site == file->sites.end()) {
    out << fmt::format("There is no usable site \"{}\" in {}.\n", id, kFleetFileName);
    for (const auto& message : file->messages) out << "  ! " << message << "\n";
    return 1;
  }
  if (site->self) {
    out << fmt::format(
        "\"{}\" is this PC: the fleet reads its snapshot from memory while ZORV runs. Nothing to "
        "test over the network.\n",
        id);
    return 0;
  }
  std::optional<std::string> settings;
  if (location.kind != SettingsLocation::Kind::kUnknown)
    if (auto text = read_settings_text(location.settings_path)) settings = std::move(*text);
  if (!settings) {
    out << fmt::format(
        "\"{}\": {} can't be read by this account, so the site key can't be checked. Run the "
        "command as root.\n",
        id, settings_file_label(location));
    return 1;
  }
  const std::string setting = site->key_setting.value_or(std::string());
  std::optional<std::string> key = site_key_from_environment(setting);
  if (!key) key = site_key_from_settings_text(*settings, setting);
  if (!key) {
    if (has_service_credential(*settings, setting))
      out << fmt::format(
          "\"{}\": its key is encrypted (a systemd credential only the ZORV service can open), "
          "so this command can't test it. Open PELKAT Fleet to see the site, or: sudo journalctl "
          "-u zorv -n 50\n",
          id);
    else
      out << fmt::format("\"{}\": {} - add it with zorv --fleet remove {} then zorv --fleet add.\n",
                         id, "no key set", id);
    return 1;
  }
  const FleetTiming timing = read_fleet_timing();
  auto outcome = run_test_fetch(site->url, *key, timing.timeout);
  return fleet_test_report(id, std::move(outcome), now_unix(), timing.stale_secs, out);
}

}  // namespace

int fleet_test_report(std::string_view id, std::optional<std::expected<Json, PollFailure>> outcome,
                      int64_t now, int64_t stale_secs, std::ostream& out) {
  if (!outcome) {
    out << fmt::format("\"{}\": {}\n", id, "could not start the connection");
    return 1;
  }
  const PollResult result = check_site_clock(std::move(*outcome), now, stale_secs);
  if (result.failure) {
    out << fmt::format("\"{}\": {} - {}\n", id, site_state_word(result.failure->state),
                       result.failure->text);
    return 1;
  }
  if (result.frozen) {
    out << fmt::format("\"{}\": site_frozen - it answers, but {}\n", id,
                       "ZORV on this PC is not updating");
    return 1;
  }
  auto shown = [&](std::string_view name) {
    const Json* member = json_get(*result.document, name);
    const Json value = member ? clean_text_value(*member) : Json(nullptr);
    return value.is_string() ? value.get<std::string>() : std::string("?");
  };
  out << fmt::format("\"{}\": ok - ZORV {}", id, shown("version"))
      << fmt::format(", mode {}\n", shown("mode"));
  return 0;
}

std::string settings_file_label(const SettingsLocation& location) {
  switch (location.kind) {
    case SettingsLocation::Kind::kLocal:
      return "zorv.env";
    case SettingsLocation::Kind::kLinuxInstall:
      return location.settings_path;
    case SettingsLocation::Kind::kUnknown:
      return "";
  }
  return "";
}

std::optional<std::string> check_pasted_key(std::string_view text) {
  const std::string_view key = trim_ws(text);
  if (key.size() < 8 || key.size() > 256) return std::nullopt;
  for (char c : key)
    if (c < '!' || c > '~' || c == '"' || c == '#' || c == '\'' || c == '=' || c == '\\')
      return std::nullopt;
  return std::string(key);
}

std::string site_key_line(std::string_view name, std::string_view key) {
  if (auto blob = seal_secret_text(key)) return fmt::format("{}=dpapi:{}", name, hex_encode(*blob));
  return fmt::format("{}={}", name, key);
}

std::string replace_settings_line(std::string_view text, std::string_view name,
                                  const std::optional<std::string>& new_line) {
  std::string out;
  bool replaced = false;
  for (auto line : settings_lines(text)) {
    if (is_line_for(line, name)) {
      if (new_line && !replaced) {
        out += *new_line;
        out += '\n';
        replaced = true;
      }
      continue;
    }
    out += line;
    out += '\n';
  }
  if (new_line && !replaced) {
    out += *new_line;
    out += '\n';
  }
  return out;
}

int fleet_cli(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
              const SettingsLocation& location) {
  auto finish = [&](int code) {
    out.flush();
    return code;
  };
  if (words.empty()) return finish(usage(out));
  for (const auto& word : words)
    if (word.starts_with("--key") || word.starts_with(kDashboardKeyPrefix)) {
      out << "A site key is never given on the command line (it would stay in your shell "
             "history). Run the command without it and paste the key when asked.\n";
      return finish(2);
    }
  const std::string& verb = words[0];
  if (verb == "add") return finish(fleet_add(words, in, out, location));
  if (verb == "remove" || verb == "rm") return finish(fleet_remove(words, out, location));
  if (verb == "list" || verb == "ls") return finish(fleet_list(out, location));
  if (verb == "test") return finish(fleet_test(words, out, location));
  return finish(usage(out));
}

int command_fleet(const Args& args) {
  std::vector<std::string> words;
  bool after = false;
  for (const auto& arg : args) {
    if (after)
      words.push_back(arg);
    else
      after = arg == "--fleet";
  }
  return fleet_cli(words, std::cin, std::cout, SettingsLocation{});
}

}  // namespace zorv
