// One order-book page as the engine reads it every cycle: the streamed reading where it takes
// the page, else the document one (which is all read_order_book_page does). Where the streamed
// reading takes a page it must give exactly what the document reading gives, and take a page
// only where the document reading does; where it declines it leaves the book untouched.
#include <string>

#include "fuzz_support.hpp"
#include "nicehash/orderbook.hpp"
#include "support/book_reading_text.hpp"

using namespace zorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  // Page 0 carries the market list and first orders; a later page only adds orders.
  const uint64_t page_index = size % 3 == 0 ? 1 : 0;
  const std::optional<std::string> market =
      size % 2 == 0 ? std::nullopt : std::optional<std::string>("EU");
  BookLevelMap levels;
  NhOrderBook book;
  const std::optional<OrderBookPage> streamed =
      stream_order_book_page(text, page_index, market, levels, book);
  BookLevelMap document_levels;
  NhOrderBook document_book;
  const auto document =
      parse_order_book_page(text, page_index, market, document_levels, document_book);
  if (!streamed) {
    // The engine takes the document reading then: a second one would only repeat it.
    FUZZ_CHECK(levels.empty() && test::book_reading_text(std::unexpected(""), levels, book) ==
                                     test::book_reading_text(std::unexpected(""), {}, {}),
               "the streamed reading declined a page but changed the book");
    finish_order_book(std::move(document_levels), document_book);
    return 0;
  }
  FUZZ_CHECK(test::book_reading_text(*streamed, levels, book) ==
                 test::book_reading_text(document, document_levels, document_book),
             "the engine's reading and the document one differ");
  finish_order_book(std::move(levels), book);
  return 0;
}
