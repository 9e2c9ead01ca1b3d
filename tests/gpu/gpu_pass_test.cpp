#include "gpu/gpu_pass.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gpu/gpu_common.hpp"
#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'800'000'000;

const GpuPassWords kWords{.venue = "Test",
                          .market = "test",
                          .held = "box(es)",
                          .none = "boxes",
                          .pause_setting = "ZORV_TEST_PAUSED"};

// Rentals held in a list, every stop logged: a stop that works is taken by the venue, and the
// rental leaves the list at the next read (list_read).
class FakeParts final : public GpuStopParts {
 public:
  struct Rental {
    std::string id;
    std::string card;
    bool stuck = false;
  };
  std::vector<Rental> rentals;
  size_t asked = 0;  // rentals asked for and not listed
  bool fresh = true;
  bool stops_work = true;
  std::optional<std::string> wait;
  std::vector<std::string> log;
  int saves = 0;
  GpuStopMarks* marks = nullptr;  // where a stop the venue takes waits
  int64_t now = 0;

  // The venue carried out every stop it took: those rentals leave the list; the ids told done.
  std::vector<std::string> list_read() {
    std::erase_if(rentals, [&](const Rental& r) { return marks->sent.contains(r.id); });
    std::vector<std::string> ids, done;
    for (const Rental& r : rentals) ids.push_back(r.id);
    for (const auto& [id, stop] : gpu_stops_carried_out(*marks, ids)) done.push_back(id);
    return done;
  }

  bool list_fresh() const override { return fresh; }
  size_t listed() const override { return rentals.size(); }
  std::string listed_id(size_t position) const override { return rentals[position].id; }
  bool unlisted() const override { return asked > 0; }
  std::optional<std::string> fork_stuck(size_t position) const override {
    if (!rentals[position].stuck) return std::nullopt;
    return rentals[position].card;
  }
  Task<void> stop_listed(size_t position, std::string why) override {
    log.push_back(rentals[position].id + ": " + why);
    if (stops_work)
      gpu_stop_taken(*marks, rentals[position].id, GpuStopSent{.at = now, .why = why});
    co_return;
  }
  Task<void> stop_unlisted(std::string why) override {
    if (asked > 0) log.push_back("unlisted: " + why);
    if (stops_work) asked = 0;
    co_return;
  }
  std::optional<std::string> kill_wait() const override { return wait; }
  void save() override { ++saves; }
};

bool kill(FakeParts& parts, GpuStopMarks& marks, const std::optional<std::string>& reason,
          std::string& status, int64_t now, const GpuPassWords& words = kWords) {
  parts.marks = &marks;
  parts.now = now;
  return test::run_task(gpu_kill_stop(words, parts, marks, reason, status, now));
}

TEST(GpuPassGates, BlockReasonsInOrder) {
  const std::optional<std::string> none;
  const std::optional<std::string> hold = std::string("audit");
  struct Case {
    const char* name;
    std::optional<std::string> hold;
    bool live;
    bool btc_fresh;
    std::string coin;
    std::optional<std::string> pause;
    std::optional<std::string> want;
  } cases[] = {
      {"hold first", hold, false, false, "KAS", std::string("p"), "paused: audit - no new rentals"},
      {"then watching", none, false, false, "KAS", std::string("p"),
       "watching (to let ZORV rent: zorv --market test live)"},
      {"then the pause", none, true, false, "KAS", std::string("p"), "p"},
      {"then the coin", none, true, true, "prl", none,
       "paused: Test rentals mine Pearl, so set ZORV_CLORE_COIN=PRL (it is prl) to let ZORV rent "
       "and check them"},
      {"then the BTC price", none, true, false, "PRL", none,
       "paused: waiting for a BTC price, so Test spending counts toward your daily loss cap"},
      {"none", none, true, true, "PRL", none, none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_block_reason(kWords, c.hold, c.live, c.btc_fresh, c.coin, c.pause), c.want)
        << c.name;
  GpuPassWords vast_like = kWords;
  vast_like.holds = "no new rentals or re-bids";
  EXPECT_EQ(gpu_block_reason(vast_like, hold, true, true, "PRL", none),
            "paused: audit - no new rentals or re-bids");
  EXPECT_EQ(gpu_hold_text("x"), "paused: x - no new rentals");
}

TEST(GpuPassGates, BtcPriceFreshFor1800Seconds) {
  GpuCommon gpu;
  EXPECT_FALSE(gpu_btc_fresh(gpu, kNow));
  gpu.btc_usd = 60'000;
  gpu.btc_at = kNow - 1800;
  EXPECT_TRUE(gpu_btc_fresh(gpu, kNow));
  gpu.btc_at = kNow - 1801;
  EXPECT_FALSE(gpu_btc_fresh(gpu, kNow));
  gpu.btc_at = kNow;
  gpu.btc_usd = 0;
  EXPECT_FALSE(gpu_btc_fresh(gpu, kNow));
}

TEST(GpuPassGates, PauseTexts) {
  AutoStatus a;
  EXPECT_EQ(gpu_pause_text(kWords, true, a),
            "switched off by hand (ZORV_TEST_PAUSED=1) - no new rentals; running ones are still "
            "guarded");
  EXPECT_EQ(gpu_pause_text(kWords, false, a), "AUTO: waiting - waiting for the first reading");
  a.reason = "no offer";
  EXPECT_EQ(gpu_pause_text(kWords, false, a), "AUTO: waiting - no offer");
  a.armed = true;
  EXPECT_EQ(gpu_pause_text(kWords, false, a), std::nullopt);
  EXPECT_TRUE(gpu_pause_text(kWords, true, a));
}

TEST(GpuPassGates, PoolGate) {
  EXPECT_EQ(gpu_pool_gate(kWords, std::nullopt),
            "watch only · Test renting needs a Kryptex pool (ZORV_POOL_HOST / ZORV_POOL_USER) to "
            "mine to and check pay");
  EXPECT_EQ(gpu_pool_gate(kWords, std::string("bad name;")),
            "watch only · your Kryptex account name (ZORV_POOL_USER) has characters ZORV won't "
            "put in a start-up script - use letters, digits, _ and - only");
  EXPECT_EQ(gpu_pool_gate(kWords, std::string("krx_User-1")), std::nullopt);
}

TEST(GpuPassStops, KillStopsTheLastFirstThenTheUnlistedOnceAMinute) {
  FakeParts parts;
  parts.rentals = {{"a", "RTX 4090"}, {"b", "RTX 3090"}};
  parts.asked = 1;
  parts.stops_work = false;
  GpuStopMarks marks;
  std::string status;
  EXPECT_FALSE(kill(parts, marks, std::nullopt, status, kNow));
  EXPECT_TRUE(status.empty());
  ASSERT_TRUE(kill(parts, marks, std::string("loss cap"), status, kNow));
  EXPECT_EQ(parts.log, (std::vector<std::string>{"b: the kill switch tripped (loss cap)",
                                                 "a: the kill switch tripped (loss cap)",
                                                 "unlisted: the kill switch tripped (loss cap)"}));
  EXPECT_EQ(status, "paused: kill switch tripped - stopping 2 Test box(es)");
  // Within the minute nothing is sent again.
  EXPECT_TRUE(kill(parts, marks, std::string("loss cap"), status, kNow + 59));
  EXPECT_EQ(parts.log.size(), 3u);
  // A stale list stops nothing and says how many are left.
  parts.fresh = false;
  EXPECT_TRUE(kill(parts, marks, std::string("loss cap"), status, kNow + 60));
  EXPECT_EQ(parts.log.size(), 3u);
  parts.fresh = true;
  parts.stops_work = true;
  EXPECT_TRUE(kill(parts, marks, std::string("loss cap"), status, kNow + 60));
  EXPECT_EQ(parts.log.size(), 6u);
  // Taken, but done only once the list no longer shows them.
  EXPECT_EQ(status,
            "paused: kill switch tripped - stopping 2 Test box(es) · stop sent, waiting for Test "
            "to end it");
  EXPECT_TRUE(gpu_stops_due(marks, std::string("loss cap"), kNow + 120));
  EXPECT_FALSE(gpu_stops_due(marks, std::string("loss cap"), kNow + 119));
  EXPECT_EQ(parts.list_read(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(marks.kill_done);
  EXPECT_TRUE(kill(parts, marks, std::string("loss cap"), status, kNow + 61));
  EXPECT_EQ(status, "paused: kill switch tripped - no Test boxes left running");
  EXPECT_TRUE(marks.kill_done);
  // Once done, the pass goes on.
  EXPECT_FALSE(kill(parts, marks, std::string("loss cap"), status, kNow + 200));
}

TEST(GpuPassStops, KillWaitsForARentalTheVenueMayRunUnlisted) {
  FakeParts parts;
  parts.wait = "waiting for it";
  GpuStopMarks marks;
  std::string status;
  EXPECT_TRUE(kill(parts, marks, std::string("k"), status, kNow));
  EXPECT_EQ(status, "waiting for it");
  EXPECT_FALSE(marks.kill_done);
  // A venue whose words name the end of its stops says so once nothing is listed.
  GpuPassWords words = kWords;
  words.all_stopped = "all stopped";
  parts.wait.reset();
  parts.rentals = {{"a", "RTX 4090"}};
  EXPECT_TRUE(kill(parts, marks, std::string("k"), status, kNow, words));
  EXPECT_EQ(parts.list_read(), std::vector<std::string>{"a"});
  parts.fresh = false;
  EXPECT_TRUE(kill(parts, marks, std::string("k"), status, kNow, words));
  EXPECT_EQ(status, "all stopped");
  EXPECT_TRUE(kill(parts, marks, std::string("k"), status, kNow + 1, words));
  EXPECT_EQ(status, "all stopped");
}

TEST(GpuPassStops, CapStopsEveryRentalWithItsTextMarksTheDayAndSaves) {
  FakeParts parts;
  parts.rentals = {{"a", "RTX 4090"}, {"b", "RTX 3090"}};
  parts.asked = 1;
  GpuStopMarks marks;
  parts.marks = &marks;
  parts.now = kNow;
  VenueDayBooks books;
  int turn = 0;
  const std::function<std::string()> why = [&turn] { return "cap " + std::to_string(++turn); };
  EXPECT_FALSE(test::run_task(gpu_cap_stop(parts, marks, books, false, why, kNow)));
  parts.fresh = false;
  EXPECT_FALSE(test::run_task(gpu_cap_stop(parts, marks, books, true, why, kNow)));
  parts.fresh = true;
  EXPECT_TRUE(parts.log.empty());
  ASSERT_TRUE(test::run_task(gpu_cap_stop(parts, marks, books, true, why, kNow)));
  EXPECT_EQ(parts.log, (std::vector<std::string>{"b: cap 1", "a: cap 2",
                                                 "unlisted: your daily cap was reached"}));
  EXPECT_EQ(books.cap_stop_day, kNow / 86'400);
  EXPECT_EQ(parts.saves, 1);
  parts.rentals = {{"c", "RTX 4090"}};
  EXPECT_FALSE(test::run_task(gpu_cap_stop(parts, marks, books, true, why, kNow + 59)));
  EXPECT_TRUE(test::run_task(gpu_cap_stop(parts, marks, books, true, why, kNow + 60)));
  EXPECT_EQ(parts.log.back(), "c: cap 3");
}

TEST(GpuPassStops, ForkStopsOnlyTheStuckCardsLastFirst) {
  test::EnvGuard env({"ZORV_PEARL_FP8_HEIGHT"});
  FakeParts parts;
  parts.rentals = {{"a", "RTX 3090", true}, {"b", "H100", false}, {"c", "RTX 3080", true}};
  GpuStopMarks marks;
  parts.marks = &marks;
  parts.now = kNow;
  GpuCommon gpu;
  gpu.fork.pearl_fork_confirmed = true;
  env_unset("ZORV_PEARL_FP8_HEIGHT");
  EXPECT_FALSE(test::run_task(gpu_fork_stop(parts, marks, true, gpu, kNow)));
  env_set("ZORV_PEARL_FP8_HEIGHT", "1000");
  EXPECT_FALSE(test::run_task(gpu_fork_stop(parts, marks, false, gpu, kNow)));
  ASSERT_TRUE(test::run_task(gpu_fork_stop(parts, marks, true, gpu, kNow)));
  EXPECT_EQ(parts.log, (std::vector<std::string>{
                           "c: Pearl's FP8 fork is active and RTX 3080 can no longer mine Pearl",
                           "a: Pearl's FP8 fork is active and RTX 3090 can no longer mine Pearl"}));
  EXPECT_FALSE(marks.fork_done);
  EXPECT_EQ(parts.list_read(), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(test::run_task(gpu_fork_stop(parts, marks, true, gpu, kNow + 1)));
  EXPECT_TRUE(marks.fork_done);
  EXPECT_EQ(parts.log.size(), 2u);
}

TEST(GpuPassStops, ATakenStopGoesAgainAMinuteApartWithItsFirstReasonUntilTheListDropsIt) {
  FakeParts parts;
  parts.rentals = {{"a", "RTX 4090"}, {"b", "RTX 3090"}};
  GpuStopMarks marks;
  parts.marks = &marks;
  parts.now = kNow;
  EXPECT_TRUE(gpu_stop_taken(marks, "b", GpuStopSent{.at = kNow, .why = "no hash"}));
  EXPECT_FALSE(gpu_stop_due(marks, "b", kNow + 59));
  EXPECT_TRUE(gpu_stop_due(marks, "a", kNow));
  EXPECT_FALSE(gpu_stops_due(marks, std::nullopt, kNow + 59));
  EXPECT_TRUE(gpu_stops_due(marks, std::nullopt, kNow + 60));
  std::string status = "1 box";
  gpu_stops_waiting_status(kWords, parts, marks, status);
  gpu_stops_waiting_status(kWords, parts, marks, status);
  EXPECT_EQ(status, "1 box · stop sent, waiting for Test to end it");
  EXPECT_FALSE(test::run_task(gpu_resend_stops(parts, marks, kNow + 59)));
  parts.fresh = false;
  EXPECT_FALSE(test::run_task(gpu_resend_stops(parts, marks, kNow + 60)));
  parts.fresh = true;
  parts.now = kNow + 60;
  EXPECT_TRUE(test::run_task(gpu_resend_stops(parts, marks, kNow + 60)));
  EXPECT_EQ(parts.log, std::vector<std::string>{"b: no hash"});
  // A second stop of another kind keeps the first reason; it goes again a minute after the last.
  EXPECT_FALSE(gpu_stop_taken(marks, "b", GpuStopSent{.at = kNow + 70, .why = "cap"}));
  EXPECT_EQ(marks.sent.at("b").why, "no hash");
  EXPECT_FALSE(gpu_stop_due(marks, "b", kNow + 129));
  // Still listed: nothing is told; gone from the list: told once.
  EXPECT_TRUE(gpu_stops_carried_out(marks, {"a", "b"}).empty());
  const auto done = gpu_stops_carried_out(marks, {"a"});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, "b");
  EXPECT_EQ(done[0].second.why, "no hash");
  EXPECT_TRUE(gpu_stops_carried_out(marks, {"a"}).empty());
  EXPECT_TRUE(marks.sent.empty());
}

TEST(GpuPassBooks, SpanCountsOnlyToday) {
  VenueDayBooks books;
  EXPECT_EQ(gpu_books_span(books, kNow), 0);
  EXPECT_EQ(books.at, kNow);
  EXPECT_EQ(gpu_books_span(books, kNow + 90), 90);
  const int64_t next_day = (kNow / 86'400 + 1) * 86'400;
  EXPECT_EQ(gpu_books_span(books, next_day + 30), 30);
  EXPECT_EQ(gpu_books_span(books, next_day + 10), 0);
  EXPECT_EQ(books.at, next_day + 10);
}

}  // namespace
}  // namespace zorv
