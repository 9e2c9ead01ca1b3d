#include "nicehash/orderbook.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "core/envfile.hpp"
#include "market/venue_pace.hpp"
#include "nicehash/nh_client.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json_scan.hpp"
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

// An order that is alive and has a usable price, its fields read.
void add_priced_order(BookTypeTotals& totals, double price, double limit, double paying,
                      int64_t miners, BookLevelMap& levels) {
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
  add_priced_order(book.type_totals[order_type(order)], price, limit, paying, miners, levels);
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

// total is the page's own page count, else the largest of its markets' ones.
bool wants_page_after(std::optional<uint64_t> total, uint64_t largest_market_orders,
                      uint64_t next_index) {
  if (next_index >= kOrderBookMaxPages) return false;
  if (total) return largest_market_orders > 0 && next_index < *total;
  return largest_market_orders >= kOrderBookPageSize;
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
  return wants_page_after(total, largest_market_orders, next_index);
}

namespace {

// The copy is for the operator to look at: not flushed, and rewritten only when its bytes
// changed (or the file is no longer the one written last); losing it must not cost the reading.
void keep_page0_copy(const std::string& text) {
  static std::mutex mutex;
  static std::string last;
  static std::optional<FileStamp> stamp;  // the file as the last write left it
  std::lock_guard lock(mutex);
  const std::string path(kOrderBookPage0File);
  if (stamp && text == last && file_stamp(path) == stamp) return;
  stamp.reset();
  if (!replace_file_via_tmp(path, text)) return;
  stamp = file_stamp(path);
  if (stamp) last = text;
}

}  // namespace

namespace {

// The streamed reading follows parse_json's nesting limit.
constexpr int kStreamMaxDepth = 128;

// One order's fields as json_bool / json_number / json_int read them.
struct StreamedOrder {
  bool dead = false;  // "alive" is false
  double price = 0.0;
  double limit = 0.0;
  double paying = 0.0;
  double accepted = 0.0;
  int64_t miners = 0;
  int32_t type = -1;  // index into the page's type names; -1 is "?"
};

struct StreamedMarket {
  std::string name;
  bool has_orders = false;  // "orders" is an array
  uint64_t order_count = 0;
  size_t first = 0;  // its object orders in the page's list
  size_t last = 0;
  std::optional<uint64_t> page_count;
  Json front;  // page 0: the first order
};

// What one scalar value is to each reader of the document: json_number_checked, json_as_int,
// page_count_of, json_bool, json_text. A text's number is read only where a number is wanted.
struct Scalar {
  std::optional<double> number;
  std::optional<int64_t> whole;
  std::optional<uint64_t> count;
  std::optional<bool> flag;
  const std::string* text = nullptr;
};

std::optional<double> plain_number(double v) {
  if (!usable(v)) return std::nullopt;
  return v;
}

// A SAX handler for nlohmann's parser that keeps only what parse_order_book and
// order_book_wants_page read. Any shape it cannot read exactly as the document readers do ends
// the pass (false), and the caller reads the document instead.
class BookPageReader {
 public:
  using string_t = Json::string_t;

  explicit BookPageReader(bool want_front) : want_front_(want_front) {}

  bool null() {
    return scalar(Scalar{}, [] { return Json(nullptr); });
  }
  bool boolean(bool v) {
    return scalar(Scalar{.flag = v}, [v] { return Json(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    Scalar s{.number = plain_number(static_cast<double>(v)), .whole = v};
    if (v >= 0) s.count = static_cast<uint64_t>(v);
    return scalar(s, [v] { return Json(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    Scalar s{.number = plain_number(static_cast<double>(v)), .count = v};
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      s.whole = static_cast<int64_t>(v);
    return scalar(s, [v] { return Json(v); });
  }
  bool number_float(Json::number_float_t v, const string_t&) {
    return scalar(Scalar{.number = plain_number(v)}, [v] { return Json(v); });
  }
  bool string(string_t& v) {
    return scalar(Scalar{.text = &v}, [&v] { return Json(v); });
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (!front_open_.empty()) {
      // The document keeps one of two equal keys; the first order's text must be that one's.
      if (front_open_.back()->contains(k)) return false;
      front_key_ = k;
    }
    Level& at = stack_[depth_ - 1];
    uint32_t bit = 0;
    switch (at.frame) {
      case Frame::Top:
        if (k == "stats") {
          at.next = Slot::Stats, bit = 1;
        } else if (k == "pagination") {
          at.next = Slot::TopPagination, bit = 2;
        } else {
          at.next = Slot::Skip;
        }
        break;
      case Frame::Stats:
        markets_.push_back(StreamedMarket{.name = k});
        market_ = markets_.size() - 1;
        at.next = Slot::Market;
        break;
      case Frame::Market:
        if (k == "orders") {
          at.next = Slot::Orders, bit = 1;
        } else if (k == "pagination") {
          at.next = Slot::MarketPagination, bit = 2;
        } else {
          at.next = Slot::Skip;
        }
        break;
      case Frame::Pagination:
        at.next = k == "totalPageCount" ? (bit = 1, Slot::PageCount) : Slot::Skip;
        break;
      case Frame::Order:
        at.next = order_slot(k, bit);
        break;
      case Frame::Type:
        at.next = k == "code" ? (bit = 1, Slot::TypeCode) : Slot::Skip;
        break;
      case Frame::Orders:
      case Frame::Skip:
        break;
    }
    if (at.seen & bit) return false;
    at.seen |= bit;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  // After a whole pass: whether the page had its 'stats' object.
  bool complete() const { return saw_stats_; }
  std::vector<StreamedMarket>& markets() { return markets_; }
  const std::vector<StreamedOrder>& orders() const { return orders_; }
  const std::vector<std::string>& types() const { return types_; }
  std::optional<uint64_t> page_count() const { return page_count_; }

 private:
  // What the next value is to the readers.
  enum class Slot : uint8_t {
    Root,
    Stats,
    TopPagination,
    Market,
    Orders,
    MarketPagination,
    Order,
    Alive,
    Price,
    Limit,
    Paying,
    Accepted,
    Rigs,
    Type,
    TypeCode,
    PageCount,
    Skip,
  };
  // The open object or array.
  enum class Frame : uint8_t { Top, Stats, Pagination, Market, Orders, Order, Type, Skip };
  struct Level {
    Frame frame = Frame::Skip;
    Slot next = Slot::Skip;  // objects: set by the last key
    uint32_t seen = 0;       // the keys read here already met in this object
    bool top = false;        // a pagination object: the page's own
  };

  static Slot order_slot(std::string_view k, uint32_t& bit) {
    static constexpr std::pair<std::string_view, Slot> kFields[] = {
        {"alive", Slot::Alive},
        {"price", Slot::Price},
        {"limit", Slot::Limit},
        {"payingSpeed", Slot::Paying},
        {"acceptedCurrentSpeed", Slot::Accepted},
        {"rigsCount", Slot::Rigs},
        {"type", Slot::Type},
    };
    for (size_t i = 0; i < std::size(kFields); ++i) {
      if (kFields[i].first == k) {
        bit = 1u << i;
        return kFields[i].second;
      }
    }
    return Slot::Skip;
  }

  Slot take_slot() const {
    if (depth_ == 0) return Slot::Root;
    const Level& at = stack_[depth_ - 1];
    if (at.frame == Frame::Orders) return Slot::Order;
    if (at.frame == Frame::Skip) return Slot::Skip;
    return at.next;
  }

  int32_t type_index(const std::string& name) {
    for (size_t i = 0; i < types_.size(); ++i)
      if (types_[i] == name) return static_cast<int32_t>(i);
    types_.push_back(name);
    return static_cast<int32_t>(types_.size() - 1);
  }

  // Places a value in the first order being copied; gives where it went.
  Json* front_put(Json&& value) {
    Json& parent = *front_open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[front_key_];
    slot = std::move(value);
    return &slot;
  }

  // An element of a market's orders; the first is copied on page 0.
  bool new_order_is_front() {
    const bool first = markets_[market_].order_count++ == 0;
    return want_front_ && first;
  }

  static double number_of(const Scalar& s) {
    if (s.text) return json_number_from_text(*s.text).value_or(0.0);
    return s.number.value_or(0.0);
  }

  template <typename MakeJson>
  bool scalar(const Scalar& s, MakeJson&& make) {
    const Slot slot = take_slot();
    if (!front_open_.empty()) front_put(make());
    switch (slot) {
      case Slot::Root:
      case Slot::Stats:
        return false;
      case Slot::Order:
        if (new_order_is_front()) markets_[market_].front = make();
        break;
      case Slot::Alive:
        if (s.flag) order_.dead = !*s.flag;
        break;
      case Slot::Price:
        order_.price = number_of(s);
        break;
      case Slot::Limit:
        order_.limit = number_of(s);
        break;
      case Slot::Paying:
        order_.paying = number_of(s);
        break;
      case Slot::Accepted:
        order_.accepted = number_of(s);
        break;
      case Slot::Rigs:
        order_.miners = s.whole.value_or(0);
        break;
      case Slot::Type:
      case Slot::TypeCode:
        if (s.text) order_.type = type_index(*s.text);
        break;
      case Slot::PageCount:
        if (s.count) {
          if (stack_[depth_ - 1].top)
            page_count_ = s.count;
          else
            markets_[market_].page_count = s.count;
        }
        break;
      default:
        break;
    }
    return true;
  }

  bool open(bool array) {
    if (depth_ >= kStreamMaxDepth) return false;
    const Slot slot = take_slot();
    if (!front_open_.empty())
      front_open_.push_back(front_put(array ? Json::array() : Json::object()));
    Level level;
    switch (slot) {
      case Slot::Root:
        if (array) return false;
        level.frame = Frame::Top;
        break;
      case Slot::Stats:
        if (array) return false;
        level.frame = Frame::Stats;
        saw_stats_ = true;
        break;
      case Slot::TopPagination:
      case Slot::MarketPagination:
        if (!array) level.frame = Frame::Pagination;
        level.top = slot == Slot::TopPagination;
        break;
      case Slot::Market:
        if (!array) level.frame = Frame::Market;
        break;
      case Slot::Orders:
        if (array) {
          level.frame = Frame::Orders;
          markets_[market_].has_orders = true;
          markets_[market_].first = orders_.size();
        }
        break;
      case Slot::Order:
        if (new_order_is_front()) {
          Json& front = markets_[market_].front;
          front = array ? Json::array() : Json::object();
          front_open_.push_back(&front);
        }
        if (!array) {
          level.frame = Frame::Order;
          order_ = StreamedOrder{};
        }
        break;
      case Slot::Type:
        if (!array) level.frame = Frame::Type;
        break;
      default:
        break;
    }
    stack_[depth_++] = level;
    return true;
  }

  bool close() {
    const Level& level = stack_[--depth_];
    if (!front_open_.empty()) front_open_.pop_back();
    if (level.frame == Frame::Order) orders_.push_back(order_);
    if (level.frame == Frame::Orders) markets_[market_].last = orders_.size();
    return true;
  }

  const bool want_front_;
  Level stack_[kStreamMaxDepth];
  int depth_ = 0;
  bool saw_stats_ = false;
  size_t market_ = 0;
  StreamedOrder order_;
  std::vector<StreamedMarket> markets_;
  std::vector<StreamedOrder> orders_;
  std::vector<std::string> types_;
  std::optional<uint64_t> page_count_;
  std::vector<Json*> front_open_;  // the first order's open objects and arrays
  std::string front_key_;
};

}  // namespace

std::optional<OrderBookPage> stream_order_book_page(std::string_view text, uint64_t page_index,
                                                    const std::optional<std::string>& market,
                                                    BookLevelMap& levels, NhOrderBook& book) {
  std::optional<BookPageReader> reader;
  reader.emplace(page_index == 0);
  switch (scan_plain_json(text, *reader)) {
    case JsonScan::Done:
      break;
    case JsonScan::Stopped:
    case JsonScan::Invalid:
      return std::nullopt;
    case JsonScan::Unsure:
      // Escapes or text beyond ASCII: nlohmann's own reading, from the start.
      // nlohmann would end the text at a raw NUL and take what came before; the document
      // reading refuses it.
      if (holds_raw_nul(text)) return std::nullopt;
      reader.emplace(page_index == 0);
      if (!Json::sax_parse(text.begin(), text.end(), &*reader)) return std::nullopt;
      break;
  }
  if (!reader->complete()) return std::nullopt;
  std::vector<StreamedMarket>& markets = reader->markets();
  // The document lists the markets in key order and keeps one of two equal names.
  std::vector<size_t> by_name(markets.size());
  for (size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(),
            [&](size_t a, size_t b) { return markets[a].name < markets[b].name; });
  for (size_t i = 1; i < by_name.size(); ++i)
    if (markets[by_name[i - 1]].name == markets[by_name[i]].name) return std::nullopt;

  const std::vector<StreamedOrder>& orders = reader->orders();
  const std::vector<std::string>& types = reader->types();
  // The totals of each type name, made where the document reading makes them.
  std::vector<BookTypeTotals*> totals_of(types.size() + 1, nullptr);
  auto totals_for = [&](int32_t type) -> BookTypeTotals& {
    BookTypeTotals*& slot = totals_of[static_cast<size_t>(type + 1)];
    if (!slot)
      slot = &book.type_totals[type < 0 ? std::string("?") : types[static_cast<size_t>(type)]];
    return *slot;
  };
  OrderBookPage page;
  std::optional<uint64_t> market_total;
  for (size_t index : by_name) {
    StreamedMarket& m = markets[index];
    if (m.page_count) market_total = std::max(market_total.value_or(0), *m.page_count);
    if (!m.has_orders) continue;
    page.largest = std::max(page.largest, m.order_count);
    if (page_index == 0) {
      book.market_counts.push_back(fmt::format("{} ({} orders on page 0)", m.name, m.order_count));
      book.market_names.push_back(m.name);
      if (m.order_count > 0)
        book.first_orders.push_back(fmt::format("{}: {}", m.name, write_json(m.front)));
    }
    if (market && !market->empty() && !ascii_iequals(m.name, *market)) continue;
    for (size_t i = m.first; i < m.last; ++i) {
      const StreamedOrder& o = orders[i];
      if (o.dead) continue;
      const double price = o.price;
      if (!usable(price) || !(price > 0.0)) continue;
      double limit = o.limit;
      if (!usable(limit)) limit = 0.0;
      double paying = o.paying;
      if (!usable(paying) || !(paying > 0.0)) {
        paying = o.accepted;
        if (!usable(paying)) paying = 0.0;
      }
      add_priced_order(totals_for(o.type), price, limit, paying, o.miners, levels);
    }
  }
  const std::optional<uint64_t> total = reader->page_count() ? reader->page_count() : market_total;
  page.wants_next = wants_page_after(total, page.largest, page_index + 1);
  return page;
}

std::expected<OrderBookPage, std::string> parse_order_book_page(
    std::string_view text, uint64_t page_index, const std::optional<std::string>& market,
    BookLevelMap& levels, NhOrderBook& book) {
  auto json = parse_json(text);
  if (!json)
    return std::unexpected(fmt::format("the orderBook answer of page {} is not JSON", page_index));
  auto largest = parse_order_book(*json, page_index, market, levels, book);
  if (!largest) return std::unexpected(std::move(largest.error()));
  return OrderBookPage{*largest, order_book_wants_page(*json, *largest, page_index + 1)};
}

std::expected<OrderBookPage, std::string> read_order_book_page(
    std::string_view text, uint64_t page_index, const std::optional<std::string>& market,
    BookLevelMap& levels, NhOrderBook& book) {
  if (auto page = stream_order_book_page(text, page_index, market, levels, book)) return *page;
  return parse_order_book_page(text, page_index, market, levels, book);
}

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
      auto file = read_file(*preview, kStateFileMaxBytes);
      if (!file)
        co_return std::unexpected(
            fmt::format("cannot read the offline preview {}: {}", *preview, file.error().reason));
      text = std::move(*file);
    } else {
      HttpRequest request{
          .method = "GET",
          .url = nh_api_url(kOrderBookPath, fmt::format("algorithm={}&page={}&size={}",
                                                        kNhAlgorithm, index, kOrderBookPageSize))};
      const PacedCall pace{VenueEndpoint::kNiceHash, SlowDown::kSendAgain};
      auto response = co_await paced_send(client, std::move(request), pace);
      if (!response) co_return std::unexpected(std::move(response.error()));
      text = utf8_lossy_taken(std::move(response->body));
      if (response->status < 200 || response->status > 299)
        co_return std::unexpected(fmt::format(
            "orderBook HTTP {}: {}", http_status_text(response->status), kept_answer_text(text)));
      // The copy is for the operator to look at; losing it must not cost the reading.
      if (index == 0) keep_page0_copy(text);
    }
    auto page = read_order_book_page(text, index, market, levels, book);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (preview || !page->wants_next) break;
    ++index;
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
