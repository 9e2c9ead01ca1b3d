// Braiins' public answers: the order book (with its clearing price), trades and candles, and the
// market card built from them.
#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "venues/braiins/braiins_market.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::optional<Json> answer = parse_json(fuzz::bytes_of(data, size));
  if (!answer) return 0;
  BraiinsMarket market;
  if (std::optional<BraiinsBook> book = parse_braiins_book(*answer)) {
    market.clearing = clearing_price_for(book->asks, book->bids, 1.0);
    (void)depth_at_price(book->asks, book->bids, market.clearing.value_or(0.5));
    market.asks = std::move(book->asks);
    market.bids = std::move(book->bids);
  }
  market.tape = parse_braiins_trades(*answer);
  market.candles = parse_braiins_ohlc(*answer);
  if (answer->is_object()) market.stats = *answer;
  (void)write_json(braiins_market_card(market));
  return 0;
}
