// The Clore marketplace's answers: the server list (offers and the rented-price table), a spot
// book in dollars and in bitcoin, the mining-PC agent's status file and the exchange ticker.
#include <cmath>

#include "fuzz_support.hpp"
#include "gpu/clore/clore_market.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::optional<Json> doc = parse_json(fuzz::bytes_of(data, size));
  if (!doc) return 0;
  const Json* servers = doc->is_object() ? json_get(*doc, "servers") : nullptr;
  if (servers) {
    for (const CloreOffer& o : collect_clore_offers(*servers)) {
      FUZZ_CHECK(o.gpus >= 1, "an offer without a GPU");
      FUZZ_CHECK(o.usd_day_gpu > 0 && std::isfinite(o.usd_day_gpu), "an offer without a price");
    }
    for (const auto& [key, prices] : rented_price_table(*servers))
      for (double p : prices) FUZZ_CHECK(p > 0, "a rented price of 0 or less");
  }
  if (const auto summary = spot_book_summary(*doc))
    FUZZ_CHECK(summary->has_rival || summary->rival_count == 0, "rivals counted without one");
  if (const auto btc = spot_book_btc(*doc))
    FUZZ_CHECK(!btc->has_rival || btc->top_rival_btc > 0, "a rival bid of 0 or less");
  if (const auto own = own_gpu_list(*doc))
    for (const OwnGpuEntry& e : *own) FUZZ_CHECK(e.count >= 1, "an own model counted 0 times");
  (void)pearl_ticker(*doc);
  return 0;
}
