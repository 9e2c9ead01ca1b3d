// zorv_markets.json as the engine loads it, and the file text of what it took.
#include "fuzz_support.hpp"
#include "venues/markets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  fuzz::write_file(std::string(kMarketsFile), fuzz::bytes_of(data, size));
  (void)market_modes_file_text(load_market_modes());
  return 0;
}
