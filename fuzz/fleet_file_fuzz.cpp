// The fleet's site file (zorv_fleet.json) as the fleet view loads it.
#include "fleet/fleet_sites.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  fuzz::write_file(std::string(kFleetFileName), fuzz::bytes_of(data, size));
  (void)load_fleet_file(fuzz::work_folder());
  return 0;
}
