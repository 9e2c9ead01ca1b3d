#include "nicehash/orderbook.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "core/envfile.hpp"
#include "nicehash/nh_api.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

constexpr std::string_view kOrderBookPath = "/main/api/v2/hashpower/orderBook";
// Values this large are garbage in a price, speed or limit field, not market data.
constexpr double kFieldCeiling = 1e27;

bool usable(double v) { return std::isfinite(v) && std::fabs(v) < kFieldCeiling; }

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

std::string order_type(const Json& order) {
  const Json* type = json_get(order, "type");
  if (type && type->is_string()) return type->get<std::string>();
  if (type && type->is_object())
    if (auto code = json_text(*type, "code")) return *code;
  return "?";
}

void add_order(const Json& order, BookLevelMap& levels, NhOrderBook& book) {
  if (json_bool(order, "alive") == std::optional<bool>(false)) return;
  const double price = json_number(json_get(order, "price"));
  if (!usable(price) || !(price > 0.0)) return;
  double limit = json_number(json_get(order, "limit"));
  if (!usable(limit)) limit = 0.0;
  double paying = json_number(json_get(order, "payingSpeed"));
  if (!usable(paying) || !(paying > 0.0)) {
    paying = json_number(json_get(order, "acceptedCurrentSpeed"));
    if (!usable(paying)) paying = 0.0;
  }
  const int64_t miners = json_int(order, "rigsCount").value_or(0);

  BookTypeTotals& totals = book.type_totals[order_type(order)];
  totals.count += 1;
  totals.paying += paying;
  totals.limit += limit;
  totals.miners = saturating_add(totals.miners, miners);
  totals.price_x_paying += price * paying;

  const int64_t key = book_price_key(price);
  if (key <= 0) return;
  auto [it, inserted] = levels.try_emplace(key);
  BookLevel& level = it->second;
  if (inserted) level.price = static_cast<double>(key) / 10000.0;
  level.speed += paying;
  level.paying += paying;
  level.limit_total += limit > 0.0 ? limit : paying;
  level.miners = saturating_add(level.miners, miners);
  level.orders += 1;
}

bool level_passes(const BookLevel& level, const TradingLimits& limits) {
  if (!(level.price >= limits.market_floor)) return false;
  const double speed = std::round(level.speed * 10000.0 + 0.000001) / 10000.0;
  if (!(speed >= limits.min_speed_ehs - 0.000000001)) return false;
  if (level.miners < limits.min_miners) return false;
  const double spend = std::round(level.spend_15m * 1e8 + 0.000001) / 1e8;
  return spend >= limits.min_volume_sats / 1e8 - 0.000000000001;
}

}  // namespace

int64_t book_price_key(double price) {
  const double scaled = std::round(price * 10000.0);
  if (std::isnan(scaled)) return 0;
  // 2^63 is the first double above the int64 range.
  if (scaled >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

std::expected<uint64_t, std::string> parse_order_book(const Json& page, uint64_t page_index,
                                                      const std::optional<std::string>& market,
                                                      BookLevelMap& levels, NhOrderBook& book) {
  const Json* stats = json_get(page, "stats");
  if (!stats || !stats->is_object())
    return std::unexpected(
        std::string("orderBook response has no 'stats' object (see orderbook_page0.json)"));
  uint64_t largest = 0;
  for (const auto& [name, value] : stats->items()) {
    const Json* orders = json_get(value, "orders");
    if (!orders || !orders->is_array()) continue;
    largest = std::max<uint64_t>(largest, orders->size());
    if (page_index == 0) {
      book.market_counts.push_back(fmt::format("{} ({} orders on page 0)", name, orders->size()));
      book.market_names.push_back(name);
      if (!orders->empty())
        book.first_orders.push_back(fmt::format("{}: {}", name, write_json(orders->front())));
    }
    if (market && !market->empty() && !ascii_iequals(name, *market)) continue;
    for (const Json& order : *orders) add_order(order, levels, book);
  }
  return largest;
}

namespace {

// "pagination"."totalPageCount" of an object when it is a non-negative whole number.
std::optional<uint64_t> page_count_of(const Json& holder) {
  const Json* pagination = json_get(holder, "pagination");
  const Json* total = pagination ? json_get(*pagination, "totalPageCount") : nullptr;
  if (total && total->is_number_unsigned()) return total->get<uint64_t>();
  if (total && total->is_number_integer() && total->get<int64_t>() >= 0)
    return static_cast<uint64_t>(total->get<int64_t>());
  return std::nullopt;
}

}  // namespace

bool order_book_wants_page(const Json& page, uint64_t largest_market_orders, uint64_t next_index) {
  if (next_index >= kOrderBookMaxPages) return false;
  std::optional<uint64_t> total = page_count_of(page);
  // NiceHash gives the page count inside each market's object; the largest one counts.
  if (!total) {
    if (const Json* stats = json_get(page, "stats"); stats && stats->is_object()) {
      for (const auto& [name, market] : stats->items()) {
        if (auto count = page_count_of(market)) total = std::max(total.value_or(0), *count);
      }
    }
  }
  if (total) return largest_market_orders > 0 && next_index < *total;
  return largest_market_orders >= kOrderBookPageSize;
}

namespace {

// The copy is for the operator to look at: not flushed, and rewritten only when its bytes
// changed (or the file is no longer the one written last); losing it must not cost the reading.
void keep_page0_copy(const std::string& text) {
  static std::mutex mutex;
  static std::string last;
  static std::optional<std::pair<uint64_t, int64_t>> stamp;  // size and mtime after the write
  std::lock_guard lock(mutex);
  const std::string path(kOrderBookPage0File);
  if (stamp && text == last && file_size(path) == std::optional<uint64_t>(stamp->first) &&
      file_mtime_ns(path) == std::optional<int64_t>(stamp->second))
    return;
  stamp.reset();
  if (!replace_file_via_tmp(path, text)) return;
  const auto size = file_size(path);
  const auto mtime = file_mtime_ns(path);
  if (!size || !mtime) return;
  last = text;
  stamp.emplace(*size, *mtime);
}

}  // namespace

void finish_order_book(BookLevelMap&& levels, NhOrderBook& book) {
  book.levels.clear();
  book.levels.reserve(levels.size());
  for (auto& [key, level] : levels) {
    level.spend_15m = level.price * level.speed * 15.0 / 1440.0;
    book.levels.push_back(level);
  }
}

Task<std::expected<NhOrderBook, std::string>> read_order_book(const HttpClient& client,
                                                              std::optional<std::string> market) {
  std::optional<std::string> preview = env_get("ZORV_OFFLINE_PREVIEW");
  if (preview && preview->empty()) preview.reset();
  BookLevelMap levels;
  NhOrderBook book;
  for (uint64_t index = 0;;) {
    std::string text;
    if (preview) {
      auto file = read_file(*preview);
      if (!file)
        co_return std::unexpected(
            fmt::format("cannot read the offline preview {}: {}", *preview, file.error()));
      text = std::move(*file);
    } else {
      HttpRequest request{
          .method = "GET",
          .url = nh_api_url(kOrderBookPath, fmt::format("algorithm={}&page={}&size={}",
                                                        kNhAlgorithm, index, kOrderBookPageSize))};
      auto response = co_await client.send(std::move(request));
      if (!response) co_return std::unexpected(std::move(response.error()));
      text = utf8_lossy_taken(std::move(response->body));
      if (response->status < 200 || response->status > 299)
        co_return std::unexpected(fmt::format(
            "orderBook HTTP {}: {}", http_status_text(response->status), kept_answer_text(text)));
      // The copy is for the operator to look at; losing it must not cost the reading.
      if (index == 0) keep_page0_copy(text);
    }
    auto json = parse_json(text);
    if (!json)
      co_return std::unexpected(fmt::format("the orderBook answer of page {} is not JSON", index));
    auto largest = parse_order_book(*json, index, market, levels, book);
    if (!largest) co_return std::unexpected(std::move(largest.error()));
    if (preview) break;
    ++index;
    if (!order_book_wants_page(*json, *largest, index)) break;
  }
  finish_order_book(std::move(levels), book);
  co_return book;
}

std::optional<double> lowest_supported_price(const std::vector<BookLevel>& levels,
                                             const TradingLimits& limits) {
  std::optional<double> lowest;
  for (const BookLevel& level : levels)
    if (level_passes(level, limits) && (!lowest || level.price < *lowest)) lowest = level.price;
  return lowest;
}

std::optional<double> lowest_supported_price(const std::vector<BookLevel>& levels) {
  return lowest_supported_price(levels, trading_limits());
}

double supported_supply_below(const std::vector<BookLevel>& levels, double price,
                              const TradingLimits& limits) {
  double sum = 0.0;
  for (const BookLevel& level : levels)
    if (level.price <= price && level_passes(level, limits)) sum += level.speed;
  return sum;
}

double supported_supply_below(const std::vector<BookLevel>& levels, double price) {
  return supported_supply_below(levels, price, trading_limits());
}

std::string book_recording_file_name(int64_t unix_seconds) {
  return fmt::format("zorv_book_{}.jsonl", utc_yyyymmdd(unix_seconds));
}

std::string book_history_line(const std::vector<BookLevel>& levels, std::optional<double> income,
                              int64_t unix_seconds, const TradingLimits& limits) {
  Json lv = Json::array();
  for (const BookLevel& level : levels) {
    if (!(level.price >= limits.market_floor && level.price <= limits.hard_ceiling)) continue;
    lv.push_back(Json::array({level.price, level.speed, level.limit_total, level.miners}));
  }
  Json line = Json::object();
  line["inc"] = income ? Json(*income) : Json(nullptr);
  line["lv"] = std::move(lv);
  line["t"] = unix_seconds;
  return write_json(line);
}

void append_book_line(const std::vector<BookLevel>& levels, std::optional<double> income,
                      int64_t unix_seconds, const TradingLimits& limits) {
  std::string text = book_history_line(levels, income, unix_seconds, limits);
  text += '\n';
  (void)append_to_file(book_recording_file_name(unix_seconds), text);
}

void append_book_line(const std::vector<BookLevel>& levels, std::optional<double> income,
                      int64_t unix_seconds) {
  append_book_line(levels, income, unix_seconds, trading_limits());
}

}  // namespace zorv
