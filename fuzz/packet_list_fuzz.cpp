// Packet's price list as the price watch checks and reads it.
#include <variant>

#include "fuzz_support.hpp"
#include "intel/packet_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  auto checked = check_packet_answer(fuzz::bytes_of(data, size));
  if (const Json* answer = std::get_if<Json>(&checked)) (void)parse_packet_list(*answer);
  return 0;
}
