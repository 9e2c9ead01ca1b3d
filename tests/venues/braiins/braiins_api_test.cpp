#include "venues/braiins/braiins_api.hpp"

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

const std::string kBids = "/spot/accounts/acc-1/bids";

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
    server_.route("", "/" + std::string(kBraiinsApiHost) + "/v2",
                  [this, replies](const ScriptedServer::Request&) {
                    const size_t n = calls_++;
                    return replies[std::min(n, replies.size() - 1)];
                  });
  }
  BraiinsCall call(std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    return BraiinsCall{*client_, settings_, pause};
  }
  std::expected<Json, BraiinsWriteError> write(Json body, std::chrono::milliseconds pause = {}) {
    return test::run_task(braiins_write_request(call(pause), "POST", kBids, std::move(body)));
  }
  std::vector<std::string> request_ids() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      out.push_back(parse_json(r.body).value_or(Json::object()).value("request_id", ""));
    return out;
  }

  test::EnvGuard env_{{"ZORV_SIM_API"}};
  ScriptedServer server_;
  std::shared_ptr<HttpClient> client_;
  BraiinsSettings settings_;
  std::atomic<size_t> calls_{0};
};

TEST_F(BraiinsApiTest, ARequestCarriesTheKeyOnlyInItsHeader) {
  answer({{200, R"({"accounts":[{"account_id":"acc-1"}]})"}});
  auto got = test::run_task(braiins_request(call(), "GET", "/accounts", std::nullopt));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body["accounts"][0]["account_id"], "acc-1");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/" + std::string(kBraiinsApiHost) + "/v2/accounts");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sekrit-key");
  EXPECT_EQ(requests[0].target.find("sekrit"), std::string::npos);
}

TEST_F(BraiinsApiTest, ABodyThatIsNoJsonBecomesItsMessage) {
  answer({{200, "busy", "text/plain"}});
  auto got = test::run_task(braiins_request(call(), "GET", "/accounts", std::nullopt));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(write_json(got->body), R"({"message":"busy"})");
}

TEST_F(BraiinsApiTest, WithoutAKeyNothingIsSent) {
  settings_.api_key.reset();
  auto got = test::run_task(braiins_request(call(), "GET", "/accounts", std::nullopt));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "no ZORV_BRAIINS_KEY");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(BraiinsApiTest, WriteOutcomes) {
  struct Case {
    const char* name;
    std::vector<ScriptedServer::Response> replies;
    size_t tries;
    bool ok;
    bool pending;
    std::string text;
  };
  const Case cases[] = {
      {"refused with reason and message",
       {{400, R"({"message":"m","details":[{"reason":"r"}]})"}},
       1,
       false,
       false,
       "HTTP 400 r m"},
      // A 4xx that says nothing is no refusal: the outcome stays open.
      {"4xx that says nothing", {{400, "{}"}}, 3, false, true, "HTTP 400  "},
      {"500 with a code",
       {{500, R"({"code":5,"message":"internal"})"}},
       3,
       false,
       true,
       "HTTP 500  internal"},
      {"200 unreadable", {{200, "<html>ok</html>", "text/html"}}, 1, true, false, ""},
      {"outcome pending thrice",
       {{409, R"({"message":"wait","details":[{"reason":"OUTCOME_PENDING"}]})"}},
       3,
       false,
       true,
       "HTTP 409 OUTCOME_PENDING wait"},
      {"409 of another reason is decided",
       {{409, R"({"details":[{"reason":"BID_NOT_READY"}]})"}},
       1,
       false,
       false,
       "HTTP 409 BID_NOT_READY "},
      {"503 then 201",
       {{503, "down", "text/plain"}, {201, R"({"bid_id":"b9"})"}},
       2,
       true,
       false,
       ""},
      {"429 thrice", {{429, "{}"}}, 3, false, true, "HTTP 429  "},
  };
  for (const Case& c : cases) {
    calls_ = 0;
    ScriptedServer fresh;
    point_at(fresh.base_url());
    fresh.route("", "/", [&](const ScriptedServer::Request&) {
      const size_t n = calls_++;
      return c.replies[std::min(n, c.replies.size() - 1)];
    });
    auto got =
        test::run_task(braiins_write_request(call(), "POST", kBids, Json{{"amount_sat", "50000"}}));
    EXPECT_EQ(fresh.request_count(), c.tries) << c.name;
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      if (std::string(c.name) != "200 unreadable") EXPECT_EQ((*got)["bid_id"], "b9") << c.name;
    } else {
      EXPECT_EQ(got.error().outcome_pending, c.pending) << c.name;
      EXPECT_EQ(got.error().text, c.text) << c.name;
    }
    // One request id on every try.
    std::set<std::string> ids;
    for (const auto& r : fresh.requests())
      ids.insert(parse_json(r.body).value_or(Json::object()).value("request_id", ""));
    EXPECT_EQ(ids.size(), 1u) << c.name;
    EXPECT_EQ(ids.begin()->size(), 36u) << c.name;
  }
}

TEST(BraiinsAnswerClass, EachAnswerMeansOneThing) {
  using K = AnswerClass;
  struct Case {
    const char* name;
    uint16_t status;
    const char* body;
    K want;
  };
  const Case cases[] = {
      {"2xx readable", 201, R"({"bid_id":"b1"})", K::kAnswer},
      // Read by the caller: no bid in it, so the placement waits for the listing.
      {"2xx unreadable", 200, R"({"message":"<html>"})", K::kAnswer},
      {"4xx with a reason", 400, R"({"details":[{"reason":"PRICE_TOO_LOW"}]})", K::kRefusal},
      {"4xx with a message", 404, R"({"message":"no such bid"})", K::kRefusal},
      {"4xx without either", 400, "{}", K::kUnclear},
      {"4xx with an empty message", 400, R"({"message":""})", K::kUnclear},
      {"4xx outcome pending", 409, R"({"details":[{"reason":"OUTCOME_PENDING"}]})", K::kUnclear},
      {"429", 429, R"({"message":"slow down"})", K::kUnclear},
      {"500 with a code and message", 500, R"({"code":3,"message":"refused"})", K::kUnclear},
      {"500 without a body", 500, "{}", K::kUnclear},
      {"503", 503, R"({"message":"down"})", K::kUnclear},
      {"3xx", 302, "{}", K::kUnclear},
      {"408 with a message", 408, R"({"message":"timeout"})", K::kUnclear},
  };
  for (const Case& c : cases) {
    const BraiinsAnswer answer{c.status, parse_json(c.body).value(), std::nullopt};
    EXPECT_EQ(braiins_answer_class(answer), c.want) << c.name;
  }
}

TEST_F(BraiinsApiTest, PendingThriceWaitsOnceThePauseThenTwice) {
  EXPECT_EQ(kBraiinsRetryPause, std::chrono::seconds(2));
  std::vector<Clock::time_point> at;
  std::mutex mutex;
  server_.route("", "/", [&](const ScriptedServer::Request&) {
    std::lock_guard lock(mutex);
    at.push_back(Clock::now());
    return ScriptedServer::Response{409, R"({"details":[{"reason":"OUTCOME_PENDING"}]})"};
  });
  auto got = write(Json::object(), std::chrono::milliseconds(150));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().outcome_pending);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(150));
  EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(300));
}

TEST_F(BraiinsApiTest, ABodyWithARequestIdKeepsIt) {
  answer({{500, "{}"}});
  auto got = write(Json{{"request_id", "kept-id"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(request_ids(), (std::vector<std::string>{"kept-id", "kept-id", "kept-id"}));
}

TEST_F(BraiinsApiTest, NoAnswerThriceIsPendingWithTheLastFailure) {
  point_at("http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
  auto got = write(Json::object());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().outcome_pending);
  EXPECT_TRUE(got.error().text.starts_with("timeout or network: ")) << got.error().text;
}

TEST_F(BraiinsApiTest, ARateLimitIsWaitedOutOrEndsTheTries) {
  std::vector<Clock::time_point> at;
  std::mutex mutex;
  server_.route("", "/", [&](const ScriptedServer::Request&) {
    std::lock_guard lock(mutex);
    at.push_back(Clock::now());
    if (at.size() == 1)
      return ScriptedServer::Response{429, "{}", "application/json", {{"X-RateLimit-Reset", "1"}}};
    return ScriptedServer::Response{201, R"({"bid_id":"b1"})"};
  });
  auto got = write(Json::object());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], std::chrono::seconds(1));

  ScriptedServer slow;
  point_at(slow.base_url());
  slow.route("", "/", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{429, "{}", "application/json", {{"X-RateLimit-Reset", "30"}}};
  });
  auto later = write(Json::object());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(slow.request_count(), 1u);
  EXPECT_TRUE(later.error().outcome_pending);
  EXPECT_EQ(later.error().rate_reset, 30);
}

TEST(BraiinsRateReset, ReadsWholeSeconds) {
  EXPECT_EQ(parse_rate_reset(" 12 "), 12);
  EXPECT_EQ(parse_rate_reset("99999"), 3600);
  EXPECT_EQ(parse_rate_reset("-4"), 0);
  EXPECT_EQ(parse_rate_reset("1.5"), std::nullopt);
  EXPECT_EQ(parse_rate_reset(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zorv
