#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "support/run_task.hpp"
#include "support/scripted_server.hpp"

namespace zorv {
namespace {

using test::run_task;

using namespace std::chrono_literals;
using test::ScriptedServer;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = HttpClient::create();
    ASSERT_TRUE(made.has_value()) << made.error();
    client = *made;
  }
  HttpRequest request(std::string method, const std::string& path) {
    return HttpRequest{.method = std::move(method),
                       .url = OutboundUrl::as_set(server.base_url() + path)};
  }
  ScriptedServer server;
  std::shared_ptr<HttpClient> client;
};

TEST_F(HttpClientTest, GetSendsHeadersAndReadsTheAnswer) {
  server.route("GET", "/v1/", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{201, "{\"ok\":true}", "application/json", {{"X-Reply", "yes"}}};
  });
  auto req = request("GET", "/v1/orders?limit=5");
  req.headers = {{"X-Api-Key", "key-123"}, {"Accept", "application/json"}};
  auto r = client->perform(req);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_EQ(r->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(r->header("X-Missing"), std::nullopt);

  ASSERT_EQ(server.request_count(), 1u);
  auto seen = server.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/v1/orders");
  EXPECT_EQ(seen.query, "limit=5");
  EXPECT_EQ(seen.header("user-agent"), "zorv/1.10.2");
  EXPECT_EQ(seen.header("x-api-key"), "key-123");
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("Expect"), std::nullopt);
}

TEST_F(HttpClientTest, MethodsWithBodies) {
  server.route("", "/", [](const ScriptedServer::Request& r) {
    return ScriptedServer::Response{200, r.method + ":" + r.body};
  });
  for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    for (std::string body :
         {std::string("{\"price\":1.5}"), std::string(), std::string(3 << 20, 'b')}) {
      auto req = request(method, "/orders");
      req.headers = {{"Content-Type", "application/json"}};
      req.body = body;
      auto r = client->perform(req);
      ASSERT_TRUE(r.has_value()) << method << ": " << r.error();
      EXPECT_EQ(r->body, method + ":" + body) << method;
      EXPECT_EQ(server.requests().back().header("content-type"), "application/json");
    }
  }
}

TEST_F(HttpClientTest, StatusIsReturnedAndRedirectsAreNotFollowed) {
  server.route("GET", "/moved", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{302, "", "text/plain", {{"Location", "/elsewhere"}}};
  });
  server.route("GET", "/broken", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{503, "busy", "text/plain"};
  });
  struct Case {
    std::string path;
    long status;
    std::string body;
  } cases[] = {{"/nowhere", 404, "not found"}, {"/broken", 503, "busy"}, {"/moved", 302, ""}};
  for (const auto& c : cases) {
    auto r = client->perform(request("GET", c.path));
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  EXPECT_EQ(server.request_count(), 3u);  // "/elsewhere" was never asked for

  auto follow = request("GET", "/moved");
  follow.follow_redirects = true;
  auto r = client->perform(follow);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(server.requests().back().path, "/elsewhere");
}

TEST_F(HttpClientTest, BodyCap) {
  server.route("GET", "/big", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, std::string(2000, 'z')};
  });
  struct Case {
    size_t max_body;
    bool ok;
  } cases[] = {{2000, true}, {1999, false}, {10, false}};
  for (const auto& c : cases) {
    auto req = request("GET", "/big");
    req.max_body = c.max_body;
    auto r = client->perform(req);
    EXPECT_EQ(r.has_value(), c.ok) << c.max_body;
    if (!r) {
      EXPECT_NE(r.error().find("larger than the limit of " + std::to_string(c.max_body) + " bytes"),
                std::string::npos)
          << r.error();
    }
  }
}

TEST_F(HttpClientTest, ABodyPastTheLimitCanBeCountedInsteadOfFailing) {
  server.route("GET", "/big", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, std::string(2000, 'z')};
  });
  struct Case {
    size_t max_body;
    bool cut;
  } cases[] = {{2000, false}, {1999, true}, {10, true}};
  for (const auto& c : cases) {
    auto req = request("GET", "/big");
    req.max_body = c.max_body;
    req.count_past_limit = true;
    auto r = client->perform(req);
    ASSERT_TRUE(r.has_value()) << c.max_body << ": " << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body_cut, c.cut) << c.max_body;
    EXPECT_EQ(r->body_length, 2000u) << c.max_body;
    EXPECT_EQ(r->body.size(), c.cut ? 0u : 2000u) << c.max_body;
  }
}

TEST_F(HttpClientTest, TimeOut) {
  server.route("GET", "/slow", [this](const ScriptedServer::Request&) {
    server.sleep_unless_stopped(20s);
    return ScriptedServer::Response{200, "{}"};
  });
  auto req = request("GET", "/slow");
  req.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = client->perform(req);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("Timeout"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

TEST_F(HttpClientTest, ErrorTextsNameTheHostButNeverHeaderValues) {
  const std::string secret = "sk-live-0123456789abcdef";
  server.route("GET", "/slow", [this](const ScriptedServer::Request&) {
    server.sleep_unless_stopped(20s);
    return ScriptedServer::Response{};
  });
  server.route("GET", "/big", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, std::string(5000, 'z')};
  });
  server.route("GET", "/cut", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{.body = std::string(80, 'z'), .cut_body_after = 20};
  });
  server.route("GET", "/hangup", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{.close_without_answer = true};
  });
  struct Case {
    std::string url;
    HttpHeaders headers;
    std::string expected;  // part of the error text
    HttpFailure kind;
  } cases[] = {
      {"http://127.0.0.1:9/v1?key=" + secret,
       {{"X-Auth", secret}},
       "127.0.0.1",
       HttpFailure::kConnect},
      {server.base_url() + "/slow?key=" + secret,
       {{"X-Auth", secret}},
       "Timeout",
       HttpFailure::kTimeout},
      {server.base_url() + "/big",
       {{"Authorization", "Bearer " + secret}},
       "larger than",
       HttpFailure::kBodyTooLarge},
      {server.base_url() + "/big",
       {{"X-Auth", secret + "\r\nX-Injected: 1"}},
       "invalid header \"X-Auth\"",
       HttpFailure::kOther},
      {server.base_url() + "/big",
       {{"X-Auth: " + secret, "v"}},
       "invalid header",
       HttpFailure::kOther},
      {"not a url " + secret, {{"X-Auth", secret}}, "not a valid URL", HttpFailure::kOther},
      {server.base_url() + "/cut?key=" + secret,
       {{"X-Auth", secret}},
       "partial file",
       HttpFailure::kBodyCutOff},
      {server.base_url() + "/hangup?key=" + secret,
       {{"X-Auth", secret}},
       "127.0.0.1",
       HttpFailure::kOther},
  };
  for (const auto& c : cases) {
    auto req = HttpRequest{.url = OutboundUrl::as_set(c.url), .headers = c.headers};
    req.timeout = 300ms;
    req.max_body = 100;
    auto r = client->perform(req);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("sk-live"), std::string::npos) << r.error();
    EXPECT_EQ(classify_http_error(r.error()), c.kind) << r.error();
  }
  // The injected header line never reached the server.
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.header("X-Injected"), std::nullopt);
}

TEST_F(HttpClientTest, GetJsonChecksStatusAndBody) {
  server.route("GET", "/json", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, "{\"a\":[1,2]}"};
  });
  server.route("GET", "/text", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, "<html>", "text/html"};
  });
  server.route("GET", "/down", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{503, "{\"error\":\"busy\"}"};
  });
  auto get = [&](const std::string& path) {
    return run_task(
        http_get_json(*client, OutboundUrl::as_set(server.base_url() + path), {{"X-Key", "k1"}}));
  };
  auto ok = get("/json");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)["a"][1], 2);
  EXPECT_EQ(server.requests().back().header("X-Key"), "k1");

  auto down = get("/down?token=abc");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), "HTTP 503 from " + server.base_url() + "/down");

  auto text = get("/text");
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("not JSON"), std::string::npos) << text.error();

  auto refused = run_task(http_get_json(*client, OutboundUrl::as_set("http://127.0.0.1:9/x")));
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(PercentEncode, KeepsAnyTextOnePathSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"acct_1-x~", "acct_1-x~"}, {"..", "%2E%2E"},       {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"sp ace%", "sp%20ace%25"}, {"\xC3\xA9", "%C3%A9"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_segment(in), out) << in;
}

}  // namespace
}  // namespace zorv
