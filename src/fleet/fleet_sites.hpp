// The fleet site file zorv_fleet.json: its sites, the check that turns the file into the usable
// sites and one message per problem, the address rule, the cleaners for texts shown from a site,
// and the lookup of a site's key in the environment or in zorv.env. Plain functions without
// shared state, callable from any thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/doctor_lines.hpp"
#include "platform/json.hpp"

namespace zorv {

inline constexpr std::string_view kFleetFileName = kFleetFile;
inline constexpr size_t kMaxFleetSites = 64;
inline constexpr size_t kSiteNameChars = 40;
inline constexpr size_t kSiteTextChars = 200;

struct FleetSite {
  std::string id;
  std::string name;
  std::optional<std::string> url;          // normalised; none for the self site
  std::optional<std::string> key_setting;  // none for the self site
  bool self = false;
};

struct FleetFile {
  std::vector<FleetSite> sites;       // file order, at most 64
  std::vector<std::string> messages;  // in the order they arose
};

// Never fails: every problem becomes a message.
FleetFile validate_fleet_file(std::string_view text);
// zorv_fleet.json in folder: none when it is missing; the error, when it is there but cannot be
// read, names it and says what is wrong ("{} can't be read: {}"). Text that is not JSON (or not
// UTF-8) is a file whose only message says so.
std::expected<std::optional<FleetFile>, std::string> read_fleet_file(const std::string& folder);
// The same, none when the file is missing or cannot be read.
std::optional<FleetFile> load_fleet_file(const std::string& folder);
// The document for editing (a missing file gives a new one), or the message for the operator.
std::expected<Json, std::string> read_fleet_document();
// The same of the file's text: a document with a site list, or the message.
std::expected<Json, std::string> parse_fleet_document(std::string_view text);
// The document's text as the command line writes it, ending in one newline.
std::string fleet_document_text(const Json& document);
// Writes bytes over path: private files through write_private_file, others through
// write_through_tmp. The message names the path and the fault ("could not write {}: {}").
std::expected<void, std::string> write_file_replacing(const std::string& path,
                                                      std::string_view bytes, bool private_file);

// False when ZORV_FLEET trimmed is exactly "0"; else whether zorv_fleet.json exists here.
bool fleet_enabled();

bool valid_site_id(std::string_view id);
bool valid_key_setting(std::string_view name);
// "https://{host}" or "https://{host}:{port}" for a Tailscale Serve address; none otherwise.
std::optional<std::string> normalize_site_url(std::string_view text);

// The text as UTF-8 without its control characters (U+0000-U+001F, U+007F-U+009F), tab and line
// feed kept when asked.
std::string drop_control_chars(std::string_view text, bool keep_tab_and_line_feed);
// Control characters dropped, white space trimmed, cut to limit characters.
std::string clean_site_name(std::string_view text, size_t limit);
// A text cleaned with the limit 200; null when empty or not a text.
Json clean_text_value(const Json& value);

// The settings file's text; a missing file reads as empty, other errors are returned.
std::expected<std::string, std::string> read_settings_text(const std::string& path);
std::optional<std::string> site_key_from_environment(std::string_view name);
std::optional<std::string> site_key_from_settings_text(std::string_view text,
                                                       std::string_view name);
// The environment first, then the settings file at path (at most 1 MiB).
std::optional<std::string> read_site_key(std::string_view name, const std::string& path);
bool has_service_credential(std::string_view text, std::string_view name);

// One warning per site whose key setting gives no usable key, in site order.
std::vector<std::string> fleet_sites_without_key(const std::vector<FleetSite>& sites,
                                                 const std::string& env_path);

}  // namespace zorv
