// Every field of one order-book page reading as text, doubles by their bits, so two readings
// of the same page compare as strings. Shared by the book tests and the book page's fuzz driver.
#pragma once
#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <expected>
#include <string>

#include "nicehash/orderbook.hpp"

namespace zorv::test {

inline std::string bits_hex(double v) { return fmt::format("{:016x}", std::bit_cast<uint64_t>(v)); }

inline std::string book_reading_text(const std::expected<OrderBookPage, std::string>& page,
                                     const BookLevelMap& levels, const NhOrderBook& book) {
  std::string out;
  if (page)
    out += fmt::format("largest {} wants {}\n", page->largest, page->wants_next);
  else
    out += "error " + page.error() + "\n";
  for (const auto& [key, l] : levels)
    out += fmt::format("level {} {} {} {} {} {} {} {} {}\n", key, bits_hex(l.price),
                       bits_hex(l.speed), l.miners, bits_hex(l.paying), bits_hex(l.limit_total),
                       bits_hex(l.spend_15m), l.orders, book.levels.size());
  for (const auto& [type, t] : book.type_totals)
    out += fmt::format("type {} {} {} {} {} {}\n", type, t.count, bits_hex(t.paying),
                       bits_hex(t.limit), t.miners, bits_hex(t.price_x_paying));
  for (const auto& s : book.market_counts) out += "count " + s + "\n";
  for (const auto& s : book.market_names) out += "name " + s + "\n";
  for (const auto& s : book.first_orders) out += "first " + s + "\n";
  return out;
}

}  // namespace zorv::test
