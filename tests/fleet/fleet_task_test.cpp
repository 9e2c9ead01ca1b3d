// The fleet task's pieces: due sites and focus, recording results, this PC's own snapshot and
// the poll limiter's order.
#include "fleet/fleet_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "support/run_task.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600;

// The id "hq" makes a site this PC's own; other ids give remote ones.
std::shared_ptr<FleetTable> table_of(std::vector<std::string> ids) {
  FleetFile file;
  for (auto& id : ids) file.sites.push_back(FleetSite{.id = id, .name = id, .self = id == "hq"});
  auto table = fleet_timing(file);
  // Puts in the default timing, so the 15 s and 5 s intervals the tests count on hold whatever
  // fleet_timing had set.
  table->timing = FleetTiming{};
  return table;
}

// Asking changes the table: due_fleet_sites marks the sites it returns as in flight, so a second
// call leaves them out until they are cleared or their result is recorded.
std::vector<std::string> due_ids(FleetTable& t, int64_t now) {
  std::vector<std::string> ids;
  for (const auto& s : due_fleet_sites(t, now)) ids.push_back(s.id);
  return ids;
}

TEST(FleetTask, DueSitesInFlightAndFocus) {
  auto t = table_of({"a", "b"});
  EXPECT_EQ(due_ids(*t, kNow), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(due_ids(*t, kNow + 100).empty());  // both still in flight
  // Clearing a records no result, so its interval runs from its start at kNow and ends at kNow +
  // 15. The interval of b runs from its result at kNow + 8 and ends at kNow + 23. By then a is in
  // flight again, so b is returned alone.
  clear_in_flight(*t, "a");
  record_poll_result(*t, "b", PollResult{.failure = poll_failure("timeout")}, kNow + 8);
  EXPECT_TRUE(due_ids(*t, kNow + 14).empty());
  EXPECT_EQ(due_ids(*t, kNow + 15), (std::vector<std::string>{"a"}));
  EXPECT_EQ(due_ids(*t, kNow + 23), (std::vector<std::string>{"b"}));  // 15 s after its result
  record_poll_result(*t, "b", PollResult{.failure = poll_failure("timeout")}, kNow + 23);
  // While focus lasts, b is due 5 s after its result at kNow + 23, so at kNow + 28 and not yet at
  // kNow + 27.
  t->rows[1].focus_until = kNow + 60;
  EXPECT_TRUE(due_ids(*t, kNow + 27).empty());
  EXPECT_EQ(due_ids(*t, kNow + 28), (std::vector<std::string>{"b"}));  // the focus interval, 5 s
  // A result for an id that is not in the table must be ignored without harm.
  record_poll_result(*t, "gone", PollResult{.failure = poll_failure("timeout")}, kNow);
}

TEST(FleetTask, RecordingGoodFrozenAndFailedResults) {
  auto t = table_of({"a"});
  auto doc = std::make_shared<const Json>(Json{{"ts", kNow}});
  record_poll_result(*t, "a", PollResult{.site_ts = kNow, .document = doc}, kNow);
  // A reference into the table, so each check below sees what the latest recorded result left
  // behind.
  FleetSiteRow& row = t->rows[0];
  EXPECT_EQ(row.last_ok_at, kNow);
  EXPECT_EQ(row.snapshot, doc);
  record_poll_result(*t, "a", PollResult{.failure = poll_failure("site busy")}, kNow + 15);
  EXPECT_EQ(row.snapshot, doc);  // kept through other failures
  EXPECT_EQ(row.last_ok_at, kNow);
  auto older = std::make_shared<const Json>(Json{{"ts", kNow - 200}});
  // A frozen answer updates the site's own time but not last_ok_at, which stays at kNow: an answer
  // with old data does not count as a good one.
  record_poll_result(*t, "a", PollResult{.frozen = true, .site_ts = kNow - 200, .document = older},
                     kNow + 30);
  EXPECT_TRUE(row.frozen);
  EXPECT_EQ(row.last_ok_at, kNow);
  EXPECT_EQ(row.site_ts, kNow - 200);
  record_poll_result(*t, "a", PollResult{.failure = poll_failure("key rejected")}, kNow + 45);
  EXPECT_FALSE(row.snapshot);  // a rejected key drops what the site showed
  EXPECT_FALSE(row.frozen);
  // The last good answer is just 45 s old, within the 90 s limit, yet the rejected key decides the
  // state.
  EXPECT_EQ(site_state_of_row(row, kNow + 45, t->timing).first, SiteState::kKeyRejected);
}

TEST(FleetTask, OwnSnapshotFromMemory) {
  // Folds the outcome into one string, "ok" or "text/state", so that a single comparison checks
  // both the error text and its state.
  auto failure = [](std::string text) {
    SnapshotCell cell(std::move(text));
    auto r = read_own_snapshot(cell);
    return r ? std::string("ok")
             : r.error().text + "/" + std::string(site_state_word(r.error().state));
  };
  // An empty object parses but lacks what a snapshot needs, so its error differs from that of
  // broken JSON. Whitespace alone means nothing has been stored yet and is reported as no answer.
  EXPECT_EQ(failure("{}"), "wrong shape/error");
  EXPECT_EQ(failure("  \n"), "no answer yet/unreachable");
  EXPECT_EQ(failure("{"), "not JSON/error");
  // A site's answer that starts with a vertical tab is no JSON; nor is the hub's own.
  EXPECT_EQ(failure("\v{\"ts\":1767225600}"), "not JSON/error");
  EXPECT_EQ(failure(" \t{\"ts\":1767225600}\r\n"), "ok");
  EXPECT_EQ(failure(R"({"ts":1767225600,"x":")" + std::string(5000, 'x') + "\"}"), "ok");
  // A number as large as 1e30 does not make the snapshot fail; that one value is read as null.
  SnapshotCell cell(R"({"ts":1767225600,"big":1e30})");
  EXPECT_TRUE(read_own_snapshot(cell).value()["big"].is_null());
}

// The limiter is taken by value, so the coroutine's frame keeps it alive while it waits. `order`
// is a plain pointer and must outlive the coroutine. The slot is not given back here; the test's
// own release calls decide who goes next.
Task<void> take(std::shared_ptr<PollLimiter> limiter, int i, std::vector<int>* order) {
  co_await limiter->acquire();
  order->push_back(i);
}

TEST(FleetTask, LimiterHandsSlotsOutInOrder) {
  auto limiter = std::make_shared<PollLimiter>(2);
  std::vector<int> order;
  // The lambda is called in place, and its closure lives until the run_sync statement ends. The
  // coroutine reaches its captures through that closure, so the task has to finish within this
  // statement.
  test::run_sync([&]() -> Task<void> {
    // Takes both slots first, so that the three tasks started below have to queue.
    co_await limiter->acquire();
    co_await limiter->acquire();
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) asio::co_spawn(ex, take(limiter, i, &order), asio::detached);
    // Gives the spawned tasks time to reach acquire and line up; without the pause an empty list
    // would prove nothing.
    co_await sleep_real(std::chrono::milliseconds(100));
    EXPECT_TRUE(order.empty());
    limiter->release();
    co_await sleep_real(std::chrono::milliseconds(100));
    EXPECT_EQ(order, std::vector<int>{0});
    // Two releases in a row must wake two waiters, still in the order they queued: 1, then 2.
    limiter->release();
    limiter->release();
    co_await sleep_real(std::chrono::milliseconds(100));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  }());
}

}  // namespace
}  // namespace zorv
