// Vast's offer search answer: every offer read as the market sweep and the host prices read
// it.
#include <cmath>

#include "fuzz_support.hpp"
#include "gpu/vast/vast_offers.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const auto answer = parse_json(fuzz::bytes_of(data, size));
  if (!answer || !answer->is_object()) return 0;
  const Json* offers = json_get(*answer, "offers");
  if (!offers || !offers->is_array()) return 0;
  for (const Json& o : *offers) {
    if (const auto offer = parse_vast_offer(o)) {
      FUZZ_CHECK(offer->gpus >= 1 && offer->gpus <= 64, "a GPU count outside 1 to 64 was taken");
      FUZZ_CHECK(std::isfinite(offer->total_usd_day) && offer->total_usd_day >= offer->bid_usd_day,
                 "a total price below the bid price");
      (void)vast_country_code(offer->location);
    }
    if (const auto price = vast_offer_price(o))
      FUZZ_CHECK(std::isfinite(price->second) && price->second > 0, "an unusable offer price");
    (void)vast_gpu_base_price(o);
  }
  return 0;
}
