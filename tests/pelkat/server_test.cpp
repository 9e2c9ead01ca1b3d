// The dashboard server over loopback: heads, limits, keys and answers.
#include <fmt/format.h>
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

TEST(PelkatServer, OnlyImagesMayBeCached) {
  ServerRig rig;
  const std::string png = get(rig.port, "/pelkat-192.png?v=1.10.2");
  EXPECT_EQ(status_line(png), "HTTP/1.1 200 OK");
  EXPECT_NE(png.find("\r\nCache-Control: public, max-age=604800\r\n"), std::string::npos);
  for (const char* path : {"/icon.svg", "/", "/manifest.json", "/sw.js", "/exchange"}) {
    const std::string a = get(rig.port, path);
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK") << path;
    EXPECT_NE(a.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << path;
  }
  EXPECT_NE(get(rig.port, "/sw.js").find("application/javascript; charset=utf-8"),
            std::string::npos);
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

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::body_of;
using test::get;
using test::RawClient;
using test::ServerRig;
using test::status_line;

// Waits until the server has accepted (and counted) n connections from the rig's clients.
void settle() { std::this_thread::sleep_for(200ms); }

TEST(PelkatConnections, TwentyFifthIdleLoopbackConnectionIsClosedAtOnce) {
  ServerRig rig;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 24; ++i) idle.push_back(std::make_unique<RawClient>(rig.port));
  settle();
  RawClient extra(rig.port);
  ASSERT_TRUE(extra.connected());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(extra.read_all(3s), "");
  EXPECT_TRUE(extra.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(PelkatConnections, ThirtyThirdConnectionWaitsForAPermit) {
  ServerRig rig;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 24; ++i) idle.push_back(std::make_unique<RawClient>(rig.port));
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawClient>(rig.port, "127.0.0.2"));
  settle();
  RawClient waiting(rig.port, "127.0.0.3");
  ASSERT_TRUE(waiting.connected());
  waiting.send("GET /api/status?k=" + rig.keys->owner + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(waiting.read_all(1s), "");
  EXPECT_FALSE(waiting.closed());
  idle.front()->close();
  EXPECT_EQ(status_line(waiting.read_all(3s)), "HTTP/1.1 200 OK");
}

TEST(PelkatConnections, AfterThreeHundredBadConnectionsFreshOnesAreAnswered) {
  PelkatLimits limits;
  limits.head_deadline = 300ms;
  ServerRig rig(limits);
  std::vector<std::thread> workers;
  for (int w = 0; w < 10; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 30; ++i) {
        RawClient c(rig.port, "127.0.0." + std::to_string(10 + w));
        switch ((w + i) % 4) {
          case 0:  // a stall past the deadline
            c.read_all(1s);
            break;
          case 1:  // too large
            c.send("GET / HTTP/1.1\r\nX: " + std::string(17000, 'x'));
            c.read_all(1s);
            break;
          case 2:  // a reset in the middle of the head
            c.send("GET /api/sta");
            break;
          default:  // half a head, then gone
            c.send("GET / HTTP/1.1\r\n");
            c.shutdown_send();
            break;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  std::vector<std::unique_ptr<RawClient>> fresh;
  for (int i = 0; i < 24; ++i) {
    rig.keys->add("fresh-" + std::to_string(i), "fresh" + std::to_string(i), DashboardRole::kFull);
    fresh.push_back(std::make_unique<RawClient>(rig.port));
    fresh.back()->send("GET /api/status?k=fresh-" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
  }
  for (auto& c : fresh) EXPECT_EQ(status_line(c->read_all(5s)), "HTTP/1.1 200 OK");
}

TEST(PelkatConnections, APeerThatNeverReadsIsDroppedAtTheWriteDeadline) {
  PelkatLimits limits;
  limits.write_deadline = 1s;
  ServerRig rig(limits);
  rig.snapshot->set("\"" + std::string(32 * 1024 * 1024, 'x') + "\"");
  RawClient hog(rig.port);
  hog.send("GET /api/status?k=" + rig.keys->owner + " HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(2500ms);
  rig.snapshot->set("{}");
  // Its in-flight place and address slot are free again: the owner key answers at once.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(status_line(get(rig.port, "/api/status?k=" + rig.keys->owner)), "HTTP/1.1 200 OK");
  std::string got = hog.read_all(3s);
  EXPECT_TRUE(hog.closed());
  EXPECT_LT(got.size(), 32u * 1024 * 1024);
}

TEST(PelkatConnections, ManyClientsReadWholeSnapshotsWhileTheCellChanges) {
  PelkatLimits limits;
  limits.bucket_tokens = 1e9;
  ServerRig rig(limits);
  for (int a = 0; a < 10; ++a)
    rig.keys->add("key-" + std::to_string(a), "key" + std::to_string(a) + "000000",
                  DashboardRole::kFull);
  const auto paint = [&](int v) {
    rig.snapshot->set("{\"v\":" + std::to_string(v) + ",\"pad\":\"" +
                      std::string(40000, static_cast<char>('a' + v % 26)) + "\"}");
  };
  // The first large snapshot is in the cell before any client connects, however late the
  // painter thread gets to run on a loaded machine.
  paint(0);
  std::atomic<bool> done{false};
  rig.snapshot->set("{\"v\":0,\"pad\":\"" + std::string(40000, 'a') + "\"}");
  std::thread painter([&] {
    for (int v = 1; !done; ++v) {
      paint(v);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::atomic<int> ok{0}, bad{0}, refused{0};
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  std::vector<std::thread> clients;
  for (int c = 0; c < 200; ++c) {
    clients.emplace_back([&, c] {
      const int a = c % 10;
      const auto started = std::chrono::steady_clock::now();
      RawClient client(rig.port, "127.0.0." + std::to_string(20 + a));
      client.send("GET /api/status?k=key-" + std::to_string(a) + " HTTP/1.1\r\n\r\n");
      const std::string answer = client.read_all();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      if (status_line(answer) == "HTTP/1.1 200 OK") {
        const std::string body = body_of(answer);
        const auto parsed = parse_json(body);
        const bool whole = parsed && body.size() > 40000 &&
                           body.find_first_not_of(body[body.size() - 3], 30) >= body.size() - 2;
        (whole ? ok : bad)++;
        if (!whole) {
          std::lock_guard lock(seen_mutex);
          seen.push_back(fmt::format("a 200 answer of {} bytes, body {} bytes, closed {}: {}",
                                     answer.size(), body.size(), client.closed(),
                                     answer.substr(0, 300)));
        }
      } else if (status_line(answer) == "HTTP/1.1 429 Too Many Requests") {
        refused++;
      } else {
        bad++;
        std::lock_guard lock(seen_mutex);
        seen.push_back(fmt::format("connected {} closed {} after {} ms: {}", client.connected(),
                                   client.closed(), took.count(), answer.substr(0, 200)));
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  painter.join();
  EXPECT_EQ(bad.load(), 0) << (seen.empty() ? std::string() : seen[0]);
  EXPECT_EQ(ok.load() + refused.load(), 200);
  EXPECT_GT(ok.load(), 150);
}

}  // namespace
}  // namespace zorv
