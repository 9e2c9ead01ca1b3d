// NiceHash's public market statistics.
#include "fuzz_support.hpp"
#include "nicehash/reading.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  if (const auto answer = parse_json(fuzz::bytes_of(data, size))) (void)parse_global_stats(*answer);
  return 0;
}
