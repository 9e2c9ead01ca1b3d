// The pool-share reader (a month of blocks by pool): shares it gives are each within 0..100 and
// largest first.
#include "fuzz_support.hpp"
#include "venues/sell_watch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const auto shares = parse_mining_pools(fuzz::bytes_of(data, size));
  if (!shares) return 0;
  FUZZ_CHECK(!shares->empty(), "a pool list read with no pool in it");
  for (size_t i = 0; i < shares->size(); ++i) {
    const double share = (*shares)[i].share;
    FUZZ_CHECK(share >= 0 && share <= 100, "a pool share outside 0..100");
    FUZZ_CHECK(i == 0 || (*shares)[i - 1].share >= share, "pool shares not largest first");
  }
  return 0;
}
