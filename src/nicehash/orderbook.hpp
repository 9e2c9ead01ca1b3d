// The NiceHash hashpower order book: the paged public read, the orders merged into price levels
// (4 decimals of price), the lowest supported price, the supply below a price and the 30-second
// recording line. Only the engine cycle calls these, one at a time; between readings only the
// bytes of the last page-0 copy are kept (behind a lock), so an unchanged page is not rewritten.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

inline constexpr const char* kOrderBookPage0File = "orderbook_page0.json";
inline constexpr size_t kOrderBookPageSize = 100;
inline constexpr uint64_t kOrderBookMaxPages = 50;
// A book read 21 s ago or more is stale: the steps that act on prices hold. The texts name 20 s.
inline constexpr int64_t kBookLimitSecs = 20;
inline bool book_is_fresh(int64_t book_read_at, int64_t now) {
  return now - book_read_at <= kBookLimitSecs;
}

// The orders of one price key merged.
struct BookLevel {
  double price = 0.0;  // price key / 10000
  double speed = 0.0;  // EH/s
  int64_t miners = 0;
  double paying = 0.0;
  double limit_total = 0.0;  // orders without a limit counted with their paying speed
  double spend_15m = 0.0;    // BTC per 15 minutes at this price and speed
  uint64_t orders = 0;
  friend bool operator==(const BookLevel&, const BookLevel&) = default;
};

struct BookTypeTotals {
  uint64_t count = 0;
  double paying = 0.0;
  double limit = 0.0;  // limits as read, 0 where none
  int64_t miners = 0;
  double price_x_paying = 0.0;
  friend bool operator==(const BookTypeTotals&, const BookTypeTotals&) = default;
};

struct NhOrderBook {
  std::vector<BookLevel> levels;  // ascending price
  std::map<std::string, BookTypeTotals> type_totals;
  // From page 0, in the page's market order, before the market filter.
  std::vector<std::string> market_counts;  // "EU (12 orders on page 0)"
  std::vector<std::string> market_names;
  std::vector<std::string> first_orders;  // "EU: {...}"
};

using BookLevelMap = std::map<int64_t, BookLevel>;

// price × 10000 rounded half away from zero, saturating; not a number gives 0.
int64_t book_price_key(double price);

// Adds one page's orders to the level map and the book; gives the largest number of orders any
// market has on the page (also the markets the filter skips).
std::expected<uint64_t, std::string> parse_order_book(const Json& page, uint64_t page_index,
                                                      const std::optional<std::string>& market,
                                                      BookLevelMap& levels, NhOrderBook& book);

// Whether the reading goes on after the page just parsed (next_index is the page to read next).
bool order_book_wants_page(const Json& page, uint64_t largest_market_orders, uint64_t next_index);

// What one page adds besides its orders.
struct OrderBookPage {
  uint64_t largest = 0;     // as parse_order_book gives it
  bool wants_next = false;  // order_book_wants_page for the page after this one
  friend bool operator==(const OrderBookPage&, const OrderBookPage&) = default;
};

// One page's text as the reading takes it: the streamed reading where the page has the plain
// shape, else the document one. Errors: "the orderBook answer of page N is not JSON" and those
// of parse_order_book.
std::expected<OrderBookPage, std::string> read_order_book_page(
    std::string_view text, uint64_t page_index, const std::optional<std::string>& market,
    BookLevelMap& levels, NhOrderBook& book);

// One pass over the text without building the document, with the same results as the document
// reading. None, with levels and book untouched, where the page leaves the plain shape (not
// JSON, nested too deep, no 'stats' object, a key read here given twice).
std::optional<OrderBookPage> stream_order_book_page(std::string_view text, uint64_t page_index,
                                                    const std::optional<std::string>& market,
                                                    BookLevelMap& levels, NhOrderBook& book);

// parse_json, parse_order_book and order_book_wants_page.
std::expected<OrderBookPage, std::string> parse_order_book_page(
    std::string_view text, uint64_t page_index, const std::optional<std::string>& market,
    BookLevelMap& levels, NhOrderBook& book);

// Fills in spend_15m and lists the levels in ascending price order.
void finish_order_book(BookLevelMap&& levels, NhOrderBook& book);

// The whole book, page by page (or the ZORV_OFFLINE_PREVIEW file as its only page). Any failed
// page fails the whole reading.
Task<std::expected<NhOrderBook, std::string>> read_order_book(const HttpClient& client,
                                                              std::optional<std::string> market);

// The cheapest level that passes the floor, speed, miners and volume tests.
std::optional<double> lowest_supported_price(const std::vector<BookLevel>& levels,
                                             const TradingLimits& limits);
std::optional<double> lowest_supported_price(const std::vector<BookLevel>& levels);
// Sum of the speeds of the passing levels at or below the price (EH/s).
double supported_supply_below(const std::vector<BookLevel>& levels, double price,
                              const TradingLimits& limits);
double supported_supply_below(const std::vector<BookLevel>& levels, double price);

// "zorv_book_YYYYMMDD.jsonl" of the UTC date of t.
std::string book_recording_file_name(int64_t unix_seconds);
// One recording line without its line feed: {"inc":..,"lv":[[price,speed,limit,miners],..],"t":..}
// with the levels from the market floor to the hard ceiling. income is the revenue per EH/s and
// day after the pool fee and the credit factor; none while the network numbers are missing.
std::string book_history_line(const std::vector<BookLevel>& levels, std::optional<double> income,
                              int64_t unix_seconds, const TradingLimits& limits);
// Appends the line to the day's recording in the working folder; a file error loses the line.
void append_book_line(const std::vector<BookLevel>& levels, std::optional<double> income,
                      int64_t unix_seconds, const TradingLimits& limits);
void append_book_line(const std::vector<BookLevel>& levels, std::optional<double> income,
                      int64_t unix_seconds);

}  // namespace zorv
