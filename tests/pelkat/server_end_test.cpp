// The end of the dashboard server: ending its task stops and joins everything it started, waits
// for its blocking calls still out and closes every connection, whatever was in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pelkat_server_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::ServerRig;

class ServerEnd : public ::testing::Test {
 protected:
  // Ends the server on a thread of its own while a call is held, and lets the call go once the
  // end is under way; true when the end waited for it.
  bool end_waits_for(std::unique_ptr<ServerRig>& rig, test::CallHold& hold) {
    std::atomic<bool> ended{false};
    std::thread ender([&] {
      rig.reset();
      ended = true;
    });
    // Time for the end to reach the held call; it cannot finish before the call is let go.
    std::this_thread::sleep_for(100ms);
    const bool waited = !ended;
    hold.let_go();
    ender.join();
    return waited;
  }
  bool wait_for_bad_keys(ServerRig& rig, size_t n) {
    for (int i = 0; i < 1000 && rig.log->count("bad_key") < n; ++i)
      std::this_thread::sleep_for(10ms);
    return rig.log->count("bad_key") >= n;
  }

  test::TempDir dir_;
  test::ScopedChdir cd_{dir_.path()};
};

TEST_F(ServerEnd, AUsersFileCheckInFlightIsWaitedFor) {
  PelkatLimits limits;
  limits.users_file_check = 20ms;
  auto rig = std::make_unique<ServerRig>(limits);
  ASSERT_NE(rig->port, 0);
  const auto keys = rig->keys;
  keys->checks_hold.hold();
  ASSERT_TRUE(keys->checks_hold.wait_for_held_call(10s));
  EXPECT_TRUE(end_waits_for(rig, keys->checks_hold));
  EXPECT_EQ(keys->checks_hold.let_through(), 1u);
}

TEST_F(ServerEnd, AUsersFileReloadInFlightIsWaitedForAndItsClientClosed) {
  auto rig = std::make_unique<ServerRig>();
  ASSERT_NE(rig->port, 0);
  const auto keys = rig->keys;
  keys->reload_each_request = true;
  keys->reload_hold.hold();
  RawClient client(rig->port);
  ASSERT_TRUE(client.send("GET /api/status?k=" + keys->owner + " HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(keys->reload_hold.wait_for_held_call(10s));
  EXPECT_TRUE(end_waits_for(rig, keys->reload_hold));
  EXPECT_EQ(client.read_all(5s), "");
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(keys->checks, 0);
}

// One permit, held by a connection in its bad-key pause: the loops that the other connections
// wake wait for it when the server ends, and each connection is closed unanswered.
TEST_F(ServerEnd, LoopsWaitingForAPermitAreLetGoWithTheirConnectionsClosed) {
  PelkatLimits limits;
  limits.connections = 1;
  limits.bad_key_pause = 60s;
  auto rig = std::make_unique<ServerRig>(limits);
  ASSERT_NE(rig->port, 0);
  RawClient holder(rig->port);
  ASSERT_TRUE(holder.send("GET /api/status?k=wrong HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(wait_for_bad_keys(*rig, 1));
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(std::make_unique<RawClient>(rig->port, "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(
        waiting.back()->send("GET /api/status?k=" + rig->keys->owner + " HTTP/1.1\r\n\r\n"));
  }
  // Time for the loops these connections wake to find no permit and wait for one.
  std::this_thread::sleep_for(100ms);
  rig.reset();
  EXPECT_EQ(holder.read_all(5s), "");
  EXPECT_TRUE(holder.closed());
  for (auto& c : waiting) {
    EXPECT_EQ(c->read_all(5s), "");
    EXPECT_TRUE(c->closed());
  }
}

}  // namespace
}  // namespace zorv
