// NiceHash's answer to an order create, and the check of the id it names.
#include "fuzz_support.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/own_orders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const auto id = read_create_order_answer(
      NhAnswer{.status = 200, .text = std::string(fuzz::bytes_of(data, size))});
  if (id) {
    OwnOrdersState orders;
    orders.own.push_back(NhOwnOrder{.id = "9c5a0e3e-4b1f-4d8e-a0a4-1d6c1b2a3f40"});
    (void)create_answer_id_fault(*id, orders);
  }
  return 0;
}
