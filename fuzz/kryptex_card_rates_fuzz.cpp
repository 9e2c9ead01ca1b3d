// The pool's per-card revenue table and the mempool explorer's BTC price.
#include <cmath>

#include "fuzz_support.hpp"
#include "gpu/kryptex_rates.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view body = fuzz::bytes_of(data, size);
  if (const auto price = btc_price_from_answer(200, body))
    FUZZ_CHECK(*price >= 1000 && *price < 1e7, "price out of bounds");
  const auto answer = parse_json(body);
  if (!answer) return 0;
  for (const KryptexAlgoRow& row : read_card_rates(*answer))
    FUZZ_CHECK(row.revenue_usd > 0 && std::isfinite(row.revenue_usd), row.ticker);
  return 0;
}
