// The pool's worker list as the GPU venues read it: the farm's pairs, the per-worker lookup and
// the checked rows.
#include "fuzz_support.hpp"
#include "gpu/kryptex_rates.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const auto answer = parse_json(fuzz::bytes_of(data, size));
  if (!answer) return 0;
  if (const auto pairs = parse_worker_hashrates(*answer))
    for (const auto& [name, rate] : *pairs) FUZZ_CHECK(rate >= 0 && rate < 1e21, name);
  const Json* results = answer->is_object() ? json_get(*answer, "results") : nullptr;
  (void)kryptex_worker_hashrate(results, "rig.01");
  if (results && results->is_array())
    for (const Json& row : *results)
      if (const auto parsed = parse_worker_row(row))
        FUZZ_CHECK(!parsed->worker.empty() && parsed->worker.size() <= 64, parsed->worker);
  return 0;
}
