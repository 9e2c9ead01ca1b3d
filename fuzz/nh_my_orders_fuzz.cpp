// NiceHash's list of the account's own orders.
#include "fuzz_support.hpp"
#include "nicehash/own_orders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const auto orders = parse_my_orders(fuzz::bytes_of(data, size));
  if (orders) (void)worker_numbers_in_use(*orders, worker_prefix_of("acct.rig"));
  return 0;
}
