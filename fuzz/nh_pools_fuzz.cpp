// NiceHash's pool list and its answer to a pool create, as the ensure-pool call reads them.
#include "core/hosts.hpp"
#include "fuzz_support.hpp"
#include "nicehash/nh_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const NhAnswer answer{.status = 200, .text = std::string(fuzz::bytes_of(data, size))};
  (void)find_pool_in_list(answer, kKryptexStratumHost, "simacct.zorv1");
  (void)read_create_pool_answer(answer);
  return 0;
}
