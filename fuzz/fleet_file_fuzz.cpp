// The fleet's site file (zorv_fleet.json) as the fleet view loads it and as the --fleet command
// opens it for editing (a document it opens lists its sites), and the same bytes as zorv.env
// when a site's key is looked up there.
#include "fleet/fleet_sites.hpp"
#include "fuzz_support.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  fuzz::write_file(kFleetFileName, text);
  (void)load_fleet_file(fuzz::work_folder());
  if (const auto document = read_fleet_document()) {
    const Json* sites = json_get(*document, "sites");
    FUZZ_CHECK(sites && sites->is_array(), "a fleet document opened without its site list");
  }
  fuzz::write_file("fleet_settings.env", text);
  if (const auto settings = read_settings_text("fleet_settings.env"); settings && !text.empty())
    FUZZ_CHECK(*settings == text, "the settings file read otherwise than written");
  if (const auto key = read_site_key("ZORV_FLEET_HQ_KEY", "fleet_settings.env"))
    FUZZ_CHECK(!key->empty(), "an empty site key");
  return 0;
}
