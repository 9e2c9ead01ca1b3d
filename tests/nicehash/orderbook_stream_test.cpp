// The streamed reading of a book page against the document reading: the same levels, totals,
// page-0 lists, counts, paging answer and errors, for a table of pages and for randomly changed
// ones.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "nicehash/orderbook.hpp"
#include "standin.hpp"
#include "standin_server.hpp"
#include "support/book_reading_text.hpp"

namespace zorv {
namespace {

using test::book_reading_text;

// A page read earlier, so the page under test adds to levels and totals already there.
constexpr std::string_view kEarlierPage =
    R"({"stats":{"EU":{"orders":[{"price":"0.4567","payingSpeed":"0.001","limit":"0.01",)"
    R"("rigsCount":3,"type":{"code":"STANDARD"}},{"price":0.5,"payingSpeed":0.002,"type":"?"}]}}})";

struct Outcome {
  std::string streamed;  // the streamed reading, or the document one where it gives up
  std::string document;
  std::string read;  // read_order_book_page
  bool took_stream = false;
  bool left_untouched = true;  // giving up left levels and book as they were
};

enum class Path { Stream, Document, Read };

std::string read_page(Path path, std::string_view text, uint64_t page_index,
                      const std::optional<std::string>& market, Outcome& out) {
  BookLevelMap levels;
  NhOrderBook book;
  EXPECT_TRUE(parse_order_book_page(kEarlierPage, 0, std::nullopt, levels, book));
  std::expected<OrderBookPage, std::string> page;
  switch (path) {
    case Path::Stream: {
      const std::string before = book_reading_text(OrderBookPage{}, levels, book);
      auto streamed = stream_order_book_page(text, page_index, market, levels, book);
      out.took_stream = streamed.has_value();
      if (streamed) {
        page = *streamed;
      } else {
        out.left_untouched = book_reading_text(OrderBookPage{}, levels, book) == before;
        page = parse_order_book_page(text, page_index, market, levels, book);
      }
      break;
    }
    case Path::Document:
      page = parse_order_book_page(text, page_index, market, levels, book);
      break;
    case Path::Read:
      page = read_order_book_page(text, page_index, market, levels, book);
      break;
  }
  finish_order_book(BookLevelMap(levels), book);
  return book_reading_text(page, levels, book);
}

Outcome read_both(std::string_view text, uint64_t page_index,
                  const std::optional<std::string>& market) {
  Outcome out;
  out.streamed = read_page(Path::Stream, text, page_index, market, out);
  out.document = read_page(Path::Document, text, page_index, market, out);
  out.read = read_page(Path::Read, text, page_index, market, out);
  return out;
}

const std::vector<std::optional<std::string>>& market_filters() {
  static const std::vector<std::optional<std::string>> filters = {
      std::nullopt, std::string(), std::string("eu"), std::string("USA"), std::string("btc")};
  return filters;
}

std::string nested(int depth) {
  return R"({"stats":{"EU":{"orders":[{"price":0.5,"x":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}]}}}";
}

// Which reading takes the page.
enum class Takes { Stream, Document, DocumentOnPageZero };

struct Case {
  std::string name;
  std::string page;
  Takes takes;
};

std::vector<Case> table() {
  const std::string order = R"({"price":"0.5","payingSpeed":"0.001","rigsCount":2})";
  return {
      {"the stand-in's page", demo::builtin_order_book_text(), Takes::Stream},
      {"prices as texts",
       R"({"stats":{"EU":{"orders":[{"price":"0.45674","limit":"0.01","payingSpeed":"0.001",)"
       R"("acceptedCurrentSpeed":"0.002","rigsCount":3,"type":"STANDARD","alive":true}]}}})",
       Takes::Stream},
      {"prices as numbers",
       R"({"stats":{"EU":{"orders":[{"price":0.45674,"limit":0.01,"payingSpeed":1e-3,)"
       R"("acceptedCurrentSpeed":2E-3,"rigsCount":3,"type":"STANDARD"},{"price":1,"limit":-0,)"
       R"("payingSpeed":0,"acceptedCurrentSpeed":4,"rigsCount":-3}]}}})",
       Takes::Stream},
      {"texts with white space and signs",
       R"({"stats":{"EU":{"orders":[{"price":" 0.5 ","limit":"+0.01","payingSpeed":"\t1e-3",)"
       R"("acceptedCurrentSpeed":"-0.002"},{"price":"+","payingSpeed":"0x10"},)"
       R"({"price":"0.5 x","payingSpeed":".5"},{"price":"5.","payingSpeed":"1e"}]}}})",
       Takes::Stream},
      {"alive false and alive odd",
       R"({"stats":{"EU":{"orders":[{"price":0.5,"payingSpeed":1,"alive":false},)"
       R"({"price":0.5,"payingSpeed":2,"alive":"false"},{"price":0.5,"payingSpeed":3,"alive":0},)"
       R"({"price":0.5,"payingSpeed":4,"alive":null},{"price":0.5,"payingSpeed":5,"alive":[false]}]}}})",
       Takes::Stream},
      {"missing fields",
       R"({"stats":{"EU":{"orders":[{},{"price":0.5},{"payingSpeed":1},{"limit":1,"price":0.6}]}}})",
       Takes::Stream},
      {"huge and not-a-number-like values",
       R"({"stats":{"EU":{"orders":[{"price":1e26,"payingSpeed":1},{"price":1e27,"payingSpeed":1},)"
       R"({"price":"1e27","payingSpeed":1},{"price":"nan","payingSpeed":1},)"
       R"({"price":"inf","payingSpeed":1},{"price":"-inf"},{"price":"1e400","payingSpeed":1},)"
       R"({"price":0.5,"limit":1e300,"payingSpeed":1e-320,"acceptedCurrentSpeed":1e30},)"
       R"({"price":18446744073709551615,"rigsCount":18446744073709551615},)"
       R"({"price":0.5,"rigsCount":9223372036854775807},{"price":0.5,"rigsCount":9223372036854775807},)"
       R"({"price":0.5,"rigsCount":-9223372036854775808},{"price":0.5,"rigsCount":9223372036854775808},)"
       R"({"price":0.00004,"payingSpeed":1},{"price":0.00005,"payingSpeed":1},)"
       R"({"price":922337203685477.5,"payingSpeed":1},{"price":1e24,"rigsCount":1.0}]}}})",
       Takes::Stream},
      {"type as object and odd types",
       R"({"stats":{"EU":{"orders":[{"price":0.5,"type":{"code":"FIXED","x":1}},)"
       R"({"price":0.5,"type":{"code":5}},{"price":0.5,"type":{"name":"X"}},)"
       R"({"price":0.5,"type":["STANDARD"]},{"price":0.5,"type":null},{"price":0.5,"type":""},)"
       R"({"price":0.5,"type":"?"},{"price":0.5,"type":"caf\u00e9"},)"
       R"({"price":0.5,"type":{"code":{"code":"DEEP"}}},{"price":0,"type":"NOPRICE"}]}}})",
       Takes::Stream},
      {"several markets out of order",
       R"({"stats":{"USA":{"orders":[)" + order + R"(,{"price":0.6}]},"EU":{"orders":[)" + order +
           R"(]},"usa":{"orders":[{"price":0.7,"payingSpeed":1}]},"BTC":{"orders":[]},)"
           R"("Eu":{"orders":[{"price":"0.5","payingSpeed":"0.002"}]},"\u00c9":{"orders":[1]},)"
           R"("":{"orders":[{"price":0.8}]},"NONE":{"x":1},"ODD":5,"ARR":[1,2],"OBJ":{"orders":{"a":1}}}})",
       Takes::Stream},
      {"pagination at the top",
       R"({"pagination":{"totalPageCount":3,"page":0},"stats":{"EU":)"
       R"({"orders":[)" +
           order + R"(]}}})",
       Takes::Stream},
      {"pagination in markets",
       R"({"stats":{"EU":{"pagination":{"totalPageCount":2},"orders":[)" + order +
           R"(]},"USA":{"pagination":{"totalPageCount":7}},"X":{"pagination":{"totalPageCount":-1}},)"
           R"("Y":{"pagination":{"totalPageCount":"9"}},"Z":{"pagination":{"totalPageCount":9.0}},)"
           R"("W":{"pagination":[{"totalPageCount":99}]}}})",
       Takes::Stream},
      {"pagination at the top and in markets",
       R"({"stats":{"EU":{"pagination":{"totalPageCount":60},"orders":[)" + order +
           R"(]}},"pagination":{"totalPageCount":1}})",
       Takes::Stream},
      {"pagination odd",
       R"({"stats":{"EU":{"orders":[)" + order +
           R"(]}},"pagination":{"totalPageCount":-0,"x":{"totalPageCount":5}}})",
       Takes::Stream},
      {"pagination absent", R"({"stats":{"EU":{"orders":[)" + order + R"(]}}})", Takes::Stream},
      {"no orders", R"({"stats":{"EU":{"orders":[]},"USA":{}}})", Takes::Stream},
      {"empty stats", R"({"stats":{}})", Takes::Stream},
      {"a hundred orders",
       R"({"stats":{"EU":{"orders":[)" +
           [&] {
             std::string all;
             for (int i = 0; i < 100; ++i) all += (i ? "," : "") + order;
             return all;
           }() +
           "]}}}",
       Takes::Stream},
      {"first orders of all shapes",
       R"({"stats":{"A":{"orders":[5,{"price":0.5}]},"B":{"orders":[[1,{"b":2,"a":[]}],{}]},)"
       R"("C":{"orders":[{"z":1,"a":{"y":[1.5,-0.0,1e21,"\u0001\"",true,null]},"price":"0.5"}]},)"
       R"("D":{"orders":["text"]},"E":{"orders":[null]}}})",
       Takes::Stream},
      {"keys that only look alike",
       R"({"stats":{"EU":{"orders":[{"pr\u0069ce":0.5,"Price":9,"price ":9,"payingSpeed":1}],)"
       R"("Orders":[{"price":0.9}]}},"Stats":{"X":{"orders":[{"price":0.9}]}}})",
       Takes::Stream},
      {"a key read here twice in an order",
       R"({"stats":{"EU":{"orders":[)" + order + R"(,{"price":0.5,"price":0.6}]}}})",
       Takes::Document},
      {"a key twice in the first order", R"({"stats":{"EU":{"orders":[{"id":1,"id":2}]}}})",
       Takes::DocumentOnPageZero},
      {"a key twice deep in the first order",
       R"({"stats":{"EU":{"orders":[{"x":{"a":1,"a":2}}]}}})", Takes::DocumentOnPageZero},
      {"a key not read twice in a later order",
       R"({"stats":{"EU":{"orders":[)" + order + R"(,{"price":0.5,"id":1,"id":2}]}}})",
       Takes::Stream},
      {"a market twice",
       R"({"stats":{"EU":{"orders":[)" + order + R"(]},"EU":{"orders":[{"price":0.7}]}}})",
       Takes::Document},
      {"orders twice", R"({"stats":{"EU":{"orders":[)" + order + R"(],"orders":[]}}})",
       Takes::Document},
      {"stats twice", R"({"stats":{"EU":{"orders":[)" + order + R"(]}},"stats":{}})",
       Takes::Document},
      {"pagination twice",
       R"({"stats":{},"pagination":{"totalPageCount":3},"pagination":{"totalPageCount":1}})",
       Takes::Document},
      {"page count twice", R"({"stats":{},"pagination":{"totalPageCount":3,"totalPageCount":1}})",
       Takes::Document},
      {"type code twice",
       R"({"stats":{"EU":{"orders":[)" + order +
           R"(,{"price":0.5,"type":{"code":"A","code":"B"}}]}}})",
       Takes::Document},
      {"nested to the limit", nested(123), Takes::Stream},
      {"nested beyond the limit", nested(124), Takes::Document},
      {"brackets in texts do not nest",
       R"({"stats":{"EU":{"orders":[{"id":")" + std::string(200, '[') + R"(\"\\","price":0.5}]}}})",
       Takes::Stream},
      {"not JSON", "<html>", Takes::Document},
      {"cut short", R"({"stats":{"EU":{"orders":[{"price":0.5})", Takes::Document},
      {"trailing text", R"({"stats":{}} x)", Takes::Document},
      // nlohmann alone would end the text at the NUL and take the page before it.
      {"a raw NUL after the page", std::string(R"({"stats":{}})") + '\0' + "x", Takes::Document},
      {"a raw NUL after a page of orders",
       R"({"stats":{"EU":{"orders":[)" + order + "]}}}" + std::string(1, '\0') + "]",
       Takes::Document},
      {"empty", "", Takes::Document},
      {"number overflow", R"({"stats":{"EU":{"orders":[{"price":1e400}]}}})", Takes::Document},
      {"stats not an object", R"({"stats":[]})", Takes::Document},
      {"stats null", R"({"stats":null})", Takes::Document},
      {"stats a text", R"({"stats":"x"})", Takes::Document},
      {"no stats", R"({"list":[]})", Takes::Document},
      {"not an object", R"([{"stats":{}}])", Takes::Document},
      {"a number", "5", Takes::Document},
      {"white space and a byte-order mark", "\xEF\xBB\xBF \n{ \"stats\" : { } }\r\n",
       Takes::Stream},
  };
}

TEST(OrderBookStream, TableOfPagesReadsAsTheDocument) {
  for (const Case& c : table()) {
    for (uint64_t page_index : {0, 1, 49}) {
      for (const auto& market : market_filters()) {
        const Outcome out = read_both(c.page, page_index, market);
        const std::string where = fmt::format("{} (page {}, market {})", c.name, page_index,
                                              market ? "\"" + *market + "\"" : "none");
        const bool streams =
            c.takes == Takes::Stream || (c.takes == Takes::DocumentOnPageZero && page_index > 0);
        EXPECT_EQ(out.took_stream, streams) << where;
        EXPECT_TRUE(out.left_untouched) << where;
        EXPECT_EQ(out.streamed, out.document) << where;
        EXPECT_EQ(out.read, out.document) << where;
      }
    }
  }
}

TEST(OrderBookStream, ErrorsAreTheDocumentOnes) {
  struct ErrorCase {
    std::string page;
    uint64_t index;
    std::string error;
  };
  const std::vector<ErrorCase> cases = {
      {"<html>", 3, "the orderBook answer of page 3 is not JSON"},
      {nested(125), 0, "the orderBook answer of page 0 is not JSON"},
      {R"({"stats":[]})", 0, "orderBook response has no 'stats' object (see orderbook_page0.json)"},
      {"[1]", 1, "orderBook response has no 'stats' object (see orderbook_page0.json)"},
      {std::string(R"({"stats":{}})") + '\0', 2, "the orderBook answer of page 2 is not JSON"},
  };
  for (const auto& c : cases) {
    BookLevelMap levels;
    NhOrderBook book;
    auto page = read_order_book_page(c.page, c.index, std::nullopt, levels, book);
    ASSERT_FALSE(page.has_value()) << c.page.substr(0, 40);
    EXPECT_EQ(page.error(), c.error);
  }
}

TEST(OrderBookStream, TheStandInAnswerReadsAsTheDocument) {
  auto market =
      demo::load_builtin_order_book(0, {}, 2, 4, 99, demo::standin_pause_rule(false), nullptr);
  ASSERT_TRUE(market.has_value()) << market.error();
  for (uint64_t cycle = 0; cycle < 6; ++cycle) {
    market->cycle = cycle;  // 2 and 3 are in the dip
    const std::string text = write_json(demo::answer_order_book(*market).body);
    const Outcome out = read_both(text, 0, std::nullopt);
    EXPECT_TRUE(out.took_stream) << cycle;
    EXPECT_EQ(out.streamed, out.document) << cycle;
  }
}

// ---- Random pages ----

class PageMaker {
 public:
  explicit PageMaker(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  // A value of the kinds the readers tell apart.
  Json odd_value() {
    static const std::vector<std::string> texts = {
        "0.5",    " 0.45 ",  "+1",       "-0.25",   "1e30",        "1e26",
        "nan",    "inf",     "",         "abc",     "0x10",        "1e400",
        "0.4567", "0.45675", "STANDARD", "FIXED",   "true",        "-0",
        "5.",     ".5",      "1,5",      "\t0.3\n", "caf\xC3\xA9", "9223372036854775808"};
    switch (below(14)) {
      case 0:
        return Json(texts[below(texts.size())]);
      case 1:
        return Json(static_cast<int64_t>(below(400)) - 200);
      case 2:
        return Json(static_cast<uint64_t>(below(300)));
      case 3:
        return Json(0.3 + static_cast<double>(below(3000)) / 10000.0);
      case 4: {
        static const double odd[] = {1e27,    1e26,   -1e27, 1e300, 5e-324, -0.0,
                                     0.00005, 0.0001, 1.5,   -2.5,  9.2e18, 1.8446744073709552e19};
        return Json(odd[below(std::size(odd))]);
      }
      case 5:
        return Json(chance(50));
      case 6:
        return Json(nullptr);
      case 7:
        return Json::array({Json(0.5), Json("x")});
      case 8:
        return Json::object({{"code", texts[below(texts.size())]}});
      case 9:
        return Json::object({{"totalPageCount", static_cast<int64_t>(below(8)) - 2}});
      case 10:
        return Json(UINT64_MAX - below(3));
      case 11:
        return Json(INT64_MIN + static_cast<int64_t>(below(3)));
      case 12:
        return Json::object();
      default:
        return Json::array();
    }
  }

  std::string odd_key() {
    static const std::vector<std::string> keys = {"price",
                                                  "limit",
                                                  "payingSpeed",
                                                  "acceptedCurrentSpeed",
                                                  "rigsCount",
                                                  "type",
                                                  "alive",
                                                  "code",
                                                  "orders",
                                                  "pagination",
                                                  "totalPageCount",
                                                  "stats",
                                                  "EU",
                                                  "USA",
                                                  "eu",
                                                  "usa",
                                                  "BTC",
                                                  "",
                                                  "EU_N",
                                                  "Price",
                                                  "id",
                                                  "x"};
    return keys[below(keys.size())];
  }

  // Changes one value somewhere in the document.
  void mutate(Json& root) {
    Json* at = &root;
    while ((at->is_object() || at->is_array()) && !at->empty() && (at == &root || !chance(20))) {
      if (at->is_array()) {
        at = &(*at)[below(at->size())];
      } else {
        auto it = at->begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(at->size())));
        at = &it.value();
      }
    }
    if (at->is_object() && (at == &root || chance(60))) {
      switch (below(3)) {
        case 0:
          (*at)[odd_key()] = odd_value();
          return;
        case 1:
          if (!at->empty()) {
            auto it = at->begin();
            std::advance(it, static_cast<std::ptrdiff_t>(below(at->size())));
            at->erase(it);
          }
          return;
        default:
          if (!at->empty()) {
            auto it = at->begin();
            std::advance(it, static_cast<std::ptrdiff_t>(below(at->size())));
            Json moved = it.value();
            at->erase(it);
            (*at)[odd_key()] = std::move(moved);
          }
          return;
      }
    }
    if (at->is_array() && chance(60)) {
      if (!at->empty() && chance(50))
        at->push_back(Json((*at)[below(at->size())]));
      else if (!at->empty())
        at->erase(at->begin() + static_cast<std::ptrdiff_t>(below(at->size())));
      else
        at->push_back(odd_value());
      return;
    }
    *at = odd_value();
  }

  // Text spellings of the document: keys in any order, some escaped, some given twice (on one
  // page in ten), numbers in other forms, white space.
  std::string text_of(const Json& v) {
    twice_percent_ = chance(10) ? 2 : 0;
    std::string out;
    write(v, out);
    return out;
  }

  void write(const Json& v, std::string& out) {
    if (chance(3)) out += chance(50) ? " " : "\n\t";
    switch (v.type()) {
      case Json::value_t::object: {
        std::vector<std::pair<std::string, const Json*>> items;
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
        if (chance(40)) std::shuffle(items.begin(), items.end(), rng_);
        out += '{';
        bool first = true;
        for (const auto& [k, item] : items) {
          if (!first) out += ',';
          first = false;
          write_key(k, out);
          write(*item, out);
          if (twice_percent_ > 0 && chance(twice_percent_)) {
            out += ',';
            write_key(k, out);
            write(chance(50) ? *item : odd_value(), out);
          }
        }
        out += '}';
        break;
      }
      case Json::value_t::array: {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i) out += ',';
          write(v[i], out);
        }
        out += ']';
        break;
      }
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        switch (below(4)) {
          case 0:
            out += fmt::format("{:e}", d);
            break;
          case 1:
            out += fmt::format("{:.17g}", d);
            break;
          default:
            out += write_json(v);
        }
        break;
      }
      case Json::value_t::number_unsigned:
        if (chance(10))
          out += fmt::format("{}.0", v.get<uint64_t>());
        else if (chance(10))
          out += fmt::format("{}e0", v.get<uint64_t>());
        else
          out += write_json(v);
        break;
      default:
        out += write_json(v);
    }
  }

  void write_key(const std::string& k, std::string& out) {
    if (!k.empty() && chance(3)) {
      out += fmt::format("\"\\u{:04x}", static_cast<unsigned char>(k[0]));
      out += write_json(Json(k.substr(1))).substr(1);
    } else {
      out += write_json(Json(k));
    }
    out += ':';
  }

  // Damage to the text itself: mostly not JSON any more.
  void damage(std::string& text) {
    if (text.empty()) return;
    const size_t at = below(text.size());
    switch (below(4)) {
      case 0:
        text.erase(at, 1);
        break;
      case 1:
        text.insert(at, 1, "{}[],:\"0e-"[below(10)]);
        break;
      case 2:
        text.resize(at);
        break;
      default:
        text.insert(at, std::string(130, '['));
    }
  }

 private:
  std::mt19937_64 rng_;
  int twice_percent_ = 0;
};

std::vector<Json> seed_pages() {
  std::vector<Json> seeds;
  for (const Case& c : table())
    if (auto json = parse_json(c.page); json && json->is_object()) seeds.push_back(*json);
  return seeds;
}

TEST(OrderBookStream, RandomPagesReadAsTheDocument) {
  const std::vector<Json> seeds = seed_pages();
  ASSERT_GT(seeds.size(), 20u);
  PageMaker maker(20261226);
  size_t readable = 0;  // pages the document reading takes without an error
  size_t streamed = 0;
  constexpr size_t kPages = 4000;
  for (size_t n = 0; n < kPages; ++n) {
    Json page = seeds[maker.below(seeds.size())];
    const size_t changes = 1 + maker.below(4);
    for (size_t i = 0; i < changes; ++i) maker.mutate(page);
    std::string text = maker.text_of(page);
    if (maker.chance(5)) maker.damage(text);
    const uint64_t page_index = maker.chance(70) ? 0 : 1 + maker.below(50);
    const auto& market = market_filters()[maker.below(market_filters().size())];
    const Outcome out = read_both(text, page_index, market);
    if (!out.document.starts_with("error ")) {
      ++readable;
      if (out.took_stream) ++streamed;
    }
    ASSERT_TRUE(out.left_untouched) << "page " << n << ": " << text;
    ASSERT_EQ(out.streamed, out.document)
        << "page " << n << " (index " << page_index << "): " << text;
    ASSERT_EQ(out.read, out.document) << "page " << n << ": " << text;
  }
  // The readable pages must mostly go the streamed way, or the comparison says little.
  EXPECT_GT(readable, kPages / 2);
  EXPECT_GT(streamed, readable * 9 / 10) << streamed << " of " << readable;
}

}  // namespace
}  // namespace zorv
