#include "venues/braiins/braiins_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "core/sim.hpp"
#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"

namespace zorv {
namespace {

using test::ScriptedServer;
using Clock = std::chrono::steady_clock;

const std::string kBids = "/spot/bid";

class BraiinsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    client_ = *client;
    point_at(server_.base_url());
    settings_.api_key = "sekrit-key";
  }
  void TearDown() override { reset_sim_api_base_for_tests(); }
  void point_at(const std::string& base) {
    env_set("ZORV_SIM_API", base);
    reset_sim_api_base_for_tests();
  }
  // Answers the route with the given replies in turn (the last one again after them).
  void answer(std::vector<ScriptedServer::Response> replies) {
    server_.route("", "/" + std::string(kBraiinsApiHost) + "/v1",
                  [this, replies](const ScriptedServer::Request&) {
                    const size_t n = calls_++;
                    return replies[std::min(n, replies.size() - 1)];
                  });
  }
  BraiinsCall call() { return BraiinsCall{*client_, settings_}; }
  std::expected<Json, BraiinsWriteError> write(Json body) {
    return test::run_task(braiins_write_request(call(), "POST", kBids, std::move(body)));
  }

  test::EnvGuard env_{{"ZORV_SIM_API"}};
  ScriptedServer server_;
  std::shared_ptr<HttpClient> client_;
  BraiinsSettings settings_;
  std::atomic<size_t> calls_{0};
};

ScriptedServer::Response refusal(int status, const char* reason) {
  return ScriptedServer::Response{status, "", "text/plain", {{"grpc-message", reason}}};
}

TEST_F(BraiinsApiTest, ARequestCarriesTheKeyOnlyInTheApikeyHeader) {
  answer({{200, R"({"accounts":[{"available_balance_sat":1500}]})"}});
  auto got = test::run_task(braiins_request(call(), "GET", "/account/balance", std::nullopt));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body["accounts"][0]["available_balance_sat"], 1500);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/" + std::string(kBraiinsApiHost) + "/v1/account/balance");
  EXPECT_EQ(requests[0].header("apikey"), "sekrit-key");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_EQ(requests[0].target.find("sekrit"), std::string::npos);
  EXPECT_EQ(braiins_api_base(), "https://" + std::string(kBraiinsApiHost) + "/v1");
}

TEST_F(BraiinsApiTest, ABodyThatIsNoJsonBecomesItsMessage) {
  answer({{200, "busy", "text/plain"}});
  auto got = test::run_task(braiins_request(call(), "GET", "/spot/fee", std::nullopt));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(write_json(got->body), R"({"message":"busy"})");
}

TEST_F(BraiinsApiTest, WithoutAKeyNothingIsSent) {
  settings_.api_key.reset();
  auto got = test::run_task(braiins_request(call(), "GET", "/spot/fee", std::nullopt));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "no ZORV_BRAIINS_KEY");
  EXPECT_EQ(server_.request_count(), 0u);
}

// Every write is sent once: Braiins promises nothing for a repeated one.
TEST_F(BraiinsApiTest, WriteOutcomes) {
  struct Case {
    const char* name;
    ScriptedServer::Response reply;
    bool ok;
    bool pending;
    std::string text;
  };
  const Case cases[] = {
      {"refused with a reason", refusal(400, "Bid%20duration%20too%20short%20(limit:%201800)"),
       false, false, "HTTP 400 Bid duration too short (limit: 1800)"},
      // A 4xx that says nothing is no refusal: the outcome stays open.
      {"4xx that says nothing", {400, ""}, false, true, "HTTP 400"},
      {"500 with a reason", refusal(500, "internal"), false, true, "HTTP 500 internal"},
      {"503", {503, "down", "text/plain"}, false, true, "HTTP 503"},
      {"429", refusal(429, "rate%20limit"), false, true, "HTTP 429 rate limit"},
      {"200", {200, R"({"id":"B9","cl_order_id":"c-1"})"}, true, false, ""},
      {"200 unreadable", {200, "<html>ok</html>", "text/html"}, true, false, ""},
  };
  for (const Case& c : cases) {
    ScriptedServer fresh;
    point_at(fresh.base_url());
    fresh.route("", "/", [&](const ScriptedServer::Request&) { return c.reply; });
    auto got = write(Json{{"amount_sat", 50000}, {"cl_order_id", "c-1"}});
    EXPECT_EQ(fresh.request_count(), 1u) << c.name;
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      if (std::string(c.name) == "200") EXPECT_EQ((*got)["id"], "B9") << c.name;
    } else {
      EXPECT_EQ(got.error().outcome_pending, c.pending) << c.name;
      EXPECT_EQ(got.error().text, c.text) << c.name;
      EXPECT_EQ(got.error().rate_limited, c.reply.status == 429) << c.name;
    }
    // The body goes as it was given: no id of the client's own is added.
    const auto sent = fresh.requests();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].body, R"({"amount_sat":50000,"cl_order_id":"c-1"})") << c.name;
  }
}

TEST(BraiinsAnswerClass, EachAnswerMeansOneThing) {
  using K = AnswerClass;
  struct Case {
    const char* name;
    uint16_t status;
    const char* reason;
    K want;
  };
  const Case cases[] = {
      {"2xx", 200, "", K::kAnswer},
      {"2xx with a reason", 200, "ok", K::kAnswer},
      {"4xx with a reason", 400, "price below the minimum", K::kRefusal},
      {"404 with a reason", 404, "bid not found", K::kRefusal},
      {"4xx without one", 400, "", K::kUnclear},
      {"408", 408, "timeout", K::kUnclear},
      {"429", 429, "slow down", K::kUnclear},
      {"500 with a reason", 500, "refused", K::kUnclear},
      {"503", 503, "", K::kUnclear},
      {"3xx", 302, "", K::kUnclear},
  };
  for (const Case& c : cases) {
    const BraiinsAnswer answer{c.status, Json::object(), c.reason};
    EXPECT_EQ(braiins_answer_class(answer), c.want) << c.name;
  }
}

TEST_F(BraiinsApiTest, NoAnswerIsPendingWithItsFailure) {
  point_at("http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
  auto got = write(Json::object());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().outcome_pending);
  EXPECT_TRUE(got.error().text.starts_with("timeout or network: ")) << got.error().text;
}

TEST(BraiinsReason, TheHeaderIsDecodedToOneLine) {
  EXPECT_EQ(
      braiins_reason_text("Bid%20duration%20too%20short%20(estimate:%209.29,%20limit:%201800)"),
      "Bid duration too short (estimate: 9.29, limit: 1800)");
  EXPECT_EQ(braiins_reason_text(" a%0Ab "), "a b");
  EXPECT_EQ(braiins_reason_text("100%"), "100%");
  EXPECT_EQ(braiins_reason_text("%zz%4"), "%zz%4");
  EXPECT_EQ(braiins_reason_text(std::string(300, 'x')).size(), 200u);
}

}  // namespace
}  // namespace zorv
