#include "venues/mrr/mrr_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"

namespace zorv::mrr {
namespace {

using test::ScriptedServer;

constexpr int64_t kT0Ms = 1767225600000;
const std::string kApi = "/www.miningrigrentals.com/api/v2";

class MrrClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_set("ZORV_SIM_API", server_.base_url());
    reset_sim_api_base_for_tests();
    set_sim_clock_ms(kT0Ms);
    client_ = HttpClient::create().value();
    agent_.credentials = MrrCredentials{"key", "secret"};
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    reset_sim_api_base_for_tests();
  }
  std::optional<Json> signed_get(std::string path, std::string query = "") {
    return test::run_task(mrr_signed_request(mrr_call(*client_, agent_), "GET", std::move(path),
                                             std::move(query), std::nullopt));
  }
  int64_t nonce_of(const ScriptedServer::Request& r) {
    return std::stoll(r.header("x-api-nonce").value_or("0"));
  }

  test::EnvGuard env_{{"ZORV_SIM_API"}};
  ScriptedServer server_;
  std::shared_ptr<HttpClient> client_;
  MrrAgentSettings agent_;
};

TEST_F(MrrClientTest, NoncesOnlyGrowAndTheEndpointIsSignedWithoutTrailingSlashes) {
  server_.route("", kApi, [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, R"({"success":true})"};
  });
  ASSERT_TRUE(signed_get("/account/balance"));
  ASSERT_TRUE(signed_get("/account/balance"));
  set_sim_clock_ms(kT0Ms - 1000);
  ASSERT_TRUE(signed_get("/rig//", "?x=1"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(nonce_of(requests[0]), kT0Ms);
  EXPECT_EQ(nonce_of(requests[1]), kT0Ms + 1);
  EXPECT_EQ(nonce_of(requests[2]), kT0Ms + 2);
  EXPECT_EQ(agent_.last_nonce, kT0Ms + 2);
  EXPECT_EQ(requests[2].target, kApi + "/rig//?x=1");
  EXPECT_EQ(requests[0].header("x-api-key"), "key");
  EXPECT_EQ(requests[0].header("x-api-sign"),
            hmac_sha1_hex("secret", "key" + std::to_string(kT0Ms) + "/account/balance"));
  EXPECT_EQ(requests[2].header("x-api-sign"),
            hmac_sha1_hex("secret", "key" + std::to_string(kT0Ms + 2) + "/rig"));
  // The headers go in this order.
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers)
    if (name.starts_with("x-api-")) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-api-key", "x-api-nonce", "x-api-sign"}));
}

TEST_F(MrrClientTest, ANonceSavedByAnEarlierRunStaysAhead) {
  server_.route("", kApi, [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, "{}"};
  });
  agent_.last_nonce = kT0Ms + 50000;
  ASSERT_TRUE(signed_get("/rental"));
  EXPECT_EQ(nonce_of(server_.requests().at(0)), kT0Ms + 50001);
}

TEST_F(MrrClientTest, AnswersAreTakenByTheirBodyNotTheirStatus) {
  server_.route("", kApi + "/refused", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{401, R"({"success":false,"data":{"message":"bad sign"}})"};
  });
  server_.route("", kApi + "/html", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, "<html>maintenance</html>", "text/html"};
  });
  const auto refused = signed_get("/refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(mrr_error_message(*refused), "bad sign");
  EXPECT_FALSE(signed_get("/html"));
  EXPECT_EQ(mrr_error_message(parse_json(R"({"message":"m"})").value()), "m");
  EXPECT_EQ(mrr_error_message(parse_json(R"({"message":5})").value()), std::nullopt);

  agent_.credentials.reset();
  EXPECT_FALSE(signed_get("/refused"));
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(MrrClientTest, ARentalBodyIsCompactJsonWithItsContentType) {
  const HttpRequest put = mrr_request("PUT", "/rental", "", Json{{"rig", 5}, {"currency", "BTC"}},
                                      &*agent_.credentials, 7);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.body, R"({"currency":"BTC","rig":5})");
  EXPECT_EQ(put.headers.back(),
            (std::pair<std::string, std::string>{"content-type", "application/json"}));
  EXPECT_EQ(mrr_request("DELETE", "/x", "", std::nullopt, nullptr, 0).method, "GET");
  EXPECT_TRUE(mrr_request("GET", "/x", "", std::nullopt, nullptr, 0).headers.empty());
}

TEST(MrrRentAnswer, EachAnswerMeansOneThing) {
  using K = MrrRentAnswer::Kind;
  struct Case {
    const char* name;
    long status;  // 0: no answer
    const char* body;
    K want;
    int64_t rental = 0;
    const char* reason = "";
  };
  const Case cases[] = {
      {"2xx readable", 200, R"({"success":true,"data":{"id":9001,"price":{"paid":"0.0001"}}})",
       K::kRented, 9001},
      {"2xx id as text", 200, R"({"success":true,"data":{"id":"77"}})", K::kRented, 77},
      {"2xx unreadable", 200, "<html>ok</html>", K::kUnclear},
      {"2xx without success", 200, R"({"data":{"id":5}})", K::kUnclear},
      {"2xx without an id", 200, R"({"success":true,"data":{}})", K::kUnclear},
      {"2xx with id 0", 200, R"({"success":true,"data":{"id":0}})", K::kUnclear},
      {"2xx refusal", 200, R"({"success":false,"data":{"message":"rig is rented"}})", K::kRefused,
       0, "rig is rented"},
      {"4xx with reason", 400, R"({"success":false,"message":"too short"})", K::kRefused, 0,
       "too short"},
      {"4xx without reason", 400, R"({"success":false})", K::kRefused, 0, "no reason given"},
      {"4xx that says nothing", 400, "{}", K::kUnclear},
      {"5xx with a refusal body", 502, R"({"success":false,"message":"gateway"})", K::kUnclear},
      {"5xx with a code", 500, R"({"success":true,"code":5,"data":{"id":3}})", K::kUnclear},
      {"503 plain", 503, "down", K::kUnclear},
      {"no answer", 0, "", K::kUnclear},
  };
  for (const Case& c : cases) {
    std::expected<HttpResponse, std::string> sent = std::unexpected(std::string("timed out"));
    if (c.status != 0) sent = HttpResponse{.status = c.status, .body = c.body};
    const MrrRentAnswer got = mrr_rent_answer(sent);
    EXPECT_EQ(got.kind, c.want) << c.name;
    EXPECT_EQ(got.rental_id, c.rental) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace zorv::mrr
