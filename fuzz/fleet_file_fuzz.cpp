// The fleet's site file (zorv_fleet.json) as the fleet view reads its text and as the --fleet
// command opens it for editing (a document it opens lists its sites), and the same bytes as
// zorv.env's text when a site's key is looked up there. Reading the files is the tests'.
#include "fleet/fleet_sites.hpp"
#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  const FleetFile file = validate_fleet_file(text);
  FUZZ_CHECK(file.sites.size() <= kMaxFleetSites, "more fleet sites than a file may list");
  // Both read one JSON text: the editor refuses as not JSON exactly what the site list does.
  const bool not_json = file.sites.empty() && file.messages.size() == 1 &&
                        file.messages[0] == std::string(kFleetFileName) +
                                                " is not valid JSON - no fleet sites are polled "
                                                "until it is fixed";
  if (!not_json) {
    const auto document = parse_fleet_document(text);
    if (document) {
      const Json* sites = json_get(*document, "sites");
      FUZZ_CHECK(sites && sites->is_array(), "a fleet document opened without its site list");
    } else {
      FUZZ_CHECK(document.error().find("is not valid JSON") == std::string::npos,
                 "the fleet editor refuses as not JSON what the site list reads");
    }
  }
  // zorv.env is read for a key only when it is text.
  if (!is_valid_utf8(text)) return 0;
  if (const auto key = site_key_from_settings_text(text, "ZORV_FLEET_HQ_KEY"))
    FUZZ_CHECK(!key->empty(), "an empty site key");
  return 0;
}
