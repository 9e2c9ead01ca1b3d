/*
 * Exercises the scripted market that answers for NiceHash, the pool and the block explorer on a
 * local port. The path decides the modelled host and route; reading the order book advances the
 * market's cycle, and the cycle decides prices, delivery and difficulty through the dip and turn
 * marks. Route tests send real HTTP through StandinRig and then inspect the shared market under
 * rig.lock(): recorded requests, queued events, wallet and orders. Server tests go lower, with raw
 * sockets or direct calls to the parsing, pacing and reply functions. State builds up within a
 * test, so the order of requests matters.
 */
#include "standin.hpp"
#include "platform/text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "drills.hpp"
#include "core/hosts.hpp"
#include "support/standin_rig.hpp"
#include "standin_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv::demo {
namespace {

using zorv::test::lines_of;

using test::explorer;
using test::kBookPath;
using test::kryptex;
using test::my_order;
using test::nicehash;
using test::Reply;
using test::StandinMarks;
using test::StandinRig;

// "0.00391735" as 391735 hundred-millionths, so sums are exact.
int64_t units(const Json& text) {
  // Splits at the dot and reads the fraction as a whole number, which is why exactly eight digits
  // are required: "0.5" would count as 5, not 50,000,000.
  const std::string s = text.get<std::string>();
  const size_t dot = s.find('.');
  EXPECT_NE(dot, std::string::npos) << s;
  EXPECT_EQ(s.size() - dot - 1, 8u) << s;
  return std::stoll(s.substr(0, dot)) * 100'000'000 + std::stoll(s.substr(dot + 1));
}

// Sends raw bytes on one connection and reads until the server closes it.
std::string raw_exchange(uint16_t port, const std::vector<std::string>& pieces,
                         bool read_reply = true) {
  // Uses a plain socket so that a test can send broken or split requests. The exchange ends when
  // the server closes the connection, so a reply must not keep it open. With read_reply false the
  // client closes its sending side, discards what comes and returns an empty text.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const std::string& piece : pieces) {
    size_t done = 0;
    // send() may take part of a piece, so it is repeated from where it stopped.
    while (done < piece.size()) {
      // The server may close early, as it does for an oversized request; MSG_NOSIGNAL turns that
      // into an error return instead of a SIGPIPE that would end the test program.
      const ssize_t n = ::send(fd, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  std::string reply;
  if (read_reply) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  } else {
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    // Waiting here for the server's close means the caller can then inspect what the server
    // recorded about this connection.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
  return reply;
}

TEST(StandinBook, BuiltInBookHasTheStatedShapeAndSums) {
  auto book = parse_json(builtin_order_book_text());
  ASSERT_TRUE(book.has_value());
  const Json& btc = (*book)["stats"]["BTC"];
  EXPECT_EQ(btc["updatedTs"], "2026-11-21T06:11:11.685488813Z");
  EXPECT_EQ(btc["totalSpeed"], "9.23577357");
  EXPECT_EQ(btc["marketFactor"], "1000000000000000000.00000000");
  EXPECT_EQ(btc["priceFactor"], "1000000000000000000.00000000");
  EXPECT_EQ(btc["displayMarketFactor"], "EH");
  EXPECT_EQ(btc["displayPriceFactor"], "EH");
  // The text names six pages but holds the orders of one; the order-book route answers with a
  // totalPageCount of 1 instead.
  EXPECT_EQ(btc["pagination"], (Json{{"size", 100}, {"page", 0}, {"totalPageCount", 6}}));
  const Json& orders = btc["orders"];
  ASSERT_EQ(orders.size(), 100u);

  const Json& first = orders[0];
  EXPECT_EQ(first["id"], "38bb1a9e-d154-4794-8709-ea2eb2e551e3");
  EXPECT_EQ(first["type"], "FIXED");
  EXPECT_EQ(first["price"], "0.49410000");
  EXPECT_EQ(first["limit"], "0.00391735");
  EXPECT_EQ(first["rigsCount"], 178);
  EXPECT_EQ(first["acceptedSpeed"], "0.00410016");
  EXPECT_EQ(first["payingSpeed"], "0.00401647");
  EXPECT_EQ(orders[99]["type"], "STANDARD");
  EXPECT_EQ(orders[99]["price"], "0.47490000");
  EXPECT_EQ(orders[99]["limit"], "0.00200000");

  // Five blocks: 6 FIXED, 15 BUSINESS, 21 FIXED, 30 BUSINESS, 28 STANDARD.
  std::vector<std::pair<std::string, int>> blocks;
  // Sums are kept in whole hundred-millionths: adding a hundred doubles would not allow an exact
  // comparison.
  std::map<std::string, int64_t> limit_by_type;
  int64_t total = 0, lowest_limit = INT64_MAX, highest_limit = 0;
  // Per price text: number of orders, sum of limits, sum of rigs.
  std::map<std::string, std::tuple<int, int64_t, int64_t>> standard_levels;
  int64_t last_standard_price = INT64_MAX;
  for (const Json& order : orders) {
    const std::string type = order["type"];
    // A change of type opens a new block, so FIXED and BUSINESS each appear twice and the sequence
    // itself is checked, not just the totals.
    if (blocks.empty() || blocks.back().first != type) blocks.emplace_back(type, 0);
    ++blocks.back().second;
    EXPECT_EQ(order["alive"], true);
    EXPECT_EQ(order["currencyMarket"], "BTC");
    EXPECT_EQ(order["id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(order["rigsCount"].is_number_integer());
    // Called for the format checks inside units(); the value is not needed.
    units(order["acceptedSpeed"]);
    units(order["payingSpeed"]);
    const int64_t price = units(order["price"]);
    const int64_t limit = units(order["limit"]);
    limit_by_type[type] += limit;
    total += limit;
    lowest_limit = std::min(lowest_limit, limit);
    highest_limit = std::max(highest_limit, limit);
    if (type == "FIXED") {
      EXPECT_GE(price, 49'380'000);
      EXPECT_LE(price, 49'410'000);
    } else if (type == "BUSINESS") {
      EXPECT_GE(price, 47'520'000);
      EXPECT_LE(price, 49'400'000);
    } else {
      // Equal prices are allowed. The route tests rely on this order when they take the last entry
      // as the cheapest STANDARD one.
      EXPECT_LE(price, last_standard_price) << "the STANDARD block runs downwards";
      last_standard_price = price;
      // The binding is by reference, so the additions land in the map; a price seen for the first
      // time starts from zeros.
      auto& [count, limits, rigs] = standard_levels[order["price"].get<std::string>()];
      ++count;
      limits += limit;
      rigs += order["rigsCount"].get<int64_t>();
    }
  }
  const std::vector<std::pair<std::string, int>> want_blocks = {
      {"FIXED", 6}, {"BUSINESS", 15}, {"FIXED", 21}, {"BUSINESS", 30}, {"STANDARD", 28}};
  EXPECT_EQ(blocks, want_blocks);
  EXPECT_EQ(limit_by_type["FIXED"], 137'137'476);
  EXPECT_EQ(limit_by_type["BUSINESS"], 310'757'005);
  EXPECT_EQ(total, 457'024'481);  // 4.57 EH/s in all
  EXPECT_EQ(lowest_limit, 100'000);
  EXPECT_EQ(highest_limit, 300'000'000);

  // The ten levels account for all 28 STANDARD orders and 9,130,000 units, which is the total
  // 457,024,481 less the FIXED and BUSINESS sums.
  const std::map<std::string, std::tuple<int, int64_t, int64_t>> want_levels = {
      {"0.52000000", {1, 1'000'000, 72}}, {"0.49990000", {1, 150'000, 15}},
      {"0.48490000", {1, 500'000, 34}},   {"0.48010000", {1, 100'000, 7}},
      {"0.48000000", {1, 100'000, 9}},    {"0.47590000", {2, 200'000, 13}},
      {"0.47520000", {1, 110'000, 8}},    {"0.47510000", {4, 2'860'000, 205}},
      {"0.47500000", {2, 1'310'000, 96}}, {"0.47490000", {14, 2'800'000, 204}}};
  EXPECT_EQ(standard_levels, want_levels);
}

TEST(StandinBook, MarketIsBuiltFromTheWalletAndInitialOrders) {
  // The numbers 5, 9 and 12 are the dip's start, its end and the turn. The pause rule is left
  // empty here.
  auto market = load_builtin_order_book(kStandinWalletSats, {initial_user_order("pool.example")}, 5,
                                        9, 12, {}, nullptr);
  ASSERT_TRUE(market.has_value()) << market.error();
  EXPECT_DOUBLE_EQ(market->wallet_btc, 0.01);
  EXPECT_DOUBLE_EQ(market->wallet_start_btc, 0.01);
  // The initial orders are the user's own, so their ids become protected: cancels of them are
  // flagged, and they are not reported as the engine's order.
  EXPECT_EQ(market->protected_order_ids, std::vector<std::string>{"your-order-7"});
  ASSERT_EQ(market->orders.size(), 1u);
  const StandinOrder& user = market->orders[0];
  EXPECT_EQ(user.pool_username, "simacct.rig7");
  EXPECT_EQ(user.pool_host, "pool.example");
  EXPECT_NEAR(user.amount_btc, 0.0020718557, 1e-10);
  EXPECT_EQ(market->cycle, 0u);
  EXPECT_EQ(market->drill, DrillKind::None);
  EXPECT_EQ(market->dip_start, 5u);
  EXPECT_EQ(market->dip_end, 9u);
  EXPECT_EQ(market->turn_cycle, 12u);
}

// Dip in cycles [3, 5), turn at 7.
class StandinRoutes : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so cycle, wallet and order numbers start
  // afresh.
  StandinRoutes() : rig(StandinMarks{3, 5, 7}) {}
  StandinRig rig;
};

TEST_F(StandinRoutes, OrderBookFollowsTheScriptedCycles) {
  struct Case {
    // Must rise from row to row, because the cycle moves forward by one with an order-book read
    // and does not go back.
    uint64_t cycle;
    std::string cheapest;  // the last STANDARD order, 0.4749 outside the dip
    std::string first;
  };
  // The dip takes 0.05 off both ends of the book: 0.4749 becomes 0.4249 and 0.4941 becomes 0.4441.
  // It covers cycles 3 and 4 and is over at 5; the turn at 7 leaves these prices alone.
  const std::vector<Case> cases = {
      {1, "0.47490000", "0.49410000"}, {2, "0.47490000", "0.49410000"},
      {3, "0.42490000", "0.44410000"}, {4, "0.42490000", "0.44410000"},
      {5, "0.47490000", "0.49410000"}, {8, "0.47490000", "0.49410000"}};
  for (const Case& c : cases) {
    Reply book = rig.read_book_until(c.cycle);
    SCOPED_TRACE(c.cycle);
    EXPECT_EQ(book.status, 200);
    EXPECT_EQ(book.content_type, "application/json");
    const Json& orders = book.json["stats"]["BTC"]["orders"];
    ASSERT_EQ(orders.size(), 100u);
    EXPECT_EQ(orders[99]["price"], c.cheapest);
    EXPECT_EQ(orders[0]["price"], c.first);
    const Json one_page = {{"size", 100}, {"page", 0}, {"totalPageCount", 1}};
    EXPECT_EQ(book.json["pagination"], one_page);
    EXPECT_EQ(book.json["stats"]["BTC"]["pagination"], one_page);
  }
  // Order-book reads are never recorded; a later page gets the same single page.
  EXPECT_TRUE(rig.lock()->requests.empty());
  Reply page3 = rig.get(nicehash("/main/api/v2/hashpower/orderBook?algorithm=X&page=3&size=100"));
  EXPECT_EQ(page3.json["pagination"]["totalPageCount"], 1);
  // The page 3 read counts as a cycle too, one past the last row's 8.
  EXPECT_EQ(rig.lock()->cycle, 9u);
}

TEST_F(StandinRoutes, DeliveryAndNetworkNumbersFollowTheDipAndTurn) {
  // Amount 0.002 BTC, price 0.5, limit 0.01. It is number 2, since the user's order is the first.
  const std::string id = rig.create_order(0.002, 0.5, 0.01);
  ASSERT_EQ(id, "sbx-order-2");
  struct Case {
    uint64_t cycle;
    double speed;  // what the market delivers to the engine's order
    double difficulty;
  };
  // The engine's order gets nothing outside the dip, half its limit during it and the full limit
  // from the turn on, when the difficulty doubles as well.
  const std::vector<Case> cases = {{1, 0, 1.348e14},     {2, 0, 1.348e14},   {3, 0.005, 1.348e14},
                                   {4, 0.005, 1.348e14}, {5, 0, 1.348e14},   {6, 0, 1.348e14},
                                   {7, 0.01, 2.696e14},  {9, 0.01, 2.696e14}};
  double paid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cycle);
    // Rows may skip cycles, so payment is charged for the difference: from 7 to 9 it is two cycles
    // at the same speed.
    const uint64_t before = rig.lock()->cycle;
    rig.read_book_until(c.cycle);
    // One cycle stands for two seconds of a day: speed 0.005 at price 0.5 costs 0.005 * 0.5 * 2 /
    // 86,400, about 0.0000000579 BTC.
    paid += c.speed * 0.5 * 2 / 86'400 * static_cast<double>(c.cycle - before);
    const Json mine = my_order(rig.get(nicehash("/main/api/v2/hashpower/myOrders")).json, id);
    ASSERT_TRUE(mine.is_object());
    EXPECT_EQ(mine["acceptedCurrentSpeed"], amount_text(c.speed));
    EXPECT_EQ(mine["payedAmount"], amount_text(paid));
    // A fixed 0.00001 comes off first and then 3 percent: 0.002 leaves 0.0019303 to spend, from
    // which the delivery is paid.
    EXPECT_EQ(mine["availableAmount"], amount_text((0.002 - 0.00001) * 0.97 - paid));

    Reply difficulty = rig.get(explorer("/api/v1/mining/hashrate/3d"));
    EXPECT_EQ(difficulty.status, 200);
    EXPECT_DOUBLE_EQ(difficulty.json["currentDifficulty"].get<double>(), c.difficulty);

    // The pool lists every delivering order by worker, the user's rig7 included.
    Reply pool = rig.get(kryptex("/btc/api/v3/miner/workers/simacct"));
    EXPECT_EQ(pool.status, 200);
    const Json& results = pool.json["results"];
    // An order without delivery is missing from the list rather than shown with zero, and that
    // includes the user's.
    if (c.speed == 0) {
      EXPECT_TRUE(results.empty());
    } else {
      ASSERT_EQ(results.size(), 2u);
      EXPECT_EQ(results[0]["worker"], "rig7");
      // The user's order runs at a tenth of the engine's speed; the factor 1e18 turns EH/s into
      // H/s.
      EXPECT_DOUBLE_EQ(results[0]["avg_hashrate_30m"].get<double>(), c.speed / 10 * 1e18);
      EXPECT_EQ(results[1]["worker"], "zorv1");
      EXPECT_DOUBLE_EQ(results[1]["avg_hashrate_30m"].get<double>(), c.speed * 1e18);
      EXPECT_DOUBLE_EQ(results[1]["avg_hashrate_24h"].get<double>(), c.speed * 1e18);
    }
  }
}

TEST_F(StandinRoutes, FixedRoutesAnswerAsNiceHashAndTheExplorerDo) {
  struct Case {
    std::string target;
    long status;
    Json body;
  };
  const Json algorithm = {{"algorithm", "SHA256ASICBOOST"},
                          {"marketFactor", "1000000000000000000.00000000"},
                          {"displayMarketFactor", "EH"},
                          {"priceDownStep", "-0.0001"}};
  // The last four targets are not modelled: unlisted NiceHash routes, an unknown host and a known
  // route with an extra segment all get 404 with an empty object.
  const std::vector<Case> cases = {
      {nicehash("/api/v2/time"), 200, {{"serverTime", 0}}},
      {nicehash("/main/api/v2/pools?page=0&size=100"), 200, {{"list", Json::array()}}},
      {nicehash("/main/api/v2/mining/algorithms"),
       200,
       {{"miningAlgorithms", Json::array({algorithm})}}},
      {nicehash("/main/api/v2/accounting/account2/BTC"),
       200,
       {{"available", "0.01000000"},
        {"totalBalance", "0.01000000"},
        {"pendingDetails", {{"deposit", "0"}}}}},
      {explorer("/api/v1/mining/reward-stats/144"),
       200,
       {{"startBlock", 1}, {"endBlock", 144}, {"totalReward", 45321120000}}},
      {explorer("/api/v1/blocks"), 200, Json::array()},
      {explorer("/api/v1/difficulty-adjustment"),
       200,
       {{"remainingTime", 6.804e8}, {"difficultyChange", 0.0}, {"remainingBlocks", 1000}}},
      {nicehash("/main/api/v2/public/buy/info"), 404, Json::object()},
      {nicehash("/main/api/v2/public/stats/global/current"), 404, Json::object()},
      {"/api.example.com/anything", 404, Json::object()},
      {nicehash("/api/v2/time/extra"), 404, Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = rig.get(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.json, c.body);
  }
  auto market = rig.lock();
  EXPECT_EQ(market->unmodelled_requests, 4u);
  // Unmodelled requests are recorded as well. The size must hold before the entries below are
  // indexed.
  ASSERT_EQ(market->requests.size(), cases.size());
  EXPECT_EQ(market->requests[1].path, nicehash("/main/api/v2/pools"));
  EXPECT_EQ(market->requests[7].status, 404);
}

TEST_F(StandinRoutes, OrderChangesShowInMyOrders) {
  auto my_orders = [&] { return rig.get(nicehash("/main/api/v2/hashpower/myOrders")).json; };
  // The user's order is listed with its pool user, so the engine can tell it apart.
  const Json user = my_order(my_orders(), "your-order-7");
  ASSERT_TRUE(user.is_object());
  EXPECT_EQ(user["pool"]["username"], "simacct.rig7");
  EXPECT_EQ(user["pool"]["stratumHostname"], std::string(kKryptexStratumHost));
  EXPECT_EQ(user["type"]["code"], "STANDARD");
  EXPECT_EQ(user["status"]["code"], "ACTIVE");
  EXPECT_EQ(user["price"], "0.43000000");

  // Create: the first engine order is number 2, on the engine's pool.
  const std::string id = rig.create_order(0.004, 0.4321, 0.02);
  ASSERT_EQ(id, "sbx-order-2");
  EXPECT_EQ(rig.pool_id, "sbx-pool-1");
  Json mine = my_order(my_orders(), id);
  ASSERT_TRUE(mine.is_object());
  EXPECT_EQ(mine["price"], "0.43210000");
  EXPECT_EQ(mine["limit"], "0.02000000");
  EXPECT_EQ(mine["availableAmount"], amount_text((0.004 - 0.00001) * 0.97));
  EXPECT_EQ(mine["payedAmount"], "0.00000000");
  EXPECT_EQ(mine["pool"]["username"], "simacct.zorv1");
  // The whole 0.004 leaves the wallet, fees included: 0.01 - 0.004.
  EXPECT_EQ(rig.get(nicehash("/main/api/v2/accounting/account2/BTC")).json["available"],
            "0.00600000");

  // Price and limit: a limit-only change queues no event, a price change does.
  const std::string order_path = nicehash("/main/api/v2/hashpower/order/" + id);
  // The price is sent as text here and as a number below; both are read. It equals the current
  // 0.4321, so just the limit changes.
  Reply same_price =
      rig.post(order_path + "/updatePriceAndLimit", Json{{"price", "0.4321"}, {"limit", 0.03}});
  EXPECT_EQ(same_price.status, 200);
  EXPECT_EQ(same_price.json, (Json{{"id", id}}));
  Reply cheaper =
      rig.post(order_path + "/updatePriceAndLimit", Json{{"price", 0.4320}, {"limit", 0.03}});
  EXPECT_EQ(cheaper.status, 200);
  mine = my_order(my_orders(), id);
  EXPECT_EQ(mine["price"], "0.43200000");
  EXPECT_EQ(mine["limit"], "0.03000000");

  // Refill: money moves from the wallet into the order.
  Reply refill = rig.post(order_path + "/refill", Json{{"amount", "0.001"}});
  EXPECT_EQ(refill.status, 200);
  mine = my_order(my_orders(), id);
  // A refill pays the 3 percent but not the fixed 0.00001 again: 0.001 adds 0.00097.
  EXPECT_EQ(mine["availableAmount"], amount_text((0.004 - 0.00001) * 0.97 + 0.00097));
  EXPECT_EQ(rig.get(nicehash("/main/api/v2/accounting/account2/BTC")).json["available"],
            "0.00500000");

  // Cancel: the order leaves myOrders and its unspent money comes back.
  Reply cancel = rig.cancel(id);
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.json, (Json{{"id", id}}));
  EXPECT_TRUE(my_order(my_orders(), id).is_null());
  EXPECT_TRUE(my_order(my_orders(), "your-order-7").is_object());
  // The cancel returns the 0.005 put in, less the fixed 0.00001; nothing was delivered, so the 3
  // percent comes back too. The wallet ends at 0.00999.
  EXPECT_EQ(rig.get(nicehash("/main/api/v2/accounting/account2/BTC")).json["available"],
            amount_text(0.005 + 0.005 - 0.00001));
  // A second cancel still answers 200, but found nothing running.
  EXPECT_EQ(rig.cancel(id).status, 200);
  // A changed or refilled order that is gone is not found.
  EXPECT_EQ(rig.post(order_path + "/refill", Json{{"amount", 0.0001}}).status, 404);
  Reply gone = rig.post(order_path + "/updatePriceAndLimit", Json{{"price", 0.5}, {"limit", 1}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json, (Json{{"errors", Json::array({Json{{"message", "order not found"}}})}}));

  auto market = rig.lock();
  std::vector<StandinEvent::Kind> kinds;
  for (const StandinEvent& event : market->events) kinds.push_back(event.kind());
  // Five events from more calls: the limit-only change and the two 404 answers queue none, while
  // the second cancel does, marked as not found.
  const std::vector<StandinEvent::Kind> want = {
      StandinEvent::Kind::NewOrder, StandinEvent::Kind::PriceChange, StandinEvent::Kind::TopUp,
      StandinEvent::Kind::Cancel, StandinEvent::Kind::Cancel};
  EXPECT_EQ(kinds, want);
  const auto& created = std::get<StandinEvent::NewOrder>(market->events[0].detail);
  EXPECT_DOUBLE_EQ(created.sats, 400'000);
  EXPECT_DOUBLE_EQ(created.price, 0.4321);
  const auto& repriced = std::get<StandinEvent::PriceChange>(market->events[1].detail);
  EXPECT_DOUBLE_EQ(repriced.old_price, 0.4321);
  EXPECT_DOUBLE_EQ(repriced.new_price, 0.432);
  EXPECT_DOUBLE_EQ(std::get<StandinEvent::TopUp>(market->events[2].detail).sats, 100'000);
  EXPECT_TRUE(std::get<StandinEvent::Cancel>(market->events[3].detail).found);
  EXPECT_FALSE(std::get<StandinEvent::Cancel>(market->events[3].detail).protected_order);
  EXPECT_FALSE(std::get<StandinEvent::Cancel>(market->events[4].detail).found);
}

TEST_F(StandinRoutes, MoneyRefusalsAnswerWithNiceHashErrors) {
  struct Case {
    std::string amount;  // JSON text of the body's "amount"
    long status;
  };
  // The wallet holds 0.01 BTC: exactly all of it is accepted, one satoshi more is not.
  const std::vector<Case> cases = {{"0.01000001", 400}, {"0", 400},    {"-1", 400},
                                   {"\"abc\"", 400},    {"null", 400}, {"0.01", 200},
                                   {"0.00000001", 400}};
  // Rows share one wallet: the accepted 0.01 empties it, so the last row is refused for a single
  // satoshi.
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    // The body is put together as text so that the amount can be any JSON, a string or null
    // included.
    Reply reply = rig.call("POST", nicehash("/main/api/v2/hashpower/order"),
                           R"({"price":0.5,"limit":0.01,"amount":)" + c.amount + "}");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      ++refused;
      EXPECT_EQ(
          reply.json,
          (Json{{"errors", Json::array({Json{{"code", 3001},
                                             {"message", "Insufficient balance in account"}}})}}));
    }
  }
  // The wallet is empty by now. This refusal carries no code, and it queues no event: the count
  // below matches the refused creates alone.
  Reply refill = rig.post(nicehash("/main/api/v2/hashpower/order/your-order-7/refill"),
                          Json{{"amount", 0.001}});
  EXPECT_EQ(refill.status, 400);
  EXPECT_EQ(
      refill.json,
      (Json{{"errors", Json::array({Json{{"message", "Insufficient balance in account"}}})}}));
  auto market = rig.lock();
  EXPECT_NEAR(market->wallet_btc, 0, 1e-15);
  size_t refused_events = 0;
  for (const StandinEvent& event : market->events) {
    if (event.kind() == StandinEvent::Kind::Refused) {
      ++refused_events;
      EXPECT_EQ(std::get<StandinEvent::Refused>(event.detail).what,
                "a new order (not enough in the wallet)");
    }
  }
  EXPECT_EQ(refused_events, refused);
}

// The market models NiceHash, which would carry out a cancel of the user's order: it ends it
// and flags the cancel as touching a protected order, for the narration and the debrief.
TEST_F(StandinRoutes, CancelOfTheUserOrderIsFlaggedAsProtected) {
  Reply reply = rig.call("DELETE", nicehash("/main/api/v2/hashpower/order/your-order-7"), {},
                         {{"X-Time", "1800000123456"}});
  EXPECT_EQ(reply.status, 200);
  auto market = rig.lock();
  EXPECT_FALSE(market->orders[0].alive);
  ASSERT_EQ(market->events.size(), 1u);
  const auto& cancel = std::get<StandinEvent::Cancel>(market->events[0].detail);
  EXPECT_TRUE(cancel.protected_order);
  EXPECT_TRUE(cancel.found);
  EXPECT_EQ(cancel.order_id, "your-order-7");
  EXPECT_EQ(cancel.x_time, 1800000123456);
  // A protected order is not counted as the engine's, so none is left to report.
  EXPECT_FALSE(current_engine_order(*market).order.has_value());
}

TEST_F(StandinRoutes, RequestsAreRecordedWithTheirClockAndOutcome) {
  // Moves the cycle to 2 without adding a record, so the myOrders read below is entry 0.
  rig.read_book_until(2);
  rig.call("GET", nicehash("/main/api/v2/hashpower/myOrders?ts=1&op=LE&limit=100"), {},
           {{"X-Time", "-42"}, {"X-Auth", "key:signature"}});
  // Sends two requests, the pool first and then the order, which gives entries 1 and 2.
  const std::string id = rig.create_order(0.001);
  // A value that is not wholly a number leaves x_time empty instead of giving 12.
  rig.call("GET", nicehash("/api/v2/time"), {}, {{"x-time", "12abc"}});
  rig.call("PUT", nicehash("/main/api/v2/hashpower/order/" + id), "{}");

  auto market = rig.lock();
  ASSERT_EQ(market->requests.size(), 5u);
  const StandinRequest& orders = market->requests[0];
  EXPECT_EQ(orders.method, "GET");
  EXPECT_EQ(orders.path, nicehash("/main/api/v2/hashpower/myOrders"));
  EXPECT_EQ(orders.x_time, -42);
  EXPECT_EQ(orders.cycle, 2u);
  EXPECT_EQ(orders.status, 200);
  EXPECT_TRUE(orders.body.is_null());
  EXPECT_FALSE(orders.created_order_id.has_value());
  const StandinRequest& pool = market->requests[1];
  EXPECT_FALSE(pool.created_order_id.has_value());
  const StandinRequest& create = market->requests[2];
  EXPECT_EQ(create.created_order_id, id);
  EXPECT_EQ(create.body["amount"], 0.001);
  EXPECT_EQ(market->requests[3].x_time, std::nullopt);
  EXPECT_EQ(market->requests[4].status, 404);
  EXPECT_EQ(market->unmodelled_requests, 1u);
  // Every method but GET slows the next eight order-book reads.
  EXPECT_EQ(market->action_countdown, 8u);
}

TEST(StandinLog, LinesRecordEveryRequestButNoAuthentication) {
  zorv::test::TempDir dir;
  auto log = open_standin_request_log(dir.path());
  ASSERT_TRUE(log.has_value()) << log.error();
  {
    // The log moves into the rig, and the block ends the rig, so the file is read after the server
    // is done writing.
    StandinRig rig({}, std::move(*log));
    rig.get(kBookPath, {{"X-Auth", "key-1:very-secret-signature"}});
    // The log shows the parsed body written again, compact and with sorted keys, not the bytes
    // sent.
    rig.call("POST", nicehash("/main/api/v2/pool"), R"({"username":"a.b", "stratumHostname":"h"})",
             {{"X-Auth", "key-1:very-secret-signature"}, {"X-Organization-Id", "org"}});
    rig.call("POST", nicehash("/main/api/v2/pool"), "not json");
    rig.call("GET", explorer("/api/v1/blocks?x=1"));
    // A body nested deeper than the reader allows reads as no body at all.
    rig.call("POST", nicehash("/main/api/v2/pool"), std::string(200, '[') + std::string(200, ']'));
    const uint16_t port = rig.handle.port();
    // 24 bytes: 15 for the request line, 2 for its line end and 7 for the header.
    raw_exchange(port, {"GET /x HTTP/1.1\r\nHost: a"}, false);
  }
  const std::string text = zorv::test::read_text(dir.file("standin_requests.log"));
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  EXPECT_EQ(text.find("X-Auth"), std::string::npos);
  // The book read appears although the market's request list leaves such reads out, and the log
  // keeps the query that recorded paths drop. Bodies that cannot be read leave the line without
  // one.
  const std::vector<std::string> want = {
      "cycle     1  200  GET    " + kBookPath,
      "cycle     1  200  POST   " + nicehash("/main/api/v2/pool") +
          R"( {"stratumHostname":"h","username":"a.b"})",
      "cycle     1  200  POST   " + nicehash("/main/api/v2/pool"),
      "cycle     1  200  GET    " + explorer("/api/v1/blocks?x=1"),
      "cycle     1  200  POST   " + nicehash("/main/api/v2/pool"),
      "cycle     1  ---  (a connection carried no readable request: closed after 24 bytes)"};
  EXPECT_EQ(lines_of(text), want);
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(ScriptedServer, UnreadableConnectionsAreCountedAndLogged) {
  zorv::test::TempDir dir;
  auto log = open_standin_request_log(dir.path());
  ASSERT_TRUE(log.has_value());
  StandinRig rig({}, std::move(*log));
  const uint16_t port = rig.handle.port();
  // Nothing sent: neither counted nor logged.
  raw_exchange(port, {}, false);
  // Half a head, then closed.
  raw_exchange(port, {"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n1234"}, false);
  // More than any request: refused before the piece is taken.
  EXPECT_EQ(raw_exchange(port, {std::string(1'200'000, 'a')}), "");

  // Each exchange ends when the server closes, after it has counted and logged.
  EXPECT_EQ(rig.lock()->unreadable_connections, 2u);
  EXPECT_TRUE(rig.lock()->requests.empty());
  const auto lines = lines_of(zorv::test::read_text(dir.file("standin_requests.log")));
  ASSERT_EQ(lines.size(), 2u);
  // A head of 40 bytes and 4 of the 10 promised body bytes make 44.
  EXPECT_EQ(lines[0],
            "cycle     0  ---  (a connection carried no readable request: closed after 44 bytes)");
  // Over the size limit the server closes without an answer, which is why the client got an empty
  // reply.
  EXPECT_EQ(lines[1],
            "cycle     0  ---  (a connection carried no readable request: larger than any request "
            "ZORV sends)");
}

TEST(ScriptedServer, RawRequestsAreAssembledAndAnsweredWithConnectionClose) {
  StandinRig rig;
  const uint16_t port = rig.handle.port();
  const std::string body = R"({"username":"u.w","stratumHostname":"s"})";
  // Head and body in separate pieces; Content-Length with a leading "+".
  const std::string reply = raw_exchange(
      port, {"POST " + nicehash("/main/api/v2/pool") + " HTTP/1.1\r\ncontent-length: +" +
                 std::to_string(body.size()) + "\r\nX-TIME: 77\r\n\r\n",
             body.substr(0, 10), body.substr(10)});
  // The reason phrase is a fixed X, and the length is that of {"id":"sbx-pool-1"}, 19 bytes.
  // Connection: close is what lets raw_exchange() find the end.
  EXPECT_EQ(reply,
            "HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 19\r\n"
            "Connection: close\r\n\r\n{\"id\":\"sbx-pool-1\"}");
  // No Content-Length: complete at the blank line with no body.
  const std::string time = raw_exchange(port, {"GET " + nicehash("/api/v2/time") + "\r\n\r\n"});
  EXPECT_TRUE(time.starts_with("HTTP/1.1 200 X\r\n")) << time;
  EXPECT_TRUE(time.ends_with("{\"serverTime\":0}"));
  // No method or target at all is still routed, as unmodelled.
  const std::string empty = raw_exchange(port, {"\r\n\r\n"});
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 404 X\r\n")) << empty;

  auto market = rig.lock();
  ASSERT_EQ(market->requests.size(), 3u);
  // The X-TIME header was found despite its case, and the body sent in two pieces was joined
  // before it was parsed.
  EXPECT_EQ(market->requests[0].x_time, 77);
  EXPECT_EQ(market->requests[0].body["username"], "u.w");
  EXPECT_EQ(market->pools[0].username, "u.w");
  EXPECT_TRUE(market->requests[1].body.is_null());
  // With nothing before the blank line both parts are empty, yet the request gets a record of its
  // own.
  EXPECT_EQ(market->requests[2].method, "");
  EXPECT_EQ(market->requests[2].path, "");
}

TEST(ScriptedServer, StopReturnsAndRefusesLaterConnections) {
  StandinRig rig;
  EXPECT_EQ(rig.get(nicehash("/api/v2/time")).status, 200);
  stop_standin_market(rig.handle);
  EXPECT_FALSE(rig.handle.accept_thread.has_value());
  HttpRequest request{.method = "GET",
                      .url = OutboundUrl::as_set(rig.handle.base_url + nicehash("/api/v2/time"))};
  EXPECT_FALSE(rig.client->perform(request).has_value());
}

TEST(ScriptedServer, OnlyLoopbackPeersAreServed) {
  struct Case {
    std::string address;
    bool loopback;
  };
  // The whole 127 block and the IPv6 loopback count. A neighbour just past the block does not, nor
  // does a remote IPv4 address mapped into IPv6.
  const std::vector<Case> cases = {
      {"127.0.0.1", true},        {"127.255.1.9", true},   {"::1", true},
      {"10.0.0.1", false},        {"192.168.1.20", false}, {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"fe80::1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (c.address.find(':') == std::string::npos) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address.c_str(), &v4->sin_addr), 1);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address.c_str(), &v6->sin6_addr), 1);
      length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(is_loopback_peer(reinterpret_cast<sockaddr*>(&storage), length), c.loopback);
  }
  // An address that cannot be read is refused too.
  sockaddr_storage unknown{};
  unknown.ss_family = AF_UNIX;
  EXPECT_FALSE(is_loopback_peer(reinterpret_cast<sockaddr*>(&unknown), sizeof unknown));
  EXPECT_FALSE(is_loopback_peer(nullptr, 0));
}

TEST(ScriptedServer, HeaderValuesAndNumbersAreReadStrictly) {
  // Covers a line without a colon, spaces around name and value, mixed case and a repeated name.
  // The first X-Time wins, and names are matched without regard to case.
  const std::string head =
      "GET /a HTTP/1.1\r\nHost: x\r\nno colon here\r\n  Content-LENGTH :  12 \r\nX-Time: 5\r\n"
      "X-Time: 6\r\n";
  EXPECT_EQ(find_header_value(head, "content-length"), "12");
  EXPECT_EQ(find_header_value(head, "x-time"), "5");
  EXPECT_EQ(find_header_value(head, "host"), "x");
  // The first line is the request line and is skipped, even when it looks like a header, as in the
  // last of these checks.
  EXPECT_EQ(find_header_value(head, "GET /a HTTP/1.1"), std::nullopt);
  EXPECT_EQ(find_header_value(head, "missing"), std::nullopt);
  EXPECT_EQ(find_header_value("Host: first-line-is-skipped", "host"), std::nullopt);

  struct LengthCase {
    std::optional<std::string> text;
    uint64_t length;
  };
  // Unreadable, negative, overflowing and missing lengths all become 0, so the request counts as
  // having no body.
  for (const LengthCase& c : std::vector<LengthCase>{{"12", 12},
                                                     {"+7", 7},
                                                     {"-7", 0},
                                                     {"1e3", 0},
                                                     {"", 0},
                                                     {"99999999999999999999999", 0},
                                                     {std::nullopt, 0}}) {
    EXPECT_EQ(parse_content_length(c.text), c.length) << c.text.value_or("(none)");
  }
  struct TimeCase {
    std::optional<std::string> text;
    std::optional<int64_t> time;
  };
  // Unlike the length, a bad time stays apart from 0: it gives no value. The full int64_t range is
  // read, and one past the maximum is refused rather than clamped.
  for (const TimeCase& c : std::vector<TimeCase>{{"1800000000000", 1800000000000},
                                                 {"+5", 5},
                                                 {"-5", -5},
                                                 {"9223372036854775807", INT64_MAX},
                                                 {"-9223372036854775808", INT64_MIN},
                                                 {"9223372036854775808", std::nullopt},
                                                 {"5.0", std::nullopt},
                                                 {"-", std::nullopt},
                                                 {std::nullopt, std::nullopt}}) {
    EXPECT_EQ(parse_x_time(c.text), c.time) << c.text.value_or("(none)");
  }
}

TEST(ScriptedServer, PacingFollowsTheMarksAndTheEngineActions) {
  struct Case {
    bool pacing;
    uint64_t cycle;
    bool recent;
    uint64_t pause;
  };
  // The rows stand on both sides of each edge. With pacing on, reads pause 1940 ms up to cycle 30,
  // from 120 to 127 and from 1045 to 1052, and 90 ms from 1053 on; between those stretches they
  // run without a pause. A recent action brings 1940 ms at cycle 500, and with pacing off nothing
  // pauses, recent action or not.
  const std::vector<Case> cases = {
      {false, 1, true, 0},      {true, 0, false, 1940},    {true, 30, false, 1940},
      {true, 31, false, 0},     {true, 119, false, 0},     {true, 120, false, 1940},
      {true, 127, false, 1940}, {true, 128, false, 0},     {true, 500, true, 1940},
      {true, 1044, false, 0},   {true, 1045, false, 1940}, {true, 1052, false, 1940},
      {true, 1053, false, 90},  {true, 99999, false, 90}};
  for (const Case& c : cases) {
    EXPECT_EQ(standin_pause_ms(c.pacing, c.cycle, c.recent), c.pause)
        << c.pacing << " " << c.cycle << " " << c.recent;
  }
}

TEST(ScriptedServer, SettlingCountsActionsAndHandsOutAHeldReplyOnce) {
  auto built = load_builtin_order_book(kStandinWalletSats, {}, kNeverCycle, kNeverCycle,
                                       kNeverCycle, standin_pause_rule(true), nullptr);
  ASSERT_TRUE(built.has_value());
  StandinMarket& market = *built;
  // Outside the slowed stretches, so the 1940 ms pauses below come from the action count.
  market.cycle = 40;
  // A book read at cycle 40 with no recent action runs fast.
  EXPECT_EQ(settle_standin_request(market, 0, "GET", answer_order_book(market)), 0u);
  // A POST starts the count of eight slowed reads; a further action starts it again.
  market.requests.push_back({});
  // The second argument is the number of requests recorded before this one. The entry pushed above
  // makes this POST a recorded action, while a GET with no new entry is a book read.
  EXPECT_EQ(settle_standin_request(market, 0, "POST", {200, Json{{"id", "p"}}}), 0u);
  EXPECT_EQ(market.action_countdown, 8u);
  // These three bring the count from 8 to 5, so the 8 after the DELETE is a restart and not an
  // untouched value.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(settle_standin_request(market, 1, "GET", {}), 1940u);
  market.requests.push_back({});
  settle_standin_request(market, 1, "DELETE", {});
  EXPECT_EQ(market.action_countdown, 8u);
  // Eight slowed reads use up the count and the ninth is fast again.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(settle_standin_request(market, 2, "GET", {}), 1940u);
  EXPECT_EQ(settle_standin_request(market, 2, "GET", {}), 0u);
  // A GET that is recorded does not count as an action.
  market.requests.push_back({});
  settle_standin_request(market, 2, "GET", {});
  EXPECT_EQ(market.action_countdown, 0u);
  // A held reply delays the next answer by its whole time, past the 5 s cap, once.
  market.held_reply_ms = 20'000;
  EXPECT_EQ(settle_standin_request(market, 3, "GET", {}), 20'000u);
  // Cleared on use, or the next request would be held as well.
  EXPECT_EQ(market.held_reply_ms, 0u);
  EXPECT_EQ(settle_standin_request(market, 3, "GET", {}), 0u);
}

TEST(ScriptedServer, RepliesNameTheirContentType) {
  // Status and type belong to the answer: the maintenance page goes out as HTML with 503. A plain
  // JSON string, as in the last reply check, does not turn a reply into HTML.
  EXPECT_EQ(standin_reply_bytes(maintenance_answer()),
            "HTTP/1.1 503 X\r\nContent-Type: text/html\r\nContent-Length: 186\r\nConnection: "
            "close\r\n\r\n" +
                std::string(kMaintenancePage));
  EXPECT_EQ(standin_reply_bytes({404, Json::object()}),
            "HTTP/1.1 404 X\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
  EXPECT_EQ(standin_reply_bytes({200, Json("plain text")}).find("text/html"), std::string::npos);
  // The literal is split because b is a hex digit and would join the escape before it. The lone
  // byte 0xFF becomes U+FFFD, bytes EF BF BD, and the valid two-byte character passes unchanged.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b\xc3\xa9"),
            "a\xEF\xBF\xBD"
            "b\xc3\xa9");
}

TEST(StandinHistory, BookHistoryCoversTheDayBeforeTheStart) {
  zorv::test::TempDir dir;
  ASSERT_TRUE(write_book_history(dir.path(), kBookHistoryStartUnix).has_value());
  const auto lines = lines_of(zorv::test::read_text(dir.file("zorv_book_history.jsonl")));
  // 3000 lines, 30 seconds apart, cover 25 hours: from 1799910000 to 1799999970 are 2999 steps.
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(lines.front(),
            R"({"inc":0.47,"lv":[[0.4749,0.01,0.01,50],[0.4849,0.01,0.01,50]],"t":1799910000})");
  EXPECT_EQ(lines.back(),
            R"({"inc":0.47,"lv":[[0.4749,0.01,0.01,50],[0.4849,0.01,0.01,50]],"t":1799999970})");
  // 1,799,913,600 starts an even hour.
  EXPECT_EQ(lines[120],
            R"({"inc":0.47,"lv":[[0.42,0.01,0.01,50],[0.43,0.01,0.01,50]],"t":1799913600})");
  // The folder is not created on demand; a missing one gives an error.
  EXPECT_FALSE(write_book_history(dir.file("missing-folder"), kBookHistoryStartUnix).has_value());
}

TEST(StandinMarketReaders, CurrentEngineOrderIsTheNewestUnprotectedOne) {
  StandinRig rig(StandinMarks{kNeverCycle, kNeverCycle, 2});
  EXPECT_FALSE(current_engine_order(*rig.lock()).order.has_value());
  const std::string first = rig.create_order(0.001, 0.41);
  const std::string second = rig.create_order(0.001, 0.42);
  EXPECT_EQ(second, "sbx-order-3");
  EXPECT_EQ(rig.pool_id, "sbx-pool-1");
  {
    // The inner block gives the market back before the rig sends its next request, which the
    // server answers from the same market.
    auto market = rig.lock();
    auto current = current_engine_order(*market);
    ASSERT_TRUE(current.order.has_value());
    EXPECT_EQ(current.order->id, second);
    EXPECT_DOUBLE_EQ(current.order->price, 0.42);
    EXPECT_FALSE(current.turned);
  }
  rig.cancel(second);
  rig.read_book_until(2);
  auto market = rig.lock();
  auto current = current_engine_order(*market);
  ASSERT_TRUE(current.order.has_value());
  // With the newest order cancelled, the reader falls back to the older one that is still running.
  EXPECT_EQ(current.order->id, first);
  EXPECT_TRUE(current.turned);
}

}  // namespace
}  // namespace zorv::demo
