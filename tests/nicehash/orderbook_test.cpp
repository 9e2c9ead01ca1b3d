/*
 * Tests the order book from JSON page to recorded line. The parsing tests feed literal pages
 * through parse_one, and the paging table checks when a further page is wanted. The OrderBookRead
 * fixture then runs the whole reading against a loopback server, from a temporary working
 * directory and with environment variables that redirect the client. The last tests build price
 * levels by hand to check the supported price, the supply below a price and the daily recording
 * files.
 */
#include "nicehash/orderbook.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <cmath>
#include <thread>

#include "core/sim.hpp"
#include "nicehash/nh_client.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::run_task;

using test::ScriptedServer;

// Keeps the finished book next to the largest order count of a market on the page, the number that
// paging decisions use.
struct Parsed {
  NhOrderBook book;
  uint64_t largest = 0;
};

// Parses the text as page 0, so the page-0 lists in the book get filled too. Levels gather in a
// separate map, and finish_order_book moves them into the book as the last step; until then
// book.levels has nothing to check.
Parsed parse_one(std::string_view page_text, std::optional<std::string> market = std::nullopt) {
  auto page = parse_json(page_text);
  EXPECT_TRUE(page.has_value()) << page_text;
  BookLevelMap levels;
  Parsed out;
  auto largest = parse_order_book(*page, 0, market, levels, out.book);
  EXPECT_TRUE(largest.has_value()) << (largest ? "" : largest.error());
  // A failed parse is already reported by the expectation above, so 0 lets the helper go on and
  // return a Parsed.
  out.largest = largest.value_or(0);
  finish_order_book(std::move(levels), out.book);
  return out;
}

// A page whose markets hold count orders each, 0.5 BTC, 0.0001 EH/s, one rig.
std::string page_json(const std::vector<std::pair<std::string, size_t>>& markets,
                      std::optional<int64_t> total_pages = std::nullopt) {
  // The text is built in pieces: this opens both the root and the stats object, and the two
  // closing braces are added separately at the end so that pagination can go between them. In the
  // fmt strings a doubled brace prints one brace.
  std::string out = R"({"stats":{)";
  bool first_market = true;
  for (const auto& [name, count] : markets) {
    if (!first_market) out += ',';
    first_market = false;
    out += fmt::format(R"("{}":{{"orders":[)", name);
    for (size_t i = 0; i < count; ++i) {
      if (i) out += ',';
      // The numbers are sent as text here, whereas other tests send them as JSON numbers; both
      // forms have to parse.
      out += R"({"alive":true,"limit":"0.001","payingSpeed":"0.0001","price":"0.5","rigsCount":1,)"
             R"("type":{"code":"STANDARD"}})";
    }
    out += "]}";
  }
  out += "}";
  if (total_pages) out += fmt::format(R"(,"pagination":{{"totalPageCount":{}}})", *total_pages);
  out += "}";
  return out;
}

// A key is the price in steps of 0.0001, rounded: 0.45674 is 4567.4 steps and becomes 4567,
// 0.45675 becomes 4568. NaN gives 0, and values beyond int64_t stop at its limits instead of
// overflowing.
TEST(OrderBookKeys, PlainDoubleRounding) {
  struct Case {
    double price;
    int64_t key;
  };
  const std::vector<Case> cases = {
      {0.45674, 4567},   {0.45666, 4567},   {0.45675, 4568},  // halves away from zero
      {0.00005, 1},      {0.00015, 1},  // 1.4999999999999998 in double arithmetic
      {1.00005, 10001},  {-0.00005, -1},    {0.0, 0},
      {std::nan(""), 0}, {1e30, INT64_MAX}, {-1e30, INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(book_price_key(c.price), c.key) << c.price;
}

// Eleven orders cover the field rules. The first two share key 4567 and merge; dead orders and
// those with a zero, negative, unreadable, missing or huge price make no level. That leaves levels
// at 0.4567, 0.5 and 0.6.
TEST(OrderBookParse, MergingAndFieldRules) {
  const auto parsed = parse_one(R"({"stats":{"EU":{"orders":[
    {"price":0.45674,"limit":0.01,"payingSpeed":0.001,"rigsCount":3,"type":"STANDARD"},
    {"price":"0.45666","limit":0,"payingSpeed":0,"acceptedCurrentSpeed":0.002,"rigsCount":2,
     "type":{"code":"STANDARD"},"alive":true},
    {"price":0.5,"payingSpeed":"0.003","rigsCount":"7"},
    {"price":0.5,"payingSpeed":0.001,"alive":false,"rigsCount":4},
    {"price":0,"payingSpeed":1},
    {"price":-0.4,"payingSpeed":1},
    {"price":"abc","payingSpeed":1},
    {"payingSpeed":1},
    {"price":1e30,"payingSpeed":1},
    {"price":0.00001,"payingSpeed":0.004,"limit":-1,"type":"FIXED","rigsCount":1},
    {"price":0.6,"limit":1e30,"payingSpeed":"x","acceptedCurrentSpeed":"bad","rigsCount":1.5}
  ]}}})");
  // The count for paging takes in every order in the list, even dead or unpriced ones, since it
  // tells how full the page was.
  EXPECT_EQ(parsed.largest, 11u);
  const auto& levels = parsed.book.levels;
  ASSERT_EQ(levels.size(), 3u);

  // The level carries the rounded price of its key, not the price of either order.
  EXPECT_DOUBLE_EQ(levels[0].price, 0.4567);
  // 0.001 from the first order plus 0.002 from the second, whose payingSpeed of 0 makes
  // acceptedCurrentSpeed count instead.
  EXPECT_DOUBLE_EQ(levels[0].speed, 0.003);
  EXPECT_DOUBLE_EQ(levels[0].paying, 0.003);
  EXPECT_DOUBLE_EQ(levels[0].limit_total, 0.012);  // 0.01 plus the paying speed of limit 0
  EXPECT_EQ(levels[0].miners, 5);
  EXPECT_EQ(levels[0].orders, 2u);
  // The price is per day and 1440 is the minutes in a day, so 15 minutes cost 15/1440 of price
  // times speed.
  EXPECT_DOUBLE_EQ(levels[0].spend_15m, 0.4567 * 0.003 * 15 / 1440);

  EXPECT_DOUBLE_EQ(levels[1].price, 0.5);
  EXPECT_DOUBLE_EQ(levels[1].speed, 0.003);  // text payingSpeed; the dead order left out
  EXPECT_EQ(levels[1].miners, 0);            // rigsCount as text is not a whole number
  EXPECT_EQ(levels[1].orders, 1u);

  EXPECT_DOUBLE_EQ(levels[2].price, 0.6);
  // Neither speed text is a number, so the speed is 0, yet the order still makes a level. Its
  // limit of 1e30 adds nothing to limit_total, and 1.5 rigs is not a whole number.
  EXPECT_EQ(levels[2].speed, 0.0);
  EXPECT_EQ(levels[2].limit_total, 0.0);
  EXPECT_EQ(levels[2].miners, 0);

  const auto& types = parsed.book.type_totals;
  ASSERT_EQ(types.size(), 3u);
  const auto& standard = types.at("STANDARD");
  EXPECT_EQ(standard.count, 2u);
  EXPECT_DOUBLE_EQ(standard.paying, 0.003);
  EXPECT_DOUBLE_EQ(standard.limit, 0.01);  // the limit as read, 0 for the order without one
  EXPECT_EQ(standard.miners, 5);
  // Uses the prices as read, before rounding to a key: 0.00045674 + 0.00091332 = 0.00137006. With
  // the level price 0.4567 it would be 0.0013701.
  EXPECT_DOUBLE_EQ(standard.price_x_paying, 0.45674 * 0.001 + 0.45666 * 0.002);
  // The order priced under half a key step counts in the totals but makes no level.
  const auto& fixed = types.at("FIXED");
  EXPECT_EQ(fixed.count, 1u);
  // The totals keep a negative limit as it stands.
  EXPECT_DOUBLE_EQ(fixed.limit, -1.0);
  // Orders without a type are grouped under "?": the live one at 0.5 and the one at 0.6. The 1e30
  // order has no type either but is left out of the totals.
  EXPECT_EQ(types.at("?").count, 2u);
}

TEST(OrderBookParse, MarketFilterAndPageZeroLists) {
  const std::string page = R"({"stats":{"USA":{"orders":[{"price":0.5,"payingSpeed":0.001}]},)"
                           R"("EU":{"orders":[{"price":0.45,"payingSpeed":0.002},{"price":0.46}]},)"
                           R"("ASIA":{"orders":[]},"NONE":{"x":1},"ODD":5}})";
  const auto all = parse_one(page);
  EXPECT_EQ(all.book.levels.size(), 3u);
  // The filter ignores case, and it narrows the levels alone: the page-0 lists below still cover
  // the other markets.
  const auto usa = parse_one(page, "usa");
  EXPECT_EQ(usa.largest, 2u);  // EU still counts for paging
  ASSERT_EQ(usa.book.levels.size(), 1u);
  EXPECT_DOUBLE_EQ(usa.book.levels[0].price, 0.5);
  // The lists are sorted by market name, not in page order. ASIA with an empty list is counted,
  // while NONE without orders and ODD, which is no object, are left out.
  const std::vector<std::string> counts = {"ASIA (0 orders on page 0)", "EU (2 orders on page 0)",
                                           "USA (1 orders on page 0)"};
  const std::vector<std::string> names = {"ASIA", "EU", "USA"};
  // ASIA has no first order to show. The orders are printed with their keys in alphabetical order,
  // so price comes second here although the page has it first.
  const std::vector<std::string> first = {R"(EU: {"payingSpeed":0.002,"price":0.45})",
                                          R"(USA: {"payingSpeed":0.001,"price":0.5})"};
  EXPECT_EQ(usa.book.market_counts, counts);
  EXPECT_EQ(usa.book.market_names, names);
  EXPECT_EQ(usa.book.first_orders, first);

  // Later pages add levels but not to the page-0 lists.
  BookLevelMap levels;
  NhOrderBook book;
  ASSERT_TRUE(parse_order_book(*parse_json(page), 1, std::nullopt, levels, book));
  EXPECT_TRUE(book.market_names.empty());
  EXPECT_EQ(levels.size(), 3u);
}

TEST(OrderBookParse, StatsMustBeAnObject) {
  for (std::string_view text : {R"({})", R"({"stats":[]})", R"({"stats":null})", R"([1])"}) {
    BookLevelMap levels;
    NhOrderBook book;
    auto r = parse_order_book(*parse_json(text), 0, std::nullopt, levels, book);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "orderBook response has no 'stats' object (see orderbook_page0.json)");
  }
  // An empty stats object is a valid page with no orders, unlike a missing one.
  const auto empty = parse_one(R"({"stats":{}})");
  EXPECT_EQ(empty.largest, 0u);
  EXPECT_TRUE(empty.book.levels.empty());
}

// The argument next is the index of the page about to be asked for, counted from 0. A total of 3
// means pages 0 to 2, so next 2 is wanted and next 3 is not. Index 49 is the last one allowed
// whatever the total says.
TEST(OrderBookPaging, WantsNextPage) {
  struct Case {
    std::string page;
    uint64_t largest;
    uint64_t next;
    bool more;
  };
  const std::vector<Case> cases = {
      {R"({})", 100, 1, true},
      {R"({})", 99, 1, false},
      {R"({})", 100, 49, true},
      {R"({})", 100, 50, false},
      {R"({"pagination":{"totalPageCount":3}})", 1, 2, true},
      {R"({"pagination":{"totalPageCount":3}})", 1, 3, false},
      {R"({"pagination":{"totalPageCount":3}})", 0, 1, false},  // a page with no orders
      {R"({"pagination":{"totalPageCount":80}})", 5, 49, true},
      {R"({"pagination":{"totalPageCount":80}})", 5, 50, false},
      {R"({"pagination":{"totalPageCount":0}})", 100, 1, false},
      // Not a non-negative whole number: the 100-orders rule decides.
      {R"({"pagination":{"totalPageCount":-1}})", 100, 1, true},
      {R"({"pagination":{"totalPageCount":"3"}})", 99, 1, false},
      {R"({"pagination":{"totalPageCount":3.0}})", 100, 1, true},
      {R"({"pagination":5})", 100, 1, true},
      // Without a top-level count, the one in the market's own object (the largest of them).
      {R"({"stats":{"EU":{"pagination":{"totalPageCount":6}}}})", 1, 5, true},
      {R"({"stats":{"EU":{"pagination":{"totalPageCount":6}}}})", 100, 6, false},
      {R"({"stats":{"EU":{"pagination":{"totalPageCount":2}},)"
       R"("USA":{"pagination":{"totalPageCount":4}}}})",
       1, 3, true},
      {R"({"pagination":{"totalPageCount":1},"stats":{"EU":{"pagination":{"totalPageCount":6}}}})",
       100, 1, false},
      {R"({"stats":{"EU":{"pagination":{"totalPageCount":-2}}}})", 99, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(order_book_wants_page(*parse_json(c.page), c.largest, c.next), c.more)
        << c.page << " largest " << c.largest << " next " << c.next;
}

// ---- Reading over loopback ----

class OrderBookRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // A preview path left in the environment would keep requests from reaching the loopback
    // server.
    env_unset("ZORV_OFFLINE_PREVIEW");
    env_set("ZORV_SIM_API", server_.base_url());
    // Has to follow the change of ZORV_SIM_API and come before nh_api_base() is used below.
    reset_sim_api_base_for_tests();
    client_ = *HttpClient::create();
    path_ = "/" + nh_api_base().substr(std::string_view("https://").size()) +
            "/main/api/v2/hashpower/orderBook";
  }
  void TearDown() override {
    // The environment belongs to the whole process, so what a test sets here would carry over into
    // the next one.
    env_unset("ZORV_OFFLINE_PREVIEW");
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
  }

  // page(index) gives the answer for that page.
  void serve(std::function<ScriptedServer::Response(uint64_t)> page) {
    // Tests call serve several times for the same path and count on the newest handler answering.
    // The page function is copied into the handler because it is used after serve has returned.
    server_.route("GET", path_, [page](const ScriptedServer::Request& r) {
      auto at = r.query.find("page=");
      // Skips the five characters of "page="; stoull then stops at the next "&", so
      // "page=12&size=100" gives 12. A query without a page gives 9999, far beyond the indexes the
      // tests expect.
      uint64_t index = at == std::string::npos ? 9999 : std::stoull(r.query.substr(at + 5));
      return page(index);
    });
  }
  static ScriptedServer::Response ok(std::string body) {
    return {200, std::move(body), "application/json", {}};
  }
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.query);
    return out;
  }
  // Fixes the whole query text, including the order of its parameters, for pages 0 up to pages -
  // 1.
  static std::vector<std::string> expected_queries(uint64_t pages) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < pages; ++i)
      out.push_back(fmt::format("algorithm=SHA256ASICBOOST&page={}&size=100", i));
    return out;
  }

  test::TempDir dir_;
  // The reading writes its page-0 copy to the working directory. cd_ is built from dir_ and must
  // be declared after it, which also means it is destroyed first.
  test::ScopedChdir cd_{dir_.path()};
  ScriptedServer server_;
  std::shared_ptr<HttpClient> client_;
  std::string path_;
};

TEST_F(OrderBookRead, TotalPageCountDrivesPaging) {
  struct Case {
    int64_t total;
    uint64_t empty_from;  // pages from here on have no orders
    uint64_t pages_read;
  };
  // In turn: the total is followed, 80 pages are cut to 50, an empty page 1 ends the reading
  // although the total is 3, and a single page stands alone. An empty_from of 99 lies beyond the
  // cap, so no page read is empty.
  const std::vector<Case> cases = {{3, 99, 3}, {80, 99, 50}, {3, 1, 2}, {1, 99, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    const size_t before = server_.request_count();
    serve([c](uint64_t i) {
      return ok(page_json({{"EU", i >= c.empty_from ? 0u : 2u}}, c.total));
    });
    auto book = run_task(read_order_book(*client_, std::nullopt));
    ASSERT_TRUE(book.has_value()) << book.error();
    auto all = queries();
    // The server keeps the requests of earlier cases, so only those after before belong to this
    // one.
    std::vector<std::string> got(all.begin() + before, all.end());
    EXPECT_EQ(got, expected_queries(c.pages_read));
    ASSERT_EQ(book->levels.size(), 1u);
    // Two orders come from each page read that is not empty. In the third case two pages are read
    // but page 1 is empty: 2 * min(2, 1) = 2.
    EXPECT_EQ(book->levels[0].orders, 2 * std::min(c.pages_read, c.empty_from));
  }
}

TEST_F(OrderBookRead, HundredOrdersLeadToTheNextPage) {
  // Without pagination: 100 orders (in a market the filter skips) go on, 99 stop.
  serve([](uint64_t i) { return ok(page_json({{"EU", i < 2 ? 100u : 99u}, {"USA", 1}})); });
  auto book = run_task(read_order_book(*client_, "usa"));
  ASSERT_TRUE(book.has_value()) << book.error();
  // EU has 100 orders on pages 0 and 1 and 99 on page 2, so page 2 is the last. USA adds one order
  // per page, which makes the 3 orders below.
  EXPECT_EQ(queries(), expected_queries(3));
  ASSERT_EQ(book->levels.size(), 1u);
  EXPECT_EQ(book->levels[0].orders, 3u);
  EXPECT_EQ(book->market_names, (std::vector<std::string>{"EU", "USA"}));

  // Never more than 50 pages.
  const size_t before = server_.request_count();
  serve([](uint64_t) { return ok(page_json({{"EU", 100}})); });
  ASSERT_TRUE(run_task(read_order_book(*client_, std::nullopt)).has_value());
  EXPECT_EQ(server_.request_count() - before, 50u);
}

TEST_F(OrderBookRead, PageZeroCopyIsTheRawAnswer) {
  // The uneven spacing and the line break are deliberate: a copy written out again from the parsed
  // JSON would differ from this text.
  const std::string raw =
      "{ \"stats\" : {\"EU\": {\"orders\": [ {\"price\": 0.5} ]}},\n"
      "  \"pagination\": {\"totalPageCount\": 2} }";
  serve([raw](uint64_t i) { return ok(i == 0 ? raw : page_json({{"EU", 1}}, 2)); });
  ASSERT_TRUE(run_task(read_order_book(*client_, std::nullopt)).has_value());
  EXPECT_EQ(test::read_text(dir_.file(kOrderBookPage0File)), raw);
  // Page 1 was read as well, so the check above also shows that it did not replace the copy of
  // page 0.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(OrderBookRead, AnyBadPageFailsTheReading) {
  struct Case {
    std::string name;
    ScriptedServer::Response page1;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"status", {503, "busy", "text/plain", {}}, "orderBook HTTP 503 Service Unavailable: busy"},
      {"no stats", ok(R"({"list":[]})"),
       "orderBook response has no 'stats' object (see orderbook_page0.json)"},
      {"not json", ok("<html>"), "the orderBook answer of page 1 is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Page 0 is good and holds one order, so it is the total of 3 that makes the client ask for
    // page 1. The failure there must turn the whole reading into an error instead of a book with
    // page 0 alone.
    serve([&c](uint64_t i) { return i == 0 ? ok(page_json({{"EU", 1}}, 3)) : c.page1; });
    auto book = run_task(read_order_book(*client_, std::nullopt));
    ASSERT_FALSE(book.has_value());
    EXPECT_EQ(book.error(), c.error);
  }
  // A page 0 that is 2xx but not usable is still kept for the operator.
  serve([](uint64_t) { return ok(R"({"error":"x"})"); });
  EXPECT_FALSE(run_task(read_order_book(*client_, std::nullopt)).has_value());
  EXPECT_EQ(test::read_text(dir_.file(kOrderBookPage0File)), R"({"error":"x"})");
}

TEST_F(OrderBookRead, OfflinePreviewReadsOnePageAndSendsNothing) {
  // Both 100 orders and a total of 5 would normally lead to another page, so a level with exactly
  // 100 orders shows that the preview was read once.
  test::write_text(dir_.file("preview.json"), page_json({{"EU", 100}}, 5));
  env_set("ZORV_OFFLINE_PREVIEW", dir_.file("preview.json"));
  auto book = run_task(read_order_book(*client_, std::nullopt));
  ASSERT_TRUE(book.has_value()) << book.error();
  ASSERT_EQ(book->levels.size(), 1u);
  EXPECT_EQ(book->levels[0].orders, 100u);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(file_exists(dir_.file(kOrderBookPage0File)));

  env_set("ZORV_OFFLINE_PREVIEW", dir_.file("missing.json"));
  auto missing = run_task(read_order_book(*client_, std::nullopt));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing.json"), std::string::npos);
}

// ---- Lowest supported price and supply ----

TradingLimits test_limits() {
  // Limits shared by the support and recording tests, whose level values sit on or just beside
  // these numbers. Changing one moves the edge those cases check.
  TradingLimits l;
  l.market_floor = 0.4;
  l.hard_ceiling = 0.55;
  l.min_speed_ehs = 0.001;
  l.min_miners = 5;
  l.min_volume_sats = 200;
  return l;
}

// Takes the spend in satoshis and stores it in BTC: 300 becomes 0.000003. Speed, paying speed and
// limit start out equal; a test that must tell them apart changes one afterwards.
BookLevel level(double price, double speed, int64_t miners, double spend_sats) {
  BookLevel l;
  l.price = price;
  l.speed = speed;
  l.paying = speed;
  l.limit_total = speed;
  l.miners = miners;
  l.spend_15m = spend_sats / 1e8;
  l.orders = 1;
  return l;
}

// Each failing case breaks one limit. Speed is compared after rounding to four decimals, so
// 0.00099995 counts as 0.0010 and 0.0009499 as 0.0009. The hard ceiling plays no part in this test
// of a level.
TEST(OrderBookSupport, LowestSupportedPriceTests) {
  const TradingLimits limits = test_limits();
  struct Case {
    std::string name;
    BookLevel level;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"all good", level(0.45, 0.002, 5, 300), true},
      {"at the floor", level(0.4, 0.002, 5, 300), true},
      {"below the floor", level(0.3999, 0.002, 5, 300), false},
      {"above the ceiling still counts", level(0.6, 0.002, 5, 300), true},
      {"speed rounds up to the minimum", level(0.45, 0.00099995, 5, 300), true},
      {"speed too small", level(0.45, 0.0009499, 5, 300), false},
      {"too few miners", level(0.45, 0.002, 4, 300), false},
      {"spend 199.5 sats rounds to 200", level(0.45, 0.002, 5, 199.5), true},
      {"spend 199.4 sats", level(0.45, 0.002, 5, 199.4), false},
  };
  for (const auto& c : cases) {
    auto lowest = lowest_supported_price({c.level}, limits);
    EXPECT_EQ(lowest.has_value(), c.passes) << c.name;
    // The supply adds up the speed as it is, not the rounded one used for the minimum. A level
    // that fails the limits adds nothing.
    EXPECT_DOUBLE_EQ(supported_supply_below({c.level}, 1.0, limits), c.passes ? c.level.speed : 0)
        << c.name;
  }

  const std::vector<BookLevel> levels = {level(0.41, 0.0005, 9, 900), level(0.42, 0.002, 5, 300),
                                         level(0.43, 0.003, 5, 300), level(0.44, 0.004, 1, 300)};
  // 0.41 is cheaper but its speed of 0.0005 is too small, so 0.42 is the lowest that passes.
  EXPECT_EQ(lowest_supported_price(levels, limits), 0.42);
  // The given price is included: 0.002 at 0.42 plus 0.003 at 0.43.
  EXPECT_DOUBLE_EQ(supported_supply_below(levels, 0.43, limits), 0.005);
  EXPECT_DOUBLE_EQ(supported_supply_below(levels, 0.425, limits), 0.002);
  EXPECT_EQ(supported_supply_below(levels, 0.41, limits), 0.0);
  EXPECT_EQ(lowest_supported_price({}, limits), std::nullopt);
}

// ---- Recording ----

TEST(OrderBookRecording, LineFormAndLevelRange) {
  const TradingLimits limits = test_limits();
  std::vector<BookLevel> levels = {level(0.3999, 0.1, 1, 0), level(0.4, 0.002, 5, 0),
                                   level(0.55, 0.5, 12, 0), level(0.5501, 1, 1, 0)};
  // Makes the limit differ from the speed, so the line shows which is which: each entry is price,
  // speed, limit, miners.
  levels[1].limit_total = 0.003;
  // Both ends of the range from market floor to hard ceiling are kept, and 0.3999 and 0.5501 fall
  // out. The spend of 0 would fail the support limits, but recording does not apply them.
  EXPECT_EQ(book_history_line(levels, 0.61234, 1700000000, limits),
            R"({"inc":0.61234,"lv":[[0.4,0.002,0.003,5],[0.55,0.5,0.5,12]],"t":1700000000})");
  EXPECT_EQ(book_history_line(levels, std::nullopt, 5, limits),
            R"({"inc":null,"lv":[[0.4,0.002,0.003,5],[0.55,0.5,0.5,12]],"t":5})");
  EXPECT_EQ(book_history_line({}, 1.0, 5, limits), R"({"inc":1.0,"lv":[],"t":5})");
  // JSON has no NaN, so it is written as null, both inside a level and for inc.
  levels[1].speed = std::nan("");
  EXPECT_EQ(book_history_line({levels[1]}, std::nan(""), 5, limits),
            R"({"inc":null,"lv":[[0.4,null,0.003,5]],"t":5})");
}

TEST(OrderBookRecording, AppendsToTheUtcDayFile) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  const TradingLimits limits = test_limits();
  const std::vector<BookLevel> levels = {level(0.45, 0.002, 5, 0)};
  // 2023-11-14 23:59:30 and 23:59:59, then 2023-11-15 00:00:00.
  append_book_line(levels, 0.5, 1700006370, limits);
  // One second before midnight UTC, so it joins the first line in the same file; the next call, a
  // second later, starts a new one. The file is chosen by the time passed in, not by the clock.
  append_book_line(levels, std::nullopt, 1700006399, limits);
  append_book_line(levels, 0.5, 1700006400, limits);
  EXPECT_EQ(book_recording_file_name(1700006399), "zorv_book_20231114.jsonl");
  EXPECT_EQ(test::read_text(dir.file("zorv_book_20231114.jsonl")),
            R"({"inc":0.5,"lv":[[0.45,0.002,0.002,5]],"t":1700006370})"
            "\n"
            R"({"inc":null,"lv":[[0.45,0.002,0.002,5]],"t":1700006399})"
            "\n");
  EXPECT_EQ(test::read_text(dir.file("zorv_book_20231115.jsonl")),
            R"({"inc":0.5,"lv":[[0.45,0.002,0.002,5]],"t":1700006400})"
            "\n");
}

}  // namespace
}  // namespace zorv
