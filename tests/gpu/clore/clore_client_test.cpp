#include "gpu/clore/clore_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/hosts.hpp"
#include "core/sim.hpp"
#include "gpu/clore/clore_readers.hpp"
#include "platform/env.hpp"
#include "support/market_relay.hpp"
#include "support/run_task.hpp"

namespace zorv {
namespace {

std::string text_of(std::string_view body) {
  return clore_answer_text(clore_answer(parse_json(body)));
}

TEST(CloreAnswer, ReadsEveryKind) {
  struct Case {
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {R"({"code":0,"order_id":1})", "done"},
      {R"({"code":5,"error":""})", "code 5"},
      {R"({"code":5})", "code 5"},
      {R"({"code":5,"error":"too low","min_price":"0.00012"})", "too low"},
      {R"({"code":"0"})", "no clear answer from Clore"},
      {R"({"code":0.0})", "no clear answer from Clore"},
      {R"([0])", "no clear answer from Clore"},
      {R"({"error":"x"})", "no clear answer from Clore"},
      {"plain text", "no clear answer from Clore"},
      {"", "no clear answer from Clore"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.body), c.text) << c.body;
}

TEST(CloreAnswer, LoweringLimits) {
  struct Case {
    const char* body;
    std::optional<double> step;
    std::optional<int64_t> wait;
  };
  const Case cases[] = {
      {R"({"code":9,"max_step":0.000001,"time_to_lowering":600})", 0.000001, 600},
      {R"({"code":9,"max_step":"0.000001","time_to_lowering":"599.2"})", 0.000001, 600},
      {R"({"code":9,"max_step":-1,"time_to_lowering":"x"})", std::nullopt, std::nullopt},
      {R"({"code":9,"max_step":0,"time_to_lowering":1e12})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const CloreAnswer a = clore_answer(parse_json(c.body));
    ASSERT_TRUE(clore_refused(a)) << c.body;
    EXPECT_EQ(std::get<CloreRefused>(a).max_step, c.step) << c.body;
    EXPECT_EQ(std::get<CloreRefused>(a).time_to_lowering, c.wait) << c.body;
  }
}

TEST(CloreAnswer, MinimumPriceAndErrorCut) {
  struct Case {
    const char* min;
    std::optional<double> want;
  };
  const Case cases[] = {{R"("0.00012")", 0.00012},  {R"(" 0.5 ")", 0.5},  {"0", std::nullopt},
                        {R"("abc")", std::nullopt}, {"-1", std::nullopt}, {"0.25", 0.25}};
  for (const Case& c : cases) {
    const CloreAnswer a = clore_answer(
        parse_json(fmt::format(R"({{"code":5,"error":"too low","min_price":{}}})", c.min)));
    const auto* refused = std::get_if<CloreRefused>(&a);
    ASSERT_NE(refused, nullptr) << c.min;
    EXPECT_EQ(refused->code, 5);
    EXPECT_EQ(refused->min_price, c.want) << c.min;
  }
  const std::string long_error(200, 'e');
  const CloreAnswer a = clore_answer(Json{{"code", 7}, {"error", long_error}});
  EXPECT_FALSE(std::get<CloreRefused>(a).max_step);
  EXPECT_FALSE(std::get<CloreRefused>(a).time_to_lowering);
  EXPECT_EQ(std::get<CloreRefused>(a).error, std::string(80, 'e'));
  const CloreAnswer b = clore_answer(Json{{"code", 7}, {"error", "no\nsuch\x1b[31m order"}});
  EXPECT_EQ(std::get<CloreRefused>(b).error, "no such [31m order") << "no control characters";
}

TEST(CloreAnswer, AcceptedOnlyWith2xxRefusedOnlyWith2xxOr4xx) {
  EXPECT_EQ(clore_answer_text(clore_post_result(200, R"({"code":0})").answer), "done");
  const ClorePostResult r500 = clore_post_result(500, R"({"code":0})");
  EXPECT_EQ(clore_answer_text(r500.answer), "no clear answer from Clore");
  EXPECT_TRUE(r500.body.has_value());
  // A refusal counts with a 2xx or 4xx only: a 5xx may come after Clore acted.
  EXPECT_EQ(clore_answer_text(clore_post_result(409, R"({"code":3,"error":"no"})").answer), "no");
  EXPECT_EQ(clore_answer_text(clore_post_result(500, R"({"code":3,"error":"no"})").answer),
            "no clear answer from Clore");
  EXPECT_FALSE(clore_post_result(200, "not json").body.has_value());
}

// Code 5 is Clore's rate limit only when it names no price; with one it is a price refusal.
TEST(CloreAnswer, CodeFiveNamingNoPriceIsASlowDown) {
  struct Case {
    long status;
    const char* body;
    bool slowed;
  } cases[] = {
      {200, R"({"code":5})", true},
      {429, R"({"code":5})", true},
      {200, R"({"code":5,"error":"exceeded"})", true},
      {200, R"({"code":5,"min_price":0.0002})", false},
      {200, R"({"code":0})", false},
      {200, R"({"code":6,"error":"not_enough_balance"})", false},
      {200, "<html>busy</html>", false},
  };
  for (const Case& c : cases) {
    HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    EXPECT_EQ(clore_slowed(r), c.slowed) << c.status << " " << c.body;
  }
}

TEST(CloreAnswer, OrderIdRule) {
  struct Case {
    const char* body;
    std::optional<int64_t> id;
  };
  const Case cases[] = {
      {R"({"code":0,"order_id":4711})", 4711},
      {R"({"code":0,"order":{"id":4711}})", 4711},
      {R"({"code":0,"order_id":"4711","order":{"id":4711}})", std::nullopt},
      {R"({"code":0,"order_id":4711.5})", std::nullopt},
      {R"({"code":0,"order_id":9223372036854775808})", std::nullopt},
      {R"({"code":0})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clore_answer_order_id(*parse_json(c.body)), c.id) << c.body;
}

TEST(CloreOrders, RowsAndUnreadableReads) {
  EXPECT_FALSE(read_clore_orders(200, R"({"code":0})"));
  EXPECT_FALSE(read_clore_orders(500, R"({"orders":[]})"));
  EXPECT_FALSE(read_clore_orders(200, "nope"));
  const auto rows = read_clore_orders(
      200, R"({"orders":[{"id":7,"si":9,"ct":100,"spot":true,"currency":"bitcoin","price":"0.001",)"
           R"("paused":true,"online":false,"spend":0.0002,"gpu_array":["RTX 4090",3,"RTX 4090"]},)"
           R"({"id":1.5,"spot":false,"currency":"Bitcoin","price":-1,"spend":"x"}]})");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const CloreOrderRow& a = (*rows)[0];
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.server, 9);
  EXPECT_EQ(a.created_at, 100);
  EXPECT_DOUBLE_EQ(a.price_btc_day, 0.001);
  EXPECT_TRUE(a.paused);
  EXPECT_FALSE(a.online);
  EXPECT_DOUBLE_EQ(a.spend_btc, 0.0002);
  EXPECT_EQ(a.gpu_count(), 2u);
  EXPECT_EQ(a.card_name(), "RTX 4090");
  EXPECT_TRUE(a.is_ours_to_handle());
  const CloreOrderRow& b = (*rows)[1];
  EXPECT_EQ(b.id, 0);
  EXPECT_EQ(b.price_btc_day, 0);
  EXPECT_TRUE(b.online);
  EXPECT_EQ(b.gpu_count(), 1u);
  EXPECT_FALSE(b.is_ours_to_handle());
}

TEST(CloreOrders, KeysOfARow) {
  struct Case {
    std::string row;
    std::optional<CloreOrderKeys> keys;
  } cases[] = {
      {R"({"id":5,"si":"x","ct":9})", CloreOrderKeys{5, 0, 9}},
      {R"({"id":-4,"si":12})", CloreOrderKeys{-4, 12, 0}},
      {R"({"id":0,"si":12,"ct":9})", std::nullopt},
      {R"({"id":5.0,"si":12})", std::nullopt},
      {R"({"id":"5"})", std::nullopt},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"([5])", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<CloreOrderKeys> keys = parse_clore_order_keys(*parse_json(c.row));
    ASSERT_EQ(keys.has_value(), c.keys.has_value()) << c.row;
    if (!keys) continue;
    EXPECT_EQ(keys->id, c.keys->id) << c.row;
    EXPECT_EQ(keys->si, c.keys->si) << c.row;
    EXPECT_EQ(keys->ct, c.keys->ct) << c.row;
    // The order list reads its rows by the same keys.
    const CloreOrderRow row = read_clore_order_row(*parse_json(c.row));
    EXPECT_EQ(row.id, keys->id) << c.row;
    EXPECT_EQ(row.server, keys->si) << c.row;
    EXPECT_EQ(row.created_at, keys->ct) << c.row;
  }
}

TEST(CloreOrders, TheForkStopsOwnOrdersOfCardsWithoutFp8) {
  const std::set<int64_t> own = {7};
  struct Case {
    std::set<int64_t> own;
    int64_t id;
    std::string card;
    bool stops;
  } cases[] = {
      {own, 7, "NVIDIA GeForce RTX 4090", true},
      {own, 7, "NVIDIA GeForce RTX 5090", false},
      {own, 7, "H100 SXM5 80GB", false},
      {own, 8, "NVIDIA GeForce RTX 4090", false},  // not one the program started
      {{}, 7, "NVIDIA GeForce RTX 4090", false},
      {own, 7, "Some Card 9000", false},  // no model key: never stopped on a guess
      {own, 7, "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clore_offer_lacks_fp8(c.own, c.id, c.card), c.stops) << c.id << " " << c.card;
}

class CloreCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    env_set("ZORV_SIM_API", relay_.base_url());
    reset_sim_api_base_for_tests();
    client_ = *HttpClient::create();
  }
  void TearDown() override {
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
  }
  void answer(std::string method, std::string path, int status, std::string body) {
    relay_.route(std::move(method), "/" + std::string(kCloreApiHost) + path,
                 [status, body](const test::ScriptedServer::Request&) {
                   return test::ScriptedServer::Response{status, body, "application/json", {}};
                 });
  }
  test::MarketRelay relay_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(CloreCalls, PostCarriesKeyAndBody) {
  answer("POST", "/v1/cancel_order", 200, R"({"code":0})");
  const CloreCall call{*client_, std::string("k-123")};
  const ClorePostResult r = test::run_task(clore_post(call, "/v1/cancel_order", Json{{"id", 5}}));
  EXPECT_EQ(clore_answer_text(r.answer), "done");
  const auto requests = relay_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("auth"), "k-123");
  EXPECT_EQ(requests[0].body, R"({"id":5})");
}

TEST_F(CloreCalls, NoKeySendsNothing) {
  const CloreCall call{*client_, std::nullopt};
  EXPECT_EQ(clore_answer_text(
                test::run_task(clore_post(call, "/v1/cancel_order", Json::object())).answer),
            "no clear answer from Clore");
  EXPECT_FALSE(test::run_task(clore_my_orders(call)));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(CloreCalls, HungUpConnectionIsUnclear) {
  relay_.route("POST", "/" + std::string(kCloreApiHost) + "/v1/cancel_order",
               [](const test::ScriptedServer::Request&) {
                 test::ScriptedServer::Response r;
                 r.close_without_answer = true;
                 return r;
               });
  relay_.route("GET", "/" + std::string(kCloreApiHost) + "/v1/my_orders",
               [](const test::ScriptedServer::Request&) {
                 test::ScriptedServer::Response r;
                 r.close_without_answer = true;
                 return r;
               });
  const CloreCall call{*client_, std::string("k")};
  const ClorePostResult r = test::run_task(clore_post(call, "/v1/cancel_order", Json{{"id", 5}}));
  EXPECT_EQ(clore_answer_text(r.answer), "no clear answer from Clore");
  EXPECT_FALSE(r.body);
  EXPECT_FALSE(test::run_task(clore_my_orders(call)));
  EXPECT_EQ(relay_.requests().size(), 2u);
}

// Every class of answer to a rental request, as Clore sends it over the wire, and what auto-rent
// makes of it.
TEST_F(CloreCalls, EveryAnswerClassAndWhatItMeans) {
  using M = CloreCreateMeaning;
  struct Case {
    int status;
    const char* body;  // nullptr: the connection closes unanswered
    M meaning;
    const char* text;
  };
  const Case cases[] = {
      // 2xx readable
      {200, R"({"code":0,"order_id":9001})", M::kMade, "done"},
      {201, R"({"code":0,"order":{"id":9001}})", M::kMade, "done"},
      {200, R"({"code":0})", M::kMade, "done"},
      {200, R"({"code":5})", M::kBusy, "code 5"},
      {200, R"({"code":5,"error":"too_low_price","min_price":"0.0028"})", M::kAtMinimum,
       "too_low_price"},
      {200, R"({"code":5,"min_price":0.0028})", M::kAtMinimum, "code 5"},
      {200, R"({"code":7,"error":"below_min_raise_step","min_price":0.0028})", M::kAtMinimum,
       "below_min_raise_step"},
      {200, R"({"code":5,"error":"too_low_price"})", M::kRefused, "too_low_price"},
      {200, R"({"code":7,"error":"server_busy_renting"})", M::kRefused, "server_busy_renting"},
      // 2xx unreadable
      {200, "garbled{", M::kUnclear, "no clear answer from Clore"},
      {200, R"({"error":"x"})", M::kUnclear, "no clear answer from Clore"},
      {200, R"({"code":"0"})", M::kUnclear, "no clear answer from Clore"},
      {200, "[0]", M::kUnclear, "no clear answer from Clore"},
      // 4xx with a reason
      {400, R"({"code":3,"error":"bad request"})", M::kRefused, "bad request"},
      {409, R"({"code":5})", M::kBusy, "code 5"},
      {429, R"({"code":5})", M::kUnclear, "no clear answer from Clore"},
      {408, R"({"code":3,"error":"timeout"})", M::kUnclear, "no clear answer from Clore"},
      {400, R"({"code":5,"error":"too_low_price","min_price":0.0028})", M::kAtMinimum,
       "too_low_price"},
      // 4xx without one
      {404, "Not Found", M::kUnclear, "no clear answer from Clore"},
      {400, R"({"code":0})", M::kUnclear, "no clear answer from Clore"},
      {403, "{}", M::kUnclear, "no clear answer from Clore"},
      // 5xx, whatever the body
      {500, R"({"code":0})", M::kUnclear, "no clear answer from Clore"},
      {500, R"({"code":5})", M::kUnclear, "no clear answer from Clore"},
      {500, R"({"code":5,"error":"too_low_price","min_price":0.0028})", M::kUnclear,
       "no clear answer from Clore"},
      {500, R"({"code":1,"error":"internal"})", M::kUnclear, "no clear answer from Clore"},
      {500, "Internal Server Error", M::kUnclear, "no clear answer from Clore"},
      {502, "", M::kUnclear, "no clear answer from Clore"},
      {503, R"({"code":5,"error":"busy"})", M::kUnclear, "no clear answer from Clore"},
      // neither
      {302, R"({"code":0})", M::kUnclear, "no clear answer from Clore"},
      // no answer
      {0, nullptr, M::kUnclear, "no clear answer from Clore"},
  };
  const CloreCall call{*client_, std::string("k")};
  for (const Case& c : cases) {
    const std::string label = fmt::format("{} {}", c.status, c.body ? c.body : "(no answer)");
    relay_.route("POST", "/" + std::string(kCloreApiHost) + "/v1/create_order",
                 [&c](const test::ScriptedServer::Request&) {
                   test::ScriptedServer::Response r{c.status, c.body ? c.body : ""};
                   r.close_without_answer = c.body == nullptr;
                   return r;
                 });
    const ClorePostResult r =
        test::run_task(clore_post(call, "/v1/create_order", Json{{"renting_server", 1}}));
    EXPECT_EQ(clore_create_meaning(r.answer), c.meaning) << label;
    EXPECT_EQ(clore_answer_text(r.answer), c.text) << label;
    EXPECT_EQ(r.body.has_value(), c.body && parse_json(c.body).has_value())
        << label << ": the body is kept whenever it is JSON";
  }
}

TEST_F(CloreCalls, OrderList) {
  answer("GET", "/v1/my_orders", 200, R"({"code":0,"orders":[{"id":3}]})");
  const CloreCall call{*client_, std::string("k")};
  const auto rows = test::run_task(clore_my_orders(call));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0).id, 3);
}

}  // namespace
}  // namespace zorv
