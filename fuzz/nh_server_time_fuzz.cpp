// NiceHash's server time, from which start-up takes the clock offset.
#include "fuzz_support.hpp"
#include "nicehash/nh_client.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  if (const auto answer = parse_json(fuzz::bytes_of(data, size)))
    (void)nh_offset_refusal(nh_offset_from_server_time(*answer, 1'767'225'600'000));
  return 0;
}
