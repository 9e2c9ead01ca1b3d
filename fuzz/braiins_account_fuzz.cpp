// Braiins' account answers: one bid's detail, a bids listing and the market's settings.
#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "venues/braiins/braiins_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::optional<Json> answer = parse_json(fuzz::bytes_of(data, size));
  if (!answer) return 0;
  (void)parse_braiins_bid(*answer);
  (void)parse_braiins_spot_rules(*answer);
  if (const Json* items = json_get(*answer, "items"); items && items->is_array())
    for (const Json& item : *items) (void)parse_braiins_bid(item);
  return 0;
}
