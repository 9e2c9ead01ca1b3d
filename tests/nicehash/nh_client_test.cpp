#include "nicehash/nh_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <regex>
#include <thread>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"

namespace zorv {
namespace {

using test::run_task;

using test::ScriptedServer;

CoreSettings test_settings() {
  CoreSettings s;
  s.api_key = "key-123";
  s.api_secret = "secret-456";
  s.org_id = "org-789";
  s.watch_only = false;
  return s;
}

constexpr std::string_view kNonce = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kRequestId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr int64_t kTime = 1700000000123;

using namespace std::string_literals;

// ---- Signing ----

struct SigningCase {
  std::string org;
  std::string method;
  std::string path;
  std::string query;
  std::optional<std::string> body;
  std::string message;    // the exact bytes signed
  std::string signature;  // HMAC-SHA256 with "secret-456", worked out separately
};

TEST(NhApiSigning, MessageLayoutAndSignatureVector) {
  const std::string head =
      "key-123\0"
      "1700000000123\0"
      "11111111-2222-4333-8444-555555555555\0"s;
  const std::vector<SigningCase> cases = {
      // A DELETE ends with the path and one zero byte (the empty query piece).
      {"org-789", "DELETE", "/main/api/v2/hashpower/order/abc-1", "", std::nullopt,
       head + "\0org-789\0\0DELETE\0/main/api/v2/hashpower/order/abc-1\0"s,
       "cb2f838402657f2a24700c7c0bf217041b923e8920761809a8928fe4fde1e26a"},
      // A POST ends with the path, two zero bytes and the body.
      {"org-789", "POST", "/main/api/v2/hashpower/order/abc-1/refill", "",
       R"({"amount":"0.00150000"})",
       head + "\0org-789\0\0POST\0/main/api/v2/hashpower/order/abc-1/refill\0\0"s +
           R"({"amount":"0.00150000"})",
       "b765475513f696dc6425ac0a9712773f7550f486a706232f061c9d80cc2d0943"},
      // A GET carries its query as the last piece.
      {"org-789", "GET", "/main/api/v2/pools", "page=0&size=100", std::nullopt,
       head + "\0org-789\0\0GET\0/main/api/v2/pools\0page=0&size=100"s,
       "121166582b457aadf1d2aa30f6196c52179879dee9f513977287d507341ceae7"},
      // An empty organisation id: zero bytes on both sides of the empty piece.
      {"", "GET", "/main/api/v2/hashpower/myOrders", "", std::nullopt,
       head + "\0\0\0GET\0/main/api/v2/hashpower/myOrders\0"s,
       "c3831a3f71c7ce816eb98b57ca57a5df80e42410e726562ffa0d26fd015d7eed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::optional<std::string_view> body;
    if (c.body) body = *c.body;
    EXPECT_EQ(nh_signature_message("key-123", "1700000000123", kNonce, c.org, c.method, c.path,
                                   c.query, body),
              c.message);
    CoreSettings s = test_settings();
    s.org_id = c.org;
    auto headers =
        nh_signed_headers_at(s, kTime, kNonce, kRequestId, c.method, c.path, c.query, body);
    ASSERT_TRUE(headers.has_value()) << headers.error();
    const HttpHeaders expected = {
        {"x-time", "1700000000123"},
        {"x-nonce", std::string(kNonce)},
        {"x-request-id", std::string(kRequestId)},
        {"x-organization-id", c.org},
        {"x-auth", "key-123:" + c.signature},
        {"content-type", "application/json"},
    };
    EXPECT_EQ(*headers, expected);
  }
}

TEST(NhApiSigning, LongSecretIsHashedFirst) {
  CoreSettings s = test_settings();
  s.api_secret = std::string(100, 'k');
  auto headers = nh_signed_headers_at(s, kTime, kNonce, kRequestId, "GET", "/x", "", {});
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ((*headers)[4].second,
            "key-123:f236082dc0718ca295c66f9e52a0cbee789defbeb7115686986b660d1da44414");
}

TEST(NhApiSigning, InvalidHeaderValueNamesTheHeaderOnly) {
  struct Case {
    std::string key, org, header;
  };
  const std::vector<Case> cases = {
      {"key\x01secret", "org", "x-auth"},
      {"key\x7fsecret", "org", "x-auth"},
      {"key", "org\nsecret", "x-organization-id"},
      {"key\rsecret", "org\x02secret", "x-organization-id"},
  };
  for (const auto& c : cases) {
    CoreSettings s = test_settings();
    s.api_key = c.key;
    s.org_id = c.org;
    auto headers = nh_signed_headers_at(s, kTime, kNonce, kRequestId, "GET", "/x", "", {});
    ASSERT_FALSE(headers.has_value());
    EXPECT_NE(headers.error().find(c.header), std::string::npos) << headers.error();
    EXPECT_EQ(headers.error().find("secret"), std::string::npos) << headers.error();
  }
  CoreSettings tab = test_settings();
  tab.api_key = "key\twith-tab";
  EXPECT_TRUE(nh_signed_headers_at(tab, kTime, kNonce, kRequestId, "GET", "/x", "", {}));
}

TEST(NhApiSigning, TimeFromSharedClockPlusOffsetAndFreshUuids) {
  set_sim_clock_ms(1700000000000LL);
  const CoreSettings s = test_settings();
  auto a = nh_signed_headers(s, 1234, "GET", "/main/api/v2/pools", "page=0&size=100", {});
  auto b = nh_signed_headers(s, -500, "GET", "/main/api/v2/pools", "page=0&size=100", {});
  set_sim_clock_ms(0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0].second, "1700000001234");
  EXPECT_EQ((*b)[0].second, "1699999999500");
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto* h : {&*a, &*b}) {
    EXPECT_TRUE(std::regex_match((*h)[1].second, uuid));
    EXPECT_TRUE(std::regex_match((*h)[2].second, uuid));
    EXPECT_NE((*h)[1].second, (*h)[2].second);
  }
  EXPECT_NE((*a)[1].second, (*b)[1].second);
  // The signature covers the headers' own time and nonce.
  auto again = nh_signed_headers_at(s, 1700000001234, (*a)[1].second, (*a)[2].second, "GET",
                                    "/main/api/v2/pools", "page=0&size=100", {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[4].second, (*a)[4].second);
}

TEST(NhApiSigning, OffsetFromServerTime) {
  struct Case {
    const char* answer;
    int64_t local_ms;
    int64_t offset;
  };
  const std::vector<Case> cases = {
      {R"({"serverTime":1700000005000})", 1700000000000, 5000},
      {R"({"serverTime":1699999999000})", 1700000000000, -1000},
      {R"({"serverTime":0})", 1700000000000, 0},
      {R"({"serverTime":-5})", 1700000000000, 0},
      {R"({"serverTime":"1700000005000"})", 1700000000000, 0},
      {R"({"serverTime":1700000005000.5})", 1700000000000, 0},
      {R"({})", 1700000000000, 0},
      {R"({"serverTime":9223372036854775807})", -10, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nh_offset_from_server_time(*parse_json(c.answer), c.local_ms), c.offset) << c.answer;
}

// ---- Wire forms and bodies ----

TEST(NhApiBodies, NumberForms) {
  EXPECT_EQ(nh_amount_text(150000), "0.00150000");
  EXPECT_EQ(nh_amount_text(250000000), "2.50000000");
  EXPECT_EQ(nh_amount_text(0), "0.00000000");
  EXPECT_EQ(nh_amount_text(1), "0.00000001");
  EXPECT_EQ(nh_amount_text(-150000), "-0.00150000");
  EXPECT_EQ(nh_amount_text(INT64_MIN), "-92233720368.54775808");
  EXPECT_EQ(nh_limit_text(0.001), "0.0010");
  EXPECT_EQ(nh_limit_text(0.00125), "0.0013");
  EXPECT_EQ(nh_limit_text(0.5), "0.5000");
  EXPECT_EQ(nh_round_price(0.123456), 0.1235);
  EXPECT_EQ(nh_round_price(0.00005), 0.0001);
  EXPECT_EQ(nh_round_price(-0.00005), -0.0001);
  // Plain double arithmetic: 0.00015 × 10000 is 1.4999999999999998.
  EXPECT_EQ(nh_round_price(0.00015), 0.0001);
}

TEST(NhApiBodies, ByteExactTable) {
  AlgoFactors texts;
  texts.market_factor = "1000000000000000000.00000000";
  texts.display_market_factor = "EH";
  AlgoFactors numbers;
  numbers.market_factor = *parse_json("1000000000000000000");
  numbers.display_market_factor = *parse_json("0.001");
  const AlgoFactors nulls;

  TradingLimits pool;
  pool.pool_name = "My pool";
  pool.pool_host = "stratum.example";
  pool.pool_port = 3333;
  pool.pool_pass = "x";

  struct Case {
    std::string name, body, expected;
  };
  const std::vector<Case> cases = {
      {"create", nh_create_order_body(texts, "EU", "pool-1", 0.123456, 0.001, 150000),
       R"({"algorithm":"SHA256ASICBOOST","amount":"0.00150000","displayMarketFactor":"EH",)"
       R"("limit":"0.0010","market":"EU","marketFactor":"1000000000000000000.00000000",)"
       R"("poolId":"pool-1","price":0.1235,"type":"STANDARD"})"},
      {"create numbers", nh_create_order_body(numbers, "USA", "p", 2.0, 0.00125, 250000000),
       R"({"algorithm":"SHA256ASICBOOST","amount":"2.50000000","displayMarketFactor":0.001,)"
       R"("limit":"0.0013","market":"USA","marketFactor":1000000000000000000,"poolId":"p",)"
       R"("price":2.0,"type":"STANDARD"})"},
      {"create nulls", nh_create_order_body(nulls, "EU", "p", 0.00005, 0.5, 1),
       R"({"algorithm":"SHA256ASICBOOST","amount":"0.00000001","displayMarketFactor":null,)"
       R"("limit":"0.5000","market":"EU","marketFactor":null,"poolId":"p","price":0.0001,)"
       R"("type":"STANDARD"})"},
      {"refill", nh_refill_body(150000), R"({"amount":"0.00150000"})"},
      {"refill negative", nh_refill_body(-1), R"({"amount":"-0.00000001"})"},
      {"update", nh_update_price_limit_body(texts, 0.123456, 0.001),
       R"({"displayMarketFactor":"EH","limit":0.001,"marketFactor":)"
       R"("1000000000000000000.00000000","price":0.1235})"},
      {"update unrounded limit", nh_update_price_limit_body(nulls, 0.5, 0.00125),
       R"({"displayMarketFactor":null,"limit":0.00125,"marketFactor":null,"price":0.5})"},
      {"pool", nh_create_pool_body(pool, "acct.worker7"),
       R"({"algorithm":"SHA256ASICBOOST","name":"My pool acct","password":"x",)"
       R"("stratumHostname":"stratum.example","stratumPort":3333,"username":"acct.worker7"})"},
      {"pool without dot", nh_create_pool_body(pool, "solo"),
       R"({"algorithm":"SHA256ASICBOOST","name":"My pool solo","password":"x",)"
       R"("stratumHostname":"stratum.example","stratumPort":3333,"username":"solo"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.body, c.expected) << c.name;
}

TEST(NhApiHelpers, PlainOrderIdsAndShortIds) {
  for (std::string_view ok : {"abc", "A1-b2-C3", "0", "-"}) EXPECT_TRUE(is_plain_order_id(ok));
  for (std::string_view bad : {"", "a/b", "../x", "a b", "id?x", "a%2F", "ä", "a\n", "a_b"})
    EXPECT_FALSE(is_plain_order_id(bad)) << bad;
  EXPECT_EQ(short_id("a1b2c3d4-e5f6"), "a1b2c3d4");
  EXPECT_EQ(short_id("abc"), "abc");
  EXPECT_EQ(short_id("abcdefgh"), "abcdefgh");
  EXPECT_EQ(short_id(""), "");
  EXPECT_EQ(short_id("ääääääääää"),
            "ää"
            "ää"
            "ää"
            "ää");
  EXPECT_EQ(short_id("1234567€x"), "1234567€");
}

// The sandbox's and the demo's ids differ only after their 8th character: they stay whole.
TEST(NhApiHelpers, ShortIdsTellOrdersApart) {
  struct Case {
    std::string_view id, shown;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"sbx-order-2", "sbx-order-2"},
           {"sbx-order-12", "sbx-order-12"},
           {"your-order-7", "your-order-7"},
           {"sbx-order-123456789", "sbx-order-123456"},
           {"3f2b8c1e-9d4a-4b7e-8f00-0123456789ab", "3f2b8c1e"},
           {"abcdefgh-1", "abcdefgh"},
       })
    EXPECT_EQ(short_id(c.id), c.shown) << c.id;
  EXPECT_NE(short_id("sbx-order-2"), short_id("sbx-order-3"));
}

TEST(NhApiHelpers, AlgoDownStep) {
  struct Case {
    const char* json;
    std::optional<double> step;
  };
  const std::vector<Case> cases = {
      {R"({"miningAlgorithms":[{"algorithm":"sha256asicboost","down_step":"-0.001"}]})", 0.001},
      {R"({"miningAlgorithms":[{"algorithm":"SHA256ASICBOOST","down_step":0,)"
       R"("priceDownStep":0.0002}]})",
       0.0002},
      {R"({"a":[{"name":"SHA256ASICBOOST","downStep":" 0.0003 "}]})", 0.0003},
      {R"({"miningAlgorithms":[{"algorithm":"SCRYPT","down_step":-0.1}]})", std::nullopt},
      {R"({"miningAlgorithms":[{"algorithm":"SHA256ASICBOOSTX","down_step":-0.1}]})", std::nullopt},
      {R"({"x":{"algorithm":"SHA256ASICBOOST","down_step":"abc","downStep":1e30}})", std::nullopt},
      // An entry without a step does not end the walk: nested values are searched next.
      {R"({"algorithm":"SHA256ASICBOOST","inner":{"a":"SHA256ASICBOOST","priceDownStep":-5e-4}})",
       0.0005},
      // Arrays in order, the first hit wins.
      {R"([{"a":"SHA256ASICBOOST","down_step":0.1},{"a":"SHA256ASICBOOST","down_step":0.2}])", 0.1},
      {R"("SHA256ASICBOOST")", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(algo_down_step(*parse_json(c.json)), c.step) << c.json;
}

// ---- The calls over loopback ----

class NhApiCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    env_set("ZORV_SIM_API", server_.base_url());
    reset_sim_api_base_for_tests();
    client_ = *HttpClient::create();
    // The rewrite keeps the host as the first path segment.
    prefix_ = "/" + nh_api_base().substr(std::string_view("https://").size());
    limits_.pool_name = "My pool";
    limits_.pool_host = "stratum.example";
    limits_.pool_port = 3333;
    limits_.pool_pass = "x";
    factors_.market_factor = "1000000000000000000.00000000";
    factors_.display_market_factor = "EH";
  }
  void TearDown() override {
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
  }

  void answer(std::string method, std::string path, int status, std::string body) {
    server_.route(std::move(method), prefix_ + path,
                  [status, body](const ScriptedServer::Request&) {
                    return ScriptedServer::Response{status, body, "application/json", {}};
                  });
  }

  // The request's signature checks out over the NiceHash path (before the rewrite).
  void expect_signed(const ScriptedServer::Request& r, std::string_view method,
                     std::string_view path, std::string_view query,
                     std::optional<std::string_view> body) {
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.path, prefix_ + std::string(path));
    EXPECT_EQ(r.query, query);
    ASSERT_TRUE(r.header("x-time") && r.header("x-nonce") && r.header("x-auth"));
    EXPECT_EQ(r.header("x-organization-id"), settings_.org_id);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const std::string message =
        nh_signature_message(settings_.api_key, *r.header("x-time"), *r.header("x-nonce"),
                             settings_.org_id, method, path, query, body);
    EXPECT_EQ(*r.header("x-auth"),
              settings_.api_key + ":" + hmac_sha256_hex(settings_.api_secret, message));
  }

  ScriptedServer server_;
  std::shared_ptr<HttpClient> client_;
  std::string prefix_;
  CoreSettings settings_ = test_settings();
  TradingLimits limits_;
  AlgoFactors factors_;
  NhCall nh() { return NhCall{*client_, settings_, 0, factors_}; }
};

TEST_F(NhApiCalls, CancelSignsTheNiceHashPath) {
  answer("DELETE", "/main/api/v2/hashpower/order/", 200, "{}");
  auto ok = run_task(nh_cancel_order(nh(), "abc-1"));
  EXPECT_TRUE(ok.has_value());
  auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  expect_signed(log[0], "DELETE", "/main/api/v2/hashpower/order/abc-1", "", std::nullopt);
  EXPECT_EQ(log[0].body, "");

  answer("DELETE", "/main/api/v2/hashpower/order/", 404, "nope");
  auto failed = run_task(nh_cancel_order(nh(), "abc-1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "cancel HTTP 404 Not Found: nope");
}

TEST_F(NhApiCalls, UnplainOrderIdsAreRefusedUnsent) {
  server_.set_default({200, "{}", "application/json", {}});
  for (std::string id : {"../x", "a b", "a?b=1", "", "a/refill"}) {
    EXPECT_FALSE(run_task(nh_cancel_order(nh(), id)).has_value());
    EXPECT_FALSE(run_task(nh_refill_order(nh(), id, 1000)).has_value());
    auto update = run_task(nh_update_price_limit(nh(), id, 0.5, 0.001));
    ASSERT_FALSE(update.has_value());
    EXPECT_NE(update.error().find("nothing was sent"), std::string::npos);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(NhApiCalls, InvalidCredentialSendsNothing) {
  server_.set_default({200, "{}", "application/json", {}});
  settings_.api_key = "key\nsecret";
  auto r = run_task(nh_refill_order(nh(), "abc", 1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("secret"), std::string::npos);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(NhApiCalls, CreateOrderAnswers) {
  struct Case {
    int status;
    std::string answer;
    std::optional<std::string> id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {200, R"({"id":"new-order-1"})", "new-order-1", ""},
      {201, R"({"id":17})", "?", ""},
      {200, R"({})", "?", ""},
      {200, "not json", std::nullopt, "the create-order answer is not JSON"},
      {500, "boom", std::nullopt, "HTTP 500 Internal Server Error: boom"},
  };
  for (const auto& c : cases) {
    answer("POST", "/main/api/v2/hashpower/order", c.status, c.answer);
    auto r = run_task(nh_create_order(nh(), "EU", "pool-1", 0.123456, 0.001, 150000));
    if (c.id) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.id);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto log = server_.requests();
  ASSERT_EQ(log.size(), cases.size());
  const std::string body = nh_create_order_body(factors_, "EU", "pool-1", 0.123456, 0.001, 150000);
  EXPECT_EQ(log[0].body, body);
  expect_signed(log[0], "POST", "/main/api/v2/hashpower/order", "", body);
}

TEST_F(NhApiCalls, RefillAndUpdate) {
  answer("POST", "/main/api/v2/hashpower/order/", 200, "{}");
  EXPECT_TRUE(run_task(nh_refill_order(nh(), "ord-9", 150000)).has_value());
  EXPECT_TRUE(run_task(nh_update_price_limit(nh(), "ord-9", 0.45674, 0.002)).has_value());
  auto log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  expect_signed(log[0], "POST", "/main/api/v2/hashpower/order/ord-9/refill", "",
                R"({"amount":"0.00150000"})");
  EXPECT_EQ(log[0].body, R"({"amount":"0.00150000"})");
  const std::string update = R"({"displayMarketFactor":"EH","limit":0.002,"marketFactor":)"
                             R"("1000000000000000000.00000000","price":0.4567})";
  expect_signed(log[1], "POST", "/main/api/v2/hashpower/order/ord-9/updatePriceAndLimit", "",
                update);
  EXPECT_EQ(log[1].body, update);

  answer("POST", "/main/api/v2/hashpower/order/", 400, R"({"error":"x"})");
  auto refill = run_task(nh_refill_order(nh(), "ord-9", 1));
  ASSERT_FALSE(refill.has_value());
  EXPECT_EQ(refill.error(), R"(refill HTTP 400 Bad Request: {"error":"x"})");
  const std::string refused = R"({"errors":[{"code":5061,"message":"till available 42"}]})";
  answer("POST", "/main/api/v2/hashpower/order/", 400, refused);
  auto cut = run_task(nh_update_price_limit(nh(), "ord-9", 0.4, 0.001));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "HTTP 400 Bad Request: " + refused);
}

TEST_F(NhApiCalls, UpdateInWatchOnlySendsNothing) {
  settings_.watch_only = true;
  EXPECT_TRUE(run_task(nh_update_price_limit(nh(), "ord-9", 0.5, 0.001)).has_value());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(NhApiCalls, EnsurePoolFindsOrCreates) {
  struct Case {
    std::string name;
    int list_status;
    std::string list;
    int create_status;
    std::string create;
    std::string user;
    std::expected<std::string, std::string> result;
    size_t requests;
  };
  const std::string two_matches =
      R"({"list":[{"id":"p0","stratumHostname":"other","username":"acct.w1"},)"
      R"({"id":7,"stratumHostname":"stratum.example","username":"acct.w1"},)"
      R"({"id":"p1","stratumHostname":"stratum.example","username":"acct.w1"},)"
      R"({"id":"p2","stratumHostname":"stratum.example","username":"acct.w1"}]})";
  const std::vector<Case> cases = {
      {"first text id wins", 200, two_matches, 200, R"({"id":"new"})", "acct.w1", "p1", 1},
      {"case differs", 200, two_matches, 200, R"({"id":"new"})", "ACCT.w1", "new", 2},
      {"list 500", 500, "down", 200, R"({"id":"new"})", "acct.w1", "new", 2},
      {"list not array", 200, R"({"list":{}})", 200, R"({"id":"new"})", "acct.w1", "new", 2},
      {"list not json", 200, "<html>", 200, R"({"id":"new"})", "acct.w1", "new", 2},
      {"create refused", 200, R"({"list":[]})", 409, "dup", "acct.w1",
       std::unexpected("create pool HTTP 409 Conflict: dup"), 2},
      {"create without id", 200, R"({"list":[]})", 200, R"({"id":5})", "acct.w1",
       std::unexpected(R"(create pool returned no id: {"id":5})"), 2},
      {"create not json", 200, R"({"list":[]})", 200, "x", "acct.w1",
       std::unexpected("the create-pool answer is not JSON"), 2},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GET", "/main/api/v2/pools", c.list_status, c.list);
    answer("POST", "/main/api/v2/pool", c.create_status, c.create);
    auto r = run_task(nh_ensure_pool(nh(), c.user, limits_));
    EXPECT_EQ(r, c.result);
    auto log = server_.requests();
    ASSERT_EQ(log.size(), seen + c.requests);
    expect_signed(log[seen], "GET", "/main/api/v2/pools", "page=0&size=100", std::nullopt);
    if (c.requests == 2) {
      const std::string body = nh_create_pool_body(limits_, c.user);
      expect_signed(log[seen + 1], "POST", "/main/api/v2/pool", "", body);
      EXPECT_EQ(log[seen + 1].body, body);
    }
    seen = log.size();
  }
}

TEST(NhApiUnreachable, ClientErrorAndNoPoolCreated) {
  std::string base;
  {
    ScriptedServer gone;
    base = gone.base_url();
  }
  env_set("ZORV_SIM_API", base);
  reset_sim_api_base_for_tests();
  auto client = *HttpClient::create();
  const CoreSettings settings = test_settings();
  const AlgoFactors factors;
  const NhCall nh{*client, settings, 0, factors};
  auto r = run_task(nh_ensure_pool(nh, "acct.w1", TradingLimits{}));
  env_unset("ZORV_SIM_API");
  reset_sim_api_base_for_tests();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(NhApiOffset, MoreThanADayIsRefusedAndTheSumSaturates) {
  struct Case {
    int64_t offset;
    bool refused;
  };
  for (const Case& c :
       {Case{0, false}, Case{86'400'000, false}, Case{-86'400'000, false}, Case{86'400'001, true},
        Case{-86'400'001, true}, Case{std::numeric_limits<int64_t>::max(), true},
        Case{std::numeric_limits<int64_t>::min(), true}}) {
    EXPECT_EQ(nh_offset_refusal(c.offset).has_value(), c.refused) << c.offset;
  }
  EXPECT_EQ(*nh_offset_refusal(2 * 86'400'000),
            "NiceHash's server time is 48.0 h away from this computer's clock - more than 24 h, "
            "so ZORV does not use it (check the clock)");
  EXPECT_EQ(nh_now_ms(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max());
  EXPECT_LT(nh_now_ms(std::numeric_limits<int64_t>::min()), 0);
}

}  // namespace
}  // namespace zorv
