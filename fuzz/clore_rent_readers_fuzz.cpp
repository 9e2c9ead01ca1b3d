// Clore auto-rent's readers: the wallets answer, the rental template made into a create body
// and its log summary, and the pool's worker list as the no-shares watchdog reads it.
#include "fuzz_support.hpp"
#include "gpu/clore/clore_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::optional<Json> doc = parse_json(fuzz::bytes_of(data, size));
  if (!doc) return 0;
  if (const auto balance = clore_bitcoin_balance(*doc))
    FUZZ_CHECK(*balance >= 0, "a negative balance");
  if (const auto body = clore_create_body(1, 0.001, *doc)) {
    for (const char* map : {"env", "ports"})
      if (const Json* m = json_get(*body, map))
        for (const auto& [key, value] : m->items())
          FUZZ_CHECK(value.is_string(), "a map value that is not a text");
    if (const Json* command = json_get(*body, "command"))
      FUZZ_CHECK(command->is_string(), "a command that is not a text");
    (void)clore_create_summary(*body);
  }
  if (const auto reading = read_clore_worker(*doc, "cloreai", 1'767'225'600))
    FUZZ_CHECK(reading->listed || reading->rate == 0, "a rate for a worker not listed");
  return 0;
}
