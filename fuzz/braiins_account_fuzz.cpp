// Braiins' account answers: one bid object, a bids listing and the market's settings.
#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "venues/braiins/braiins_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::optional<Json> answer = parse_json(fuzz::bytes_of(data, size));
  if (!answer) return 0;
  (void)parse_braiins_bid(*answer);
  (void)parse_braiins_spot_rules(*answer);
  if (const Json* bids = json_get(*answer, "bids"); bids && bids->is_array())
    for (const Json& bid : *bids) (void)parse_braiins_bid(bid);
  return 0;
}
