// The server's events-log lines: binding, trust of identity headers, the users-file watcher.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "pelkat_server_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::get;
using test::ServerRig;
using test::status_line;

class ServerEvents : public ::testing::Test {
 protected:
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir_.file("zorv_events.log"))) return out;
    for (auto& l : test::lines_of(test::read_text(dir_.file("zorv_events.log"))))
      out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  test::TempDir dir_;
  test::ScopedChdir cd_{dir_.path()};
};

TEST_F(ServerEvents, LoopbackBindWritesNothingAndTrustsLoopbackHeaders) {
  ServerRig rig;
  get(rig.port, "/api/status?k=" + rig.keys->owner, {"Tailscale-User-Login: alice@example.com"});
  EXPECT_EQ(lines(), std::vector<std::string>{});
  const auto e = rig.log->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].login, "alice@example.com");
  EXPECT_EQ(e[0].via, "serve");
}

TEST_F(ServerEvents, AnyAddressBindWarnsOnceAndIgnoresIdentityHeaders) {
  ServerRig rig({}, "0.0.0.0");
  get(rig.port, "/api/status?k=" + rig.keys->owner,
      {"Tailscale-User-Login: alice@example.com", "X-Forwarded-For: 10.0.0.9"});
  get(rig.port, "/api/status?k=" + rig.keys->owner);
  const auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0],
            "PELKAT listens on 0.0.0.0 without encryption: keys and data cross the network as "
            "plain HTTP. Use ZORV_PELKAT_BIND=127.0.0.1 with tailscale serve.");
  EXPECT_EQ(l[1],
            "PELKAT listens on 0.0.0.0 (not this PC only), so it ignores Tailscale's identity "
            "headers: logins are not pinned or logged. Use ZORV_PELKAT_BIND=127.0.0.1 with "
            "tailscale serve.");
  const auto e = rig.log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].login, std::nullopt);
  EXPECT_EQ(e[0].peer, "127.0.0.1");
  EXPECT_EQ(e[0].via, "direct");
}

TEST_F(ServerEvents, LocalhostIsANameSoHeadersAreIgnored) {
  ServerRig rig({}, "localhost");
  ASSERT_NE(rig.port, 0);
  const auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].starts_with("PELKAT listens on localhost (not this PC only)")) << l[0];
}

TEST_F(ServerEvents, TrustOffWritesNoTrustLine) {
  ServerRig rig({}, "0.0.0.0", false);
  EXPECT_EQ(lines().size(), 1u);
}

TEST(BindHost, ThisPcOnly) {
  EXPECT_TRUE(bind_is_this_pc_only("127.0.0.1"));
  EXPECT_TRUE(bind_is_this_pc_only("127.9.8.7"));
  EXPECT_TRUE(bind_is_this_pc_only("::1"));
  EXPECT_FALSE(bind_is_this_pc_only("0.0.0.0"));
  EXPECT_FALSE(bind_is_this_pc_only("localhost"));
  EXPECT_FALSE(bind_is_this_pc_only("10.0.0.1"));
  EXPECT_FALSE(bind_is_this_pc_only("::"));
  EXPECT_FALSE(bind_is_this_pc_only(" 127.0.0.1"));
}

TEST_F(ServerEvents, ANewlineInTheBindHostStartsNoLine) {
  ServerRig rig({}, "127.0.0.1\nPELKAT started", true, 0, 500ms);
  EXPECT_EQ(rig.port, 0);
  const std::string text = test::read_text(dir_.file("zorv_events.log"));
  EXPECT_EQ(test::lines_of(text).size(), 1u) << text;
  EXPECT_NE(text.find("PELKAT could not start on 127.0.0.1 PELKAT started:0 yet (could not "
                      "resolve to any address) - trying again every 5 s"),
            std::string::npos)
      << text;
}

TEST_F(ServerEvents, APortInUseIsRetriedUntilItIsFree) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  PelkatLimits limits;
  limits.bind_retry = 200ms;
  std::thread release([&] {
    std::this_thread::sleep_for(700ms);
    ::close(blocker);
  });
  ServerRig rig(limits, "127.0.0.1", true, port);
  release.join();
  ASSERT_EQ(rig.port, port);
  const auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].starts_with(fmt::format("PELKAT could not start on 127.0.0.1:{} yet (", port)))
      << l[0];
  EXPECT_TRUE(l[0].ends_with(") - trying again every 0 s")) << l[0];
  EXPECT_TRUE(l[1].starts_with(fmt::format("PELKAT started on 127.0.0.1:{} after ", port))) << l[1];
  EXPECT_EQ(status_line(get(rig.port, "/api/status?k=" + rig.keys->owner)), "HTTP/1.1 200 OK");
}

TEST_F(ServerEvents, UsersFileWatcherReportsEachChangeOnce) {
  PelkatLimits limits;
  limits.users_file_check = 50ms;
  ServerRig rig(limits, "127.0.0.1", true, 0, 10s, "is not valid JSON");
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(rig.keys->mutex);
    rig.keys->error.reset();
  }
  std::this_thread::sleep_for(300ms);
  const auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0],
            "PELKAT: zorv_pelkat_users.json is not valid JSON - no named key works until it is "
            "fixed (the shared key still works). Check it with zorv --pelkat-user list.");
  EXPECT_EQ(l[1], "PELKAT: zorv_pelkat_users.json reads cleanly again");
  EXPECT_EQ(rig.log->count("users_file_bad"), 1u);
  const auto e = rig.log->entries()[0];
  EXPECT_EQ(e.peer, "127.0.0.1");
  EXPECT_EQ(e.view, "-");
  EXPECT_EQ(e.status, 0);
}

}  // namespace
}  // namespace zorv
