// The dashboard server over loopback: heads, limits, keys and answers.
#include <gtest/gtest.h>

#include "pelkat_server_fixture.hpp"
#include "platform/json.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::body_of;
using test::get;
using test::RawClient;
using test::ServerRig;
using test::status_line;

TEST(PelkatServer, StatusWithTheOwnerKeyInTheQueryOrAsBearer) {
  ServerRig rig;
  ASSERT_NE(rig.port, 0);
  const std::string a = get(rig.port, "/api/status?k=" + rig.keys->owner);
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(a), R"({"ts":1,"wallet_sats":5,"orders":[1,2]})");
  EXPECT_NE(a.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(a.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(a.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
  const std::string b = get(rig.port, "/api/status", {"Authorization: bearer " + rig.keys->owner});
  EXPECT_EQ(status_line(b), "HTTP/1.1 200 OK");
  EXPECT_EQ(rig.log->count("view"), 2u);
  const auto entries = rig.log->entries();
  EXPECT_EQ(entries[0].view, "status");
  EXPECT_EQ(entries[0].status, 200);
  EXPECT_EQ(entries[0].peer, "127.0.0.1");
  EXPECT_EQ(entries[0].who->first, "owner");
}

TEST(PelkatServer, FinanceKeyGetsTheFilteredSnapshot) {
  ServerRig rig;
  rig.keys->add("finance-key", "fin0000000", DashboardRole::kFinance);
  const std::string a = get(rig.port, "/api/status", {"Authorization: Bearer finance-key"});
  EXPECT_EQ(body_of(a),
            R"({"hidden":["orders"],"orders_count":2,"role":"finance","ts":1,"wallet_sats":5})");
}

TEST(PelkatServer, WrongKeyIsRefusedAfterThePause) {
  ServerRig rig;
  const auto start = std::chrono::steady_clock::now();
  const std::string a = get(rig.port, "/api/status?k=nope");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(status_line(a), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(body_of(a), R"({"error":"bad key"})");
  EXPECT_EQ(rig.log->count("bad_key"), 1u);
}

TEST(PelkatServer, MethodAndPathRules) {
  ServerRig rig;
  RawClient head(rig.port);
  head.send("HEAD / HTTP/1.1\r\n\r\n");
  const std::string h = head.read_all();
  EXPECT_EQ(status_line(h), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(body_of(h), "read-only");
  RawClient lower(rig.port);
  lower.send("get / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(lower.read_all()), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(status_line(get(rig.port, "/INDEX.HTML")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(get(rig.port, "/index.html?x=1")), "HTTP/1.1 200 OK");
  for (const char* target : {"http://x/api/status", "//api/status", "/%2e%2e/api/status",
                             "/api/status/", "/api/fleet"}) {
    const std::string a = get(rig.port, std::string(target) + "?k=" + rig.keys->owner);
    EXPECT_EQ(status_line(a), "HTTP/1.1 404 Not Found") << target;
  }
}

TEST(PelkatServer, HeadAtTheCapIsAnsweredOneMoreByteIsTooLarge) {
  ServerRig rig;
  auto head_of = [&](size_t total) {
    std::string start = "GET /api/status?k=" + rig.keys->owner + " HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'a') + end;
  };
  {
    RawClient c(rig.port);
    const std::string h = head_of(16384);
    ASSERT_EQ(h.size(), 16384u);
    c.send(h);
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 200 OK");
  }
  {
    RawClient c(rig.port);
    c.send(head_of(16385));
    const std::string a = c.read_all();
    EXPECT_EQ(status_line(a), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_NE(a.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(body_of(a), "request too large");
  }
  {
    RawClient c(rig.port);
    c.send("GET / HTTP/1.1\r\nX-Pad: " + std::string(16385, 'b'));
    // Answered at once, without waiting for the rest of the head or the deadline.
    const auto start = std::chrono::steady_clock::now();
    const std::string a = c.read_all(3s);
    EXPECT_EQ(status_line(a), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(PelkatServer, LineFeedsOnlyAndAHeadClosedWithoutItsBlankLine) {
  ServerRig rig;
  RawClient lf(rig.port);
  lf.send("GET /api/status?k=" + rig.keys->owner + "\n\n");
  EXPECT_EQ(status_line(lf.read_all()), "HTTP/1.1 200 OK");
  RawClient half(rig.port);
  half.send("GET /api/status HTTP/1.1\r\nAuthorization: Bearer " + rig.keys->owner + "\r\n");
  half.shutdown_send();
  EXPECT_EQ(status_line(half.read_all()), "HTTP/1.1 200 OK");
  RawClient two(rig.port);
  two.send("GET /index.html HTTP/1.1\r\n\r\nGET /api/status HTTP/1.1\r\n\r\n");
  const std::string a = two.read_all();
  EXPECT_EQ(a.find("HTTP/1.1", 10), std::string::npos);
}

TEST(PelkatServer, SplitTerminatorsAreFound) {
  ServerRig rig;
  const std::string request = "GET /api/status?k=" + rig.keys->owner + " HTTP/1.1\r\n\r\n";
  for (size_t cut = request.size() - 4; cut < request.size(); ++cut) {
    RawClient c(rig.port);
    c.send(request.substr(0, cut));
    std::this_thread::sleep_for(30ms);
    c.send(request.substr(cut));
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 200 OK") << cut;
  }
}

TEST(PelkatServer, SilentAndSlowClientsAreClosedAtTheDeadlineWithNothingWritten) {
  ServerRig rig;
  RawClient silent(rig.port);
  RawClient slow(rig.port);
  std::thread dribble([&] {
    const std::string text = "GET / HTTP/1.1\r\nX: " + std::string(200, 'a');
    for (char c : text) {
      if (!slow.send(std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_all(8s), "");
  EXPECT_TRUE(silent.closed());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(slow.read_all(3s), "");
  EXPECT_TRUE(slow.closed());
  dribble.join();
}

}  // namespace
}  // namespace zorv
