// The status fetch against a loopback HTTPS server with a certificate made for the test: the
// request it sends, the failure word of every kind of answer, the body cap and the time-out.
#include "fleet/fleet_client.hpp"

#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::TlsServer;

// Each test sets the handler of a loopback TlsServer, runs the status fetch through fetch(), and
// compares the outcome word; the server's own record of requests then shows what left the client.
// The handler is set before the fetch that needs it. This body is the good answer the handlers
// share: its ts is a fixed moment in the past and the fetch still succeeds, so the age of an
// answer is not judged at this level.
const std::string kGood = R"({"ts":)" + std::to_string(1'700'000'000) + R"(,"version":"1.10.2"})";

// The server's CA file is what lets the handshake pass; a client built without it ends in "network
// error" below.
FleetClient trusting(const TlsServer& server, std::chrono::milliseconds timeout = 3000ms) {
  auto client = pelkat_fleet_user_agent(timeout, HttpClientOptions{.ca_file = server.ca_file()});
  EXPECT_TRUE(client.has_value());
  return *client;
}

// as_set keeps the address as written, so https to loopback reaches the server; site_status_url
// would rewrite it in this build.
std::expected<Json, PollFailure> fetch(const FleetClient& client, const std::string& url,
                                       std::string key = "site-key-1") {
  return test::run_task(fetch_site_status_in_time(client, OutboundUrl::as_set(url), key));
}

std::string word(const std::expected<Json, PollFailure>& r) {
  return r ? std::string("ok") : r.error().text;
}

TEST(FleetFetch, SendsTheKeyAndOurNameAndReadsTheAnswer) {
  test::TempDir dir;
  TlsServer server(dir.path());
  server.set_handler([](const TlsServer::Request&) { return TlsServer::answer(200, kGood); });
  const auto r = fetch(trusting(server), server.url("/api/status"), "abc12345");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["version"], "1.10.2");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/status");
  // value_or("") turns a missing header into a plain mismatch.
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer abc12345");
  EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "ZORV-PELKAT-Fleet/1.10.2");
  EXPECT_EQ(requests[0].header("Accept").value_or(""), "application/json");
}

TEST(FleetFetch, StatusTable) {
  test::TempDir dir;
  TlsServer server(dir.path());
  server.set_handler([](const TlsServer::Request& r) {
    // The path carries the wanted status, so one handler serves the whole table: "/s/429" is cut
    // after its last slash and answered with 429.
    const int status = std::stoi(r.target.substr(r.target.rfind('/') + 1));
    const std::string extra = status == 302 ? "Location: https://127.0.0.1:9/x\r\n" : "";
    // The failing statuses carry the good body too, except 204, which may have none. The status
    // alone must decide the word.
    return TlsServer::answer(status, status == 204 ? "" : kGood, extra);
  });
  const FleetClient client = trusting(server);
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "key rejected"},
      {403, "unexpected answer"},
      {404, "unexpected answer"},
      {204, "unexpected answer"},
      {302, "redirect (not followed)"},
      {429, "site busy"},
      {503, "site busy"},
      {502, "site error"},
      {500, "site error"},
  };
  for (const auto& [status, want] : cases) {
    const auto r = fetch(client, server.url("/s/" + std::to_string(status)));
    EXPECT_EQ(word(r), want) << status;
    // A success has no error to read, and the check above has already reported it.
    if (!r) {
      EXPECT_EQ(r.error().state, poll_failure(want).state) << status;
    }
  }
  EXPECT_EQ(server.requests().size(), cases.size());  // the redirect was not followed
}

// The cap is 2,000,000 bytes: exactly that much is accepted and one byte more is refused, whether
// the length is announced or only found while reading.
TEST(FleetFetch, BodyCapOnDeclaredAndStreamedLength) {
  test::TempDir dir;
  TlsServer server(dir.path());
  const std::string head = R"({"ts":1700000000,"pad":")";
  auto body_of = [&](size_t total) {
    // The 2 is the closing quote and brace. For 2,000,000 bytes the head takes 24, which leaves
    // 1,999,974 letters of padding; a total below 26 would wrap round.
    return head + std::string(total - head.size() - 2, 'a') + "\"}";
  };
  server.set_handler([&](const TlsServer::Request& r) -> std::string {
    if (r.target == "/exact") return TlsServer::answer(200, body_of(2'000'000));
    // Only one byte of body follows, so the refusal has to come from the declared length.
    if (r.target == "/declared")
      return "HTTP/1.1 200 X\r\nContent-Length: 2000001\r\nConnection: close\r\n\r\n{";
    const std::string body = body_of(2'000'001);
    char size[32];
    // A chunk starts with its size in hex, here 1e8481 for 2,000,001. Without a Content-Length the
    // client learns the size only by counting.
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           std::string(size) + body + "\r\n0\r\n\r\n";
  });
  const FleetClient client = trusting(server);
  EXPECT_EQ(word(fetch(client, server.url("/exact"))), "ok");
  EXPECT_EQ(word(fetch(client, server.url("/declared"))), "answer too large");
  EXPECT_EQ(word(fetch(client, server.url("/streamed"))), "answer too large");
}

TEST(FleetFetch, SilentSiteTimesOutInTime) {
  test::TempDir dir;
  TlsServer server(dir.path());
  server.set_handler([&](const TlsServer::Request&) {
    server.sleep_unless_stopped(30s);
    return std::string();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = fetch(trusting(server, 1000ms), server.url("/api/status"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(word(r), "timeout");
  EXPECT_EQ(r.error().state, SiteState::kUnreachable);
  // The lower bound shows that the fetch waited for its 1000 ms limit instead of failing early;
  // the upper one leaves 500 ms for building the client, the handshake and scheduling.
  EXPECT_GE(took, 900ms);
  EXPECT_LE(took, 1500ms);
}

TEST(FleetFetch, KeyNeverLeavesWithoutCheckedHttps) {
  test::TempDir dir;
  TlsServer server(dir.path());
  server.set_handler([](const TlsServer::Request&) { return TlsServer::answer(200, kGood); });
  // A client that does not trust the test certificate: the handshake fails, nothing is sent.
  auto untrusting = pelkat_fleet_user_agent(3000ms);
  ASSERT_TRUE(untrusting);
  EXPECT_EQ(word(fetch(*untrusting, server.url("/api/status"))), "network error");
  // Plain http (what the sandbox rewrite makes of every address): no connection at all.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/status";
  EXPECT_EQ(word(fetch(trusting(server), plain)), "could not connect");
  EXPECT_TRUE(server.requests().empty());
  // The one connection is the failed handshake above; the plain http attempt must not add a
  // second.
  EXPECT_EQ(server.connection_count(), 1u);
  // Nothing listening: could not connect.
  const uint16_t closed = [] {
    // The server takes a port and is destroyed when the lambda returns, which leaves a port number
    // that was just given up.
    test::TempDir d;
    TlsServer gone(d.path());
    return gone.port();
  }();
  EXPECT_EQ(word(fetch(trusting(server), "https://127.0.0.1:" + std::to_string(closed) + "/x")),
            "could not connect");
}

TEST(FleetFetch, StatusAddressGoesThroughTheRules) {
  EXPECT_FALSE(site_status_url(std::nullopt));
  EXPECT_FALSE(site_status_url(std::string("http://farm-a.tailnet-name.ts.net")));
  EXPECT_FALSE(site_status_url(std::string("https://example.com")));
  const auto url = site_status_url(std::string("https://farm-a.tailnet-name.ts.net/"));
  ASSERT_TRUE(url);
  // The rewritten text has something else in front, so only the tail is compared. It also shows
  // that the trailing slash of the input is not doubled.
  EXPECT_NE(url->text().find("farm-a.tailnet-name.ts.net/api/status"), std::string::npos);
  EXPECT_FALSE(url->text().starts_with("https://"));  // this build rewrites every address
}

}  // namespace
}  // namespace zorv
