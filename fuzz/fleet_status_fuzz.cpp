// A fleet site's status answer as the hub checks and cleans it before storing it.
#include "fleet/fleet_answer_check.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  auto checked = check_status_answer(fuzz::bytes_of(data, size));
  if (checked) (void)check_site_clock(std::move(checked), 1'700'000'000, 90);
  return 0;
}
