// NiceHash's wallet answer (account2/BTC).
#include "fuzz_support.hpp"
#include "nicehash/caps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::expected<NhAnswer, std::string> answer =
      NhAnswer{.status = 200, .text = std::string(fuzz::bytes_of(data, size))};
  (void)parse_wallet_answer(answer);
  return 0;
}
