// The built zorv bidding on a hostile stand-in Braiins market: a placement that Braiins carried
// out but answered with a 500 (with and without a code), a 503, a 200 without a bid id, or never
// answered, is one bid, known to the program and cancelled by the kill switch; a kill -9 while it
// is in flight leaves its ORDER_INTENT in the chain; and a restart every few seconds for a
// simulated day commits no more than the daily cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "records/safety.hpp"
#include "support/braiins_standin.hpp"
#include "support/market_relay.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::BraiinsStandin;
using test::ScriptedServer;

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z, the runs' simulated start

std::map<std::string, std::string> braiins_env(const test::MarketRelay& relay, int cycles,
                                               int64_t start, int64_t cap) {
  return test::run_env(relay, cycles,
                       {{"ZORV_SIM_START_MS", std::to_string(start * 1000)},
                        {"DRY_RUN", "0"},
                        {"ZORV_BRAIINS_KEY", "zbk-hostile-test-key"},
                        {"ZORV_BRAIINS_BUDGET_SAT", "50000"},
                        {"ZORV_BRAIINS_DAILY_CAP_SAT", std::to_string(cap)},
                        {"ZORV_BRAIINS_POOL_URL", "stratum+tcp://pool.example:3333"},
                        {"ZORV_BRAIINS_WORKER", "acct.BraiinsWorker1"}});
}

std::vector<Json> braiins_records(const std::string& folder, std::string_view type) {
  return test::audit_records(folder + "/zorv_audit.jsonl", type, "braiins");
}

// A working folder with Braiins live, the stand-in market and a rich network.
struct BraiinsSite {
  BraiinsSite() {
    test::braiins_rich_network(relay);
    test::write_text(dir.file("zorv_markets.json"), R"({"braiins":"live"})");
  }
  test::TempDir dir;
  test::MarketRelay relay;
  BraiinsStandin braiins{relay};
  const std::string folder = dir.path();
};

TEST(BraiinsHostileRun, APlacementWithoutAClearAnswerIsOneGuardedBidThatTheKillSwitchCancels) {
  struct Case {
    const char* name;
    ScriptedServer::Response answer;  // to every try, after Braiins placed the bid
    bool kill_in_flight;
  };
  const Case cases[] = {
      {"500 with a reason", test::braiins_refusal(500, "internal"), false},
      {"500 without one", {500, ""}, false},
      {"503", {503, "<html>busy</html>", "text/html"}, false},
      {"200 without a bid id", {200, "{}"}, false},
      {"200 naming another client id", {200, R"({"id":"B1001","cl_order_id":"other"})"}, false},
      // Braiins' minute of rest outlasts the run: the next start finds it.
      {"429", test::braiins_refusal(429, "rate limit"), false},
      {"never answered", {.close_without_answer = true}, false},
      {"kill -9 in flight", {.close_without_answer = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BraiinsSite site;
    test::TempDir& dir = site.dir;
    test::MarketRelay& relay = site.relay;
    BraiinsStandin& braiins = site.braiins;
    const std::string& folder = site.folder;
    {
      auto held = braiins.lock();
      braiins.after_place = [&, c](const Json&) -> BraiinsStandin::Reply {
        if (c.kill_in_flight) test::kill_running_in(folder);
        return c.answer;
      };
    }
    const test::RunResult first = test::run_zorv({}, folder, braiins_env(relay, 30, kT0, 100'000));
    std::string client;
    {
      auto held = braiins.lock();
      ASSERT_EQ(braiins.bids.size(), 1u) << first.out << first.err;
      client = braiins.bids[0].cl_order_id;
    }
    // Sent once, never again: Braiins promises nothing for a repeated client id.
    EXPECT_EQ(braiins.writes("POST").size(), 1u);
    const std::vector<Json> intents = braiins_records(folder, "ORDER_INTENT");
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0]["action"], "bid");
    EXPECT_EQ(intents[0]["id"], client);
    EXPECT_EQ(intents[0]["amount_sat"], 50000);
    if (!c.kill_in_flight && c.answer.status != 429) {
      EXPECT_EQ(first.exit_code, 0) << first.err;
      // Known to the program: found in the listing and recorded.
      const std::vector<Json> creates = braiins_records(folder, "ORDER_CREATE");
      ASSERT_FALSE(creates.empty());
      EXPECT_EQ(creates.back()["bid"], "B1001");
    }

    // The kill switch, on the next start, cancels it and places nothing.
    test::write_text(dir.file(std::string(kKillFlagFile)), "test");
    const test::RunResult second =
        test::run_zorv({}, folder, braiins_env(relay, 15, kT0 + 120, 100'000));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    auto held = braiins.lock();
    ASSERT_EQ(braiins.bids.size(), 1u);
    EXPECT_EQ(braiins.bids[0].state, "BID_STATUS_CANCELED") << second.out;
    const std::vector<Json> cancels = braiins_records(folder, "ORDER_CANCEL");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["why"], "kill switch tripped");
    EXPECT_EQ(braiins_records(folder, "ORDER_INTENT").back()["action"], "cancel");
  }
}

TEST(BraiinsHostileRun, RestartsThroughADayNeverCommitMoreThanTheDailyCap) {
  constexpr int64_t kCap = 120'000;
  constexpr int64_t kSpendPerSec = 10;  // a 50,000-sat bid is spent in 5,000 s
  BraiinsSite site;
  test::TempDir& dir = site.dir;
  test::MarketRelay& relay = site.relay;
  BraiinsStandin& braiins = site.braiins;
  const std::string& folder = site.folder;
  int64_t worst = 0;  // the most ever committed at a placement
  {
    auto held = braiins.lock();
    braiins.clock = kT0;
    braiins.after_place = [&](const Json& body) -> BraiinsStandin::Reply {
      // Called under the stand-in's lock: what today's bids spent and the live ones may spend.
      int64_t committed = 0;
      for (const BraiinsStandin::Bid& b : braiins.bids) {
        const bool live = b.state == "BID_STATUS_ACTIVE" || b.state == "BID_STATUS_PENDING_CANCEL";
        committed += live ? b.amount_sat : b.amount_sat - b.remaining_sat;
      }
      worst = std::max(worst, committed);
      (void)body;
      return std::nullopt;
    };
  }
  // A start every 12 s (six 2-s cycles, so a run can arm and place at its last) for the first
  // three minutes, then one an hour to the day's end, the market spending the bids meanwhile.
  std::vector<int64_t> starts;
  for (int64_t t = 0; t < 180; t += 12) starts.push_back(t);
  for (int64_t h = 1; h < 24; ++h) starts.push_back(h * 3600);
  int64_t at = 0;
  size_t cancels_in_first_minutes = 0;
  for (const int64_t start : starts) {
    {
      auto held = braiins.lock();
      braiins.pass_time(start - at, kSpendPerSec);
    }
    at = start;
    const test::RunResult run =
        test::run_zorv({}, folder, braiins_env(relay, 6, kT0 + start, kCap));
    ASSERT_EQ(run.exit_code, 0) << start << ": " << run.err;
    {
      auto held = braiins.lock();
      braiins.pass_time(12, kSpendPerSec);
    }
    at += 12;
    if (start < 180) cancels_in_first_minutes = braiins.count("DELETE", "/v1/spot/bid");
    if (start == 168) {
      // Restarted 15 times: the first bid was kept, never cancelled nor placed again.
      auto held = braiins.lock();
      EXPECT_EQ(braiins.bids.size(), 1u);
    }
  }
  EXPECT_EQ(cancels_in_first_minutes, 0u);
  auto held = braiins.lock();
  EXPECT_LE(worst, kCap);
  // The first bid, and one more once its 50,000 sats were spent and booked; a third would pass
  // the cap.
  EXPECT_EQ(braiins.bids.size(), 2u);
  const Json state =
      parse_json(test::read_text(dir.file("zorv_braiins_state.json"))).value_or(Json());
  EXPECT_EQ(state["placed"], 2) << state;
  EXPECT_EQ(state["spent_sat"], 100000) << state;
}

}  // namespace
}  // namespace zorv
