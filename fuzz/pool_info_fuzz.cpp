// The Kryptex Pearl pool's information answer, read for the fork gate's block height.
#include "fuzz_support.hpp"
#include "gpu/fork_gate.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  if (const auto answer = parse_json(fuzz::bytes_of(data, size)))
    if (const auto height = parse_pool_height(*answer))
      FUZZ_CHECK(*height >= 1 && *height <= 1e9, "a height outside 1 to 1e9 was taken");
  return 0;
}
