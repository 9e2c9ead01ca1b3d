// zorv_markets.json's text as the engine reads it: the modes it takes are written as a file
// that reads back as the same modes, and a text it refuses gives the reason. The file step (the
// read, the time stamp, every market in watch for a damaged file) is the tests'.
#include "fuzz_support.hpp"
#include "venues/markets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const auto modes = read_market_modes(fuzz::bytes_of(data, size));
  if (!modes) {
    FUZZ_CHECK(!modes.error().empty(), "a markets file refused without a reason");
    return 0;
  }
  const auto again = read_market_modes(market_modes_file_text(*modes));
  FUZZ_CHECK(again.has_value(), "the markets file as written does not read");
  FUZZ_CHECK(again->modes == modes->modes, "the markets file reads back changed");
  return 0;
}
