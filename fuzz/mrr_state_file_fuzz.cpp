// zorv_mrr_state.json as the rental agent loads it, and the text it saves back.
#include "fuzz_support.hpp"
#include "venues/mrr/mrr_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  mrr::MrrAgentSettings agent;
  mrr::apply_mrr_state(agent, fuzz::bytes_of(data, size));
  (void)write_json(mrr::mrr_state_json(agent));
  (void)mrr::mrr_ledger_day_fields(agent);
  return 0;
}
