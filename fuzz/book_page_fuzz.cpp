// One order-book page as the engine reads it every cycle: the streamed reading where it takes
// the page, else the document one. Either way it must give exactly what the document reading
// gives, and take a page only where the document reading does.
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
  const auto read = read_order_book_page(text, page_index, market, levels, book);
  BookLevelMap document_levels;
  NhOrderBook document_book;
  const auto document =
      parse_order_book_page(text, page_index, market, document_levels, document_book);
  FUZZ_CHECK(test::book_reading_text(read, levels, book) ==
                 test::book_reading_text(document, document_levels, document_book),
             "the engine's reading and the document one differ");
  finish_order_book(std::move(levels), book);
  return 0;
}
