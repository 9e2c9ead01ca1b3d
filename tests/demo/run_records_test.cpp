/*
 * Pins down how the records of a run are classified, filtered and parsed. Several tests are tables
 * of input and expected result, looped over with a trace that names the failing row; others build
 * a small run with RunFixture and check which entries a filter keeps. The filters return pointers
 * into the fixture's request vector, so a fixture must be complete before it is filtered. Many
 * rows are boundary cases, where a changed rule shows first.
 */
#include "run_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "demo/run_fixture.hpp"

namespace zorv::demo {
namespace {

using test::nh;
using test::order_path;
using test::RunFixture;

StandinRequest make(std::string method, std::string path, Json body = Json()) {
  StandinRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

TEST(RunRecords, HostSegmentIsTheNiceHashApiHost) {
  // The target host is the first segment of the path, because the scripted market answers for
  // several hosts on one local address.
  EXPECT_EQ(nicehash_host_segment(), "/api2.nicehash.com");
  EXPECT_EQ(nicehash_order_path(), "/api2.nicehash.com/main/api/v2/hashpower/order");
  EXPECT_EQ(nicehash_pool_path(), "/api2.nicehash.com/main/api/v2/pool");
}

// The expected answers for one request. There is no column for money, which the test derives as
// create, price or refill.
struct KindCase {
  std::string method;
  std::string path;
  bool create, price, refill, cancel, unneeded;
};

TEST(RunRecords, RequestKinds) {
  const std::string order = nicehash_order_path();
  // Matching is by exact method, host and path shape. A create needs the bare order path: with a
  // trailing slash the POST becomes unneeded. A DELETE with that slash is a cancel even though the
  // id is empty, yet without it the request is unneeded. Case counts, so "post" and "/Refill" do
  // not match. A POST to the pool path, a GET and requests to other hosts belong to no kind.
  const std::vector<KindCase> cases = {
      {"POST", order, true, false, false, false, false},
      {"POST", order + "/", false, false, false, false, true},
      {"POST", order + "/abc/updatePriceAndLimit", false, true, false, false, false},
      {"POST", order + "/x/refill", false, false, true, false, false},
      {"POST", order + "/x/y/refill", false, false, true, false, false},
      {"POST", order + "x/refill", false, false, false, false, true},
      {"POST", order + "/x/Refill", false, false, false, false, true},
      {"post", order, false, false, false, false, true},
      {"DELETE", order, false, false, false, false, true},
      {"DELETE", order + "/", false, false, false, true, false},
      {"DELETE", order + "/abc", false, false, false, true, false},
      {"PUT", order + "/abc", false, false, false, false, true},
      {"PATCH", nh("/main/api/v2/accounting/withdrawal"), false, false, false, false, true},
      {"POST", nh("/main/api/v2/accounting/withdrawal"), false, false, false, false, true},
      {"POST", nicehash_pool_path(), false, false, false, false, false},
      {"GET", order + "/abc", false, false, false, false, false},
      {"HEAD", nh("/main/api/v2/pools"), false, false, false, false, true},
      {"POST", "/mempool.space/api/v1/blocks", false, false, false, false, false},
      {"DELETE", "/pool.kryptex.com/main/api/v2/hashpower/order/x", false, false, false, false,
       false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    StandinRequest r = make(c.method, c.path);
    EXPECT_EQ(is_create_request(r), c.create);
    EXPECT_EQ(is_price_update_request(r), c.price);
    EXPECT_EQ(is_refill_request(r), c.refill);
    EXPECT_EQ(is_money_request(r), c.create || c.price || c.refill);
    EXPECT_EQ(is_cancel_request(r), c.cancel);
    EXPECT_EQ(is_unneeded_request(r), c.unneeded);
  }
}

TEST(RunRecords, OrderIdInPath) {
  const std::string order = nicehash_order_path();
  // The id is the segment after the first order prefix, up to the next slash. A later
  // "/hashpower/order/" inside the path does not restart the search, so "/a/b/hashpower/order/c"
  // still gives "a"; a path without an id gives an empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {order + "/abc/updatePriceAndLimit", "abc"},
      {order + "/abc", "abc"},
      {order + "/", ""},
      {order, ""},
      {nh("/main/api/v2/pools"), ""},
      {order + "/a/hashpower/order/b", "a"},
      {order + "/a/b/hashpower/order/c", "a"},
  };
  for (const auto& [path, id] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(order_id_in_path(path), id);
  }
}

TEST(RunRecords, RequestTouches) {
  const std::string order = nicehash_order_path();
  // A read does not touch an order even when its path names it. For other methods the text may
  // stand in the path or in the body, but the host must be NiceHash.
  EXPECT_FALSE(request_touches(make("GET", order + "/your-order-7"), "your-order-7"));
  EXPECT_TRUE(request_touches(make("DELETE", order + "/your-order-7"), "your-order-7"));
  EXPECT_TRUE(
      request_touches(make("POST", nh("/x"), Json{{"orderId", "your-order-7"}}), "your-order-7"));
  // The body is compact JSON: no white space between key and value.
  EXPECT_TRUE(request_touches(make("POST", nh("/x"), Json{{"a", 1}}), "{\"a\":1}"));
  EXPECT_FALSE(request_touches(make("POST", "/mempool.space/your-order-7"), "your-order-7"));
  EXPECT_FALSE(request_touches(make("POST", nh("/x"), Json{{"a", "b"}}), "your-order-7"));
}

TEST(RunRecords, ListFilters) {
  // The cycle doubles as each request's identity, and x-time is the cycle times 1000 except for
  // request 3, which has none. Requests 3 and 6 were refused with 500, and request 8 cancels an
  // order outside the own list.
  RunFixture f;
  f.read(nh("/main/api/v2/hashpower/myOrders"), 1, 1000);
  f.create(2, 2000, 0.45, 0.01, "0.00100000", "sbx-1");
  f.create(3, std::nullopt, 0.45, 0.01, "0.00100000", std::nullopt, 500);
  f.price_update(4, 4000, "sbx-1", 0.4499, 0.01);
  f.refill(5, 5000, "sbx-1", "0.00010000");
  f.cancel(6, 6000, "sbx-1", 500);
  f.cancel(7, 7000, "sbx-1", 200);
  f.cancel(8, 8000, "your-order-7", 200);
  f.request("PUT", order_path("sbx-1"), Json(), 9, 9000);
  // Taken after the last append: the refs below point into this vector and would dangle if it
  // grew.
  const auto& all = f.requests;
  auto cycles = [](const RequestRefs& refs) {
    std::vector<uint64_t> out;
    for (const StandinRequest* r : refs) out.push_back(r->cycle);
    return out;
  };
  using V = std::vector<uint64_t>;
  // Status plays no part in the kind, so the refused create 3 and the refused cancel 6 are kept.
  EXPECT_EQ(cycles(money_or_cancel_requests(all)), (V{2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(cycles(cancel_requests(all)), (V{6, 7, 8}));
  EXPECT_EQ(cycles(create_requests(all)), (V{2, 3}));
  EXPECT_EQ(cycles(unneeded_requests(all)), (V{9}));
  EXPECT_EQ(cycles(requests_touching(all, "your-order-7")), (V{8}));
  const std::vector<std::string> own = {"sbx-1"};
  EXPECT_EQ(cycles(requests_not_on_orders(cancel_requests(all), own)), (V{8}));
  EXPECT_EQ(cycles(created_orders_with_id(all)), (V{2}));
  // Windows include the first cycle and exclude the last: [3, 5) keeps 3 and 4.
  EXPECT_EQ(cycles(money_in_window(all, 3, 5)), (V{3, 4}));
  EXPECT_EQ(cycles(money_or_cancel_in_window(all, 5, 8)), (V{5, 6, 7}));
  EXPECT_EQ(cycles(money_after_cycle(all, 3)), (V{4, 5}));
  // A request without an x-time is kept rather than dropped, hence 3; request 4 sits exactly on
  // the limit and counts.
  EXPECT_EQ(cycles(money_from_time(all, 4000)), (V{3, 4, 5}));
  EXPECT_EQ(cycles(accepted_on_order(cancel_requests(all), "sbx-1")), (V{7}));
  EXPECT_EQ(statuses_on_order(cancel_requests(all), "sbx-1"), (std::vector<uint16_t>{500, 200}));
  EXPECT_EQ(order_ids_of(cancel_requests(all)),
            (std::vector<std::string>{"sbx-1", "sbx-1", "your-order-7"}));
  const std::vector<double> prices = {0.45, 0.44994, 1};
  EXPECT_EQ(price_texts(prices), (std::vector<std::string>{"0.4500", "0.4499", "1.0000"}));
}

TEST(RunRecords, IdsWithoutCancelRecord) {
  RunFixture f;
  // A cancel record counts even with ok false and another reason. The event type must match
  // exactly, so "b" stays listed, and the number 7 does not match the id text "7".
  f.cancel_record(1000, "a", false, "something else");
  f.record(2000, "ORDER_CANCELLED", {{"order", "b"}});
  f.record(3000, "ORDER_CANCEL", {{"order", 7}});
  const std::vector<std::string> ids = {"a", "b", "7"};
  EXPECT_EQ(ids_without_cancel_record(ids, f.audit), (std::vector<std::string>{"b", "7"}));
  EXPECT_EQ(ids_without_cancel_record(ids, {}), ids);
}

TEST(RunRecords, ParseJsonLines) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // Mixes a CRLF ending, an empty line, padded JSON and a last line without a newline. The torn
  // line and the one nested 200 deep are skipped and reading goes on, so four values remain: the
  // object, the array, 7 and "x".
  const std::string text = "{\"a\":1}\r\n\n  [1,2]  \n{\"torn\":\n" + deep + "\n7\n\"x\"";
  std::vector<Json> values = parse_json_lines(text);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], (Json{{"a", 1}}));
  EXPECT_EQ(values[1], Json::parse("[1,2]"));
  EXPECT_EQ(values[2], Json(7));
  EXPECT_EQ(values[3], Json("x"));
  EXPECT_TRUE(parse_json_lines("").empty());
}

struct TimeCase {
  std::string text;
  std::optional<int64_t> ms;
};

TEST(RunRecords, ParseIsoTimestamp) {
  const int64_t t = 1'797'847'200'000;       // 2026-12-21T10:00:00Z
  const int64_t march3 = 1'772'496'000'000;  // 2026-03-03T00:00:00Z
  // Offsets are subtracted: 12:00 at +02:00 and 07:30 at -02:30 are both 10:00 UTC. A zone is
  // required, but its minutes may be missing or unreadable. Fractions round to the nearest
  // millisecond, so .0005 adds 1. Day 31 passes even in February and rolls over to March 3, while
  // 32 is refused; second 60 passes and 61 does not.
  const std::vector<TimeCase> cases = {
      {"2026-12-21T10:00:00Z", t},
      {"2026-12-21T10:00:00.000+00:00", t},
      {"2026-12-21T12:00:00+02:00", t},
      {"2026-12-21T07:30:00-02:30", t},
      {"2026-12-21T12:00:00+02", t},
      {"2026-12-21T12:00:00+02:xx", t},
      {"  2026-12-21T10:00:00Z \n", t},
      {"2026-12-21T10:00:00.0005Z", t + 1},
      {"2026-12-21T10:00:00.25Z", t + 250},
      {"2026-12-21T10:00:00Z-extra", std::nullopt},
      {"2026-12-21-99T10:00:00Z", t},
      {"2026-02-31T00:00:00Z", march3},
      {"2026-12-21T10:00:60.5Z", t + 60'500},
      {"2026-12-21T10:00:61Z", std::nullopt},
      {"2026-12-21 10:00:00Z", std::nullopt},
      {"2026-12-21T10:00:00", std::nullopt},
      {"2026-12-21T24:00:00Z", std::nullopt},
      {"2026-12-21T10:60:00Z", std::nullopt},
      {"2026-13-21T10:00:00Z", std::nullopt},
      {"2026-12-32T10:00:00Z", std::nullopt},
      {"2026-12-00T10:00:00Z", std::nullopt},
      {"2026-12T10:00:00Z", std::nullopt},
      {"2026-12-21T10:00Z", std::nullopt},
      {"2026-12-21T10:00:00+", std::nullopt},
      {"2026-12-21Tab:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"", std::nullopt},
      {"T", std::nullopt},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_iso_timestamp(c.text), c.ms);
  }
}

TEST(RunRecords, ParseProfitableMaximum) {
  // The number must follow the marker and a space, and a sentence's full stop after it is ignored.
  // Both wordings, maximum and max, count. When the first marker has no usable positive number the
  // search goes on: after 0.0000 the later 0.3 is taken. Other numbers in the message, such as the
  // target 0.4600, are not considered.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"PROFIT GUARD ON: the target 0.4600 is above your profitable maximum 0.4500 - parking at "
       "0.4300",
       0.45},
      {"clearing 0.4400 is at or below your profitable max 0.4500. Go", 0.45},
      {"profitable maximum . and nothing else", std::nullopt},
      {"profitable maximum . but profitable max 0.3", 0.3},
      {"profitable maximum 0.0000 but profitable max 0.3", 0.3},
      {"profitable maximum -0.4", std::nullopt},
      {"profitable maximum 1.2.3", std::nullopt},
      {"profitable maximum0.45", std::nullopt},
      {"no marker", std::nullopt},
      {"profitable maximum 12", 12.0},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_profitable_maximum(text), value);
  }
}

TEST(RunRecords, ParseNamedCap) {
  // The cap is read as BTC and returned in satoshis: 0.00000100 gives 100. Unicode spaces around
  // it are trimmed, zero is a valid cap, and a minus sign or an exponent is refused. A value too
  // big for 64 bits, here about 10^23 satoshis, is clamped to the largest one instead of wrapping.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"KILL SWITCH: daily loss 0.00000123 BTC passed the 0.00000100 cap - trading stopped", 100},
      {"passed the -0.1 cap", std::nullopt},
      {"passed the 0 cap", 0},
      {"passed the ", std::nullopt},
      {"passed the \u00a0 0.00000200\u2003cap", 200},
      {"passed the abc cap", std::nullopt},
      {"passed the 1e-6 cap", std::nullopt},
      {"passed the 999999999999999 cap", std::numeric_limits<uint64_t>::max()},
      {"no marker", std::nullopt},
  };
  for (const auto& [text, sats] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_named_cap(text), sats);
  }
}

TEST(RunRecords, ReadEventRecordsKeepsStatedMaximaInOrder) {
  RunFixture f;
  f.notice(1000, "guard",
           "PROFIT GUARD ON: the target 0.4600 is above your profitable maximum "
           "0.4500 - holding");
  f.notice(2000, "trip", "KILL SWITCH: daily loss");
  f.record(3000, "ORDER_PRICE", {{"message", "profitable maximum 0.4"}});
  f.notice(4000, "hot-nicehash",
           "x · NiceHash: clearing 0.4 is at or below your profitable max "
           "0.4400. y");
  Json& bad_ts = f.notice(5000, "guard", "profitable maximum 0.43");
  bad_ts["ts"] = "yesterday";
  Json& bad_message = f.notice(6000, "guard", "");
  bad_message["message"] = 0.42;
  f.audit.push_back(Json::array());
  // Left out are the trip without a maximum, the ORDER_PRICE record despite its marker text, the
  // unreadable ts, the numeric message and the array that is no record.
  EXPECT_EQ(read_event_records(f.audit), (std::vector<StatedMaximum>{{1000, 0.45}, {4000, 0.44}}));
}

TEST(RunRecords, PriceUnits) {
  // Prices become whole ten-thousandths, so they compare exactly: 0.45 gives 4500. Half a unit
  // rounds up, 0.00005 to 1, numbers and numeric texts are both read, and 1e300 is clamped to the
  // int64_t maximum.
  EXPECT_EQ(price_units(Json(0.45)), 4500);
  EXPECT_EQ(price_units(Json("0.4499")), 4499);
  EXPECT_EQ(price_units(Json(1)), 10000);
  EXPECT_EQ(price_units(Json(0.00005)), 1);
  EXPECT_EQ(price_units(Json("abc")), std::nullopt);
  EXPECT_EQ(price_units(Json("NaN")), std::nullopt);
  EXPECT_EQ(price_units(Json()), std::nullopt);
  EXPECT_EQ(price_units(Json(true)), std::nullopt);
  EXPECT_EQ(price_units(Json(1e300)), std::numeric_limits<int64_t>::max());
}

TEST(RunRecords, ReadDecimal) {
  EXPECT_EQ(read_decimal("0.00100000"), 0.001);
  EXPECT_EQ(read_decimal(".5"), 0.5);
  EXPECT_EQ(read_decimal("5."), 5.0);
  EXPECT_EQ(read_decimal("-2"), -2.0);
  EXPECT_EQ(read_decimal("+2"), 2.0);
  EXPECT_EQ(read_decimal(""), std::nullopt);
  EXPECT_EQ(read_decimal("."), std::nullopt);
  EXPECT_EQ(read_decimal("1e5"), std::nullopt);
  EXPECT_EQ(read_decimal("NaN"), std::nullopt);
  EXPECT_EQ(read_decimal(" 1"), std::nullopt);
  EXPECT_EQ(read_decimal("1.2.3"), std::nullopt);
  // Digits beyond the range of double still form a decimal: 400 nines read as infinity and a 1
  // after 400 zeros as 0, not as a refusal.
  EXPECT_TRUE(std::isinf(*read_decimal(std::string(400, '9'))));
  EXPECT_EQ(read_decimal("0." + std::string(400, '0') + "1"), 0.0);
}

TEST(RunRecords, GroupThousands) {
  // Rounding comes before grouping and takes ties to the even number: 2.5 gives 2, 3.5 gives 4,
  // and -999999.6 first becomes -1000000 and then gets its commas.
  const std::vector<std::pair<double, std::string>> cases = {
      {1234567.4, "1,234,567"},
      {-123, "-123"},
      {-1234, "-1,234"},
      {2.5, "2"},
      {3.5, "4"},
      {1e6, "1,000,000"},
      {999, "999"},
      {0, "0"},
      {100000, "100,000"},
      {-999999.6, "-1,000,000"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(group_thousands(value), text);
  }
}

TEST(RunRecords, FormatMarketClock) {
  // The clock wraps by floor within the UTC day and drops milliseconds, so -1 ms is the last
  // second of the day before.
  EXPECT_EQ(format_market_clock(-1), "23:59:59");
  EXPECT_EQ(format_market_clock(0), "00:00:00");
  EXPECT_EQ(format_market_clock(1'797'847'200'999), "10:00:00");
  EXPECT_EQ(format_market_clock(86'399'999), "23:59:59");
  EXPECT_EQ(format_market_clock(-86'400'000), "00:00:00");
}

TEST(RunRecords, DescribeEngineEnd) {
  // An unclean end reports the exit text alone; the other flags matter after a clean end, where
  // the missing steps are joined with "; ".
  EXPECT_EQ(describe_engine_end(false, true, true, true, "exit code: 70"),
            "the engine ended with exit code: 70");
  EXPECT_EQ(describe_engine_end(true, true, true, true, ""), std::nullopt);
  EXPECT_EQ(describe_engine_end(true, false, true, true, ""),
            "the engine ended cleanly, but before the script was through: the market's turn was "
            "never reached");
  EXPECT_EQ(describe_engine_end(true, false, false, false, ""),
            "the engine ended cleanly, but before the script was through: the market's turn was "
            "never reached; ZORV's events log shows no loss-cap trip; no cancel of an order of "
            "ZORV's reached the market");
}

TEST(RunRecords, OrderNamedForWorker) {
  // The earlier bracket "(different worker name)" must not be taken: the word wanted stands
  // directly before a bracket that opens with the worker.
  const std::string alert =
      "Kill switch: ZORV's own NiceHash orders are cancelled. Still running, because they are "
      "not ZORV's (different worker name) - check them yourself on https://www.nicehash.com: "
      "your-order-7 (simacct.rig7, price 0.4400, limit 1 TH/s)";
  EXPECT_EQ(order_named_for_worker(alert, "simacct.rig7"), "your-order-7");
  EXPECT_EQ(order_named_for_worker("a,\u2003x(simacct.rig7", "simacct.rig7"), "x");
  EXPECT_EQ(order_named_for_worker("   (simacct.rig7", "simacct.rig7"), std::nullopt);
  EXPECT_EQ(order_named_for_worker("(simacct.rig7", "simacct.rig7"), std::nullopt);
  EXPECT_EQ(order_named_for_worker("x (other)", "simacct.rig7"), std::nullopt);
}

}  // namespace
}  // namespace zorv::demo
