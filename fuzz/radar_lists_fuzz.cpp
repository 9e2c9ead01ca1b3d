// The Akash price list and the OctaSpace node list as the price radar reads them.
#include "fuzz_support.hpp"
#include "intel/radar_sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const auto parsed = parse_json(fuzz::bytes_of(data, size));
  if (!parsed) return 0;
  (void)parse_radar_lists(RadarKind::Akash, *parsed);
  (void)parse_radar_lists(RadarKind::OctaSpace, *parsed);
  return 0;
}
