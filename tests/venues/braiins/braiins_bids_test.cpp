// The Braiins bid manager's tick against the stand-in account, on explicit times: the throttle,
// the day's counters, what the reads accept, closed bids, a pending placement's last minute and
// the kill switch, and the urgency of the day's first bid.
#include "venues/braiins/braiins_bids.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/braiins_standin.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "venues/braiins/braiins_state.hpp"

namespace zorv {
namespace {

using test::BraiinsStandin;
using test::ScriptedServer;

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

class BraiinsTick : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    env_set("ZORV_SIM_API", relay_.base_url());
    reset_sim_api_base_for_tests();
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    client_ = *client;
    s_.api_key = "k";
    s_.has_key = true;
    s_.budget_sat = 50'000;
    s_.daily_cap_sat = 200'000;
    s_.pool_url = "stratum+tcp://pool:3333";
    s_.worker = "acct.W";
    s_.day = kT0 / 86400;
    s_.auto_status.armed = true;
  }
  void TearDown() override {
    reset_sim_api_base_for_tests();
    cwd_.reset();
    reset_audit_state_for_tests();
  }
  // One tick at kT0 + offset that may act, bidding 0.01 under a maximum of 0.5.
  void tick(int64_t offset, bool kill = false) {
    const BraiinsCall call{*client_, s_, std::chrono::milliseconds(0)};
    test::run_sync(
        braiins_bid_tick(call, BraiinsTickInput{0.01, 0.5, kT0 + offset, 0.55, !kill, kill}));
  }
  std::vector<Json> records(std::string_view type) const {
    return test::audit_records(dir_.file("zorv_audit.jsonl"), type);
  }
  size_t reads_of(std::string_view path_part) const {
    size_t n = 0;
    for (const auto& r : relay_.requests()) n += r.path.find(path_part) != std::string::npos;
    return n;
  }
  void list(BraiinsStandin::Bid bid) {
    auto held = braiins_.lock();
    braiins_.bids.push_back(std::move(bid));
  }

  test::EnvGuard env_{{"ZORV_SIM_API"}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
  test::MarketRelay relay_;
  BraiinsStandin braiins_{relay_};
  std::shared_ptr<HttpClient> client_;
  BraiinsSettings s_;
};

TEST_F(BraiinsTick, WithoutAKeyOrWithinTwentySecondsNothingIsSent) {
  s_.api_key.reset();
  tick(0);
  EXPECT_EQ(relay_.requests().size(), 0u);
  s_.api_key = "k";
  tick(0);
  const size_t sent = relay_.requests().size();
  EXPECT_GT(sent, 0u);
  tick(19);
  EXPECT_EQ(relay_.requests().size(), sent);
  tick(20);
  EXPECT_GT(relay_.requests().size(), sent);
}

TEST_F(BraiinsTick, TheFirstTickOfADayZeroesAndSavesTheCountersFirst) {
  s_.day = kT0 / 86400 - 1;
  s_.spent_sat = 7;
  s_.committed_sat = 9;
  s_.placed = 2;
  s_.api_key = "k";
  // No account answer: the day is saved all the same.
  relay_.route("GET", test::kBraiinsApi + "/v2/accounts", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, R"({"accounts":[]})"};
  });
  tick(0);
  EXPECT_EQ(s_.day, kT0 / 86400);
  EXPECT_EQ(s_.placed, 0u);
  EXPECT_EQ(s_.spent_sat, 0);
  EXPECT_EQ(s_.committed_sat, 0);
  EXPECT_EQ(test::read_text(dir_.file(kBraiinsStateFile)),
            R"({"day":20454,"last_cut":0,"placed":0,"raises":[],"spent_sat":0})");
  // 200 without an account id ends the tick with the status as it was.
  EXPECT_FALSE(s_.account_id.has_value());
  EXPECT_EQ(s_.last, "");
  EXPECT_EQ(reads_of("/balance"), 0u);
}

TEST_F(BraiinsTick, FeesAndBalancesThatRead) {
  struct Case {
    const char* fee;
    std::optional<double> want_fee;
    const char* balance;
    int64_t want_balance;
  };
  const Case cases[] = {
      {"50", std::nullopt, R"("1500")", 1500},
      {"49.9", 0.499, "1500", 1500},
      {"0", 0.0, "1500.5", 0},
      {R"("2")", std::nullopt, R"("-3")", -3},
  };
  for (const Case& c : cases) {
    ScriptedServer::Response fee{200, std::string(R"({"fee_rate_pct":)") + c.fee + "}"};
    ScriptedServer::Response balance{200, std::string(R"({"available_sat":)") + c.balance + "}"};
    relay_.route("GET", test::kBraiinsApi + "/v2/spot/accounts/acc-1/fees",
                 [fee](const ScriptedServer::Request&) { return fee; });
    relay_.route("GET", test::kBraiinsApi + "/v2/accounts/acc-1/balance",
                 [balance](const ScriptedServer::Request&) { return balance; });
    s_.fee.reset();
    s_.last_tick = 0;
    tick(1000);
    EXPECT_EQ(s_.fee.has_value(), c.want_fee.has_value()) << c.fee;
    if (c.want_fee && s_.fee) EXPECT_DOUBLE_EQ(*s_.fee, *c.want_fee) << c.fee;
    EXPECT_EQ(s_.available_sat, c.want_balance) << c.balance;
  }
}

TEST_F(BraiinsTick, EndedBidsAreBookedOnceFromTheirFinalFigures) {
  struct Case {
    const char* state;
    int64_t remaining;  // as Braiins lists it ended
    int64_t booked;
  };
  const Case cases[] = {
      {"BID_STATE_CANCELED", -5, 100},
      {"BID_STATE_FULFILLED", 0, 100},
      {"BID_STATE_CANCELED", 150, 0},
  };
  for (const Case& c : cases) {
    s_ = BraiinsSettings{.budget_sat = 0, .api_key = "k", .day = kT0 / 86400};
    // Last seen with 40 of 100 spent; it ended with more.
    s_.live = {BraiinsBid{"old", 0.01, 100, 60, "BID_STATE_ACTIVE", 1}};
    {
      auto held = braiins_.lock();
      braiins_.bids = {
          BraiinsStandin::Bid{"old", c.state, 1'000'000, 100, c.remaining, "zorv", "", 0}};
    }
    s_.last_tick = 0;
    tick(0);
    EXPECT_FALSE(s_.bid.has_value()) << c.state;
    EXPECT_TRUE(s_.live.empty()) << c.state;
    EXPECT_EQ(s_.spent_sat, c.booked) << c.state;
    ASSERT_FALSE(s_.events.empty()) << c.state;
    if (c.booked > 0)
      EXPECT_EQ(s_.events.back().text, "Braiins bid old closed: spent 100 of 100 sats.");
    else
      EXPECT_TRUE(s_.events.back().text.starts_with("Braiins closed parked bid old at 0.01000"));
    const size_t events = s_.events.size();
    tick(20);
    EXPECT_EQ(s_.events.size(), events) << c.state;
    EXPECT_EQ(s_.spent_sat, c.booked) << c.state;
  }
}

TEST_F(BraiinsTick, ACancellingBidStaysCurrentUntilListedEndedAndHoldsItsAmount) {
  s_.spent_sat = 10'000;
  s_.daily_cap_sat = 200'000;
  {
    auto held = braiins_.lock();
    braiins_.bids = {
        BraiinsStandin::Bid{"c1", "BID_STATE_CANCELING", 1'000'000, 50'000, 30'000, "zorv", "", 0}};
  }
  tick(0);
  ASSERT_TRUE(s_.bid.has_value());
  EXPECT_EQ(s_.bid->id, "c1");
  EXPECT_EQ(s_.spent_sat, 10'000);
  EXPECT_EQ(s_.committed_sat, 30'000);
  EXPECT_EQ(s_.last, "Braiins is still ending bid c1: nothing new until it has ended");
  EXPECT_TRUE(braiins_.writes("POST").empty());
  // Kept across a restart: the state file names it.
  const Json saved = parse_json(test::read_text(dir_.file(kBraiinsStateFile))).value();
  ASSERT_EQ(saved["live"].size(), 1u) << saved;
  EXPECT_EQ(saved["live"][0]["bid_id"], "c1");
  {
    auto held = braiins_.lock();
    braiins_.bids[0].state = "BID_STATE_CANCELED";
    braiins_.bids[0].remaining_sat = 25'000;
  }
  tick(20);
  EXPECT_EQ(s_.spent_sat, 35'000);
  // Booked, so the next tick may place.
  EXPECT_EQ(braiins_.writes("POST").size(), 1u) << s_.last;
}

TEST_F(BraiinsTick, ABidThatEndedWhileZorvWasStoppedIsBookedAfterTheRestart) {
  s_.live = {BraiinsBid{"b-run", 0.01, 50'000, 45'000, "BID_STATE_ACTIVE", 1}};
  s_.spent_sat = 20'000;
  ASSERT_TRUE(save_braiins_state(s_).has_value());
  EXPECT_EQ(test::read_text(dir_.file(kBraiinsStateFile)),
            R"({"day":20454,"last_cut":0,"live":[{"amount_remaining_sat":"45000","amount_sat":)"
            R"("50000","bid_id":"b-run","price_sat":"1000000","state":"BID_STATE_ACTIVE"}],)"
            R"("placed":0,"raises":[],"spent_sat":20000})");
  {
    test::EnvGuard settings{
        {"ZORV_BRAIINS_KEY", "ZORV_BRAIINS_BUDGET_SAT", "ZORV_BRAIINS_DAILY_CAP_SAT"}};
    env_set("ZORV_BRAIINS_KEY", "k");
    env_set("ZORV_BRAIINS_BUDGET_SAT", "50000");
    env_set("ZORV_BRAIINS_DAILY_CAP_SAT", "100000");
    set_sim_clock_ms((kT0 + 5) * 1000);
    s_ = load_braiins_settings("stratum+tcp://pool:3333", "acct.W");
    set_sim_clock_ms(0);
  }
  ASSERT_EQ(s_.live.size(), 1u);
  EXPECT_EQ(s_.live[0].remaining_sat, 45'000);
  s_.auto_status.armed = true;
  {
    auto held = braiins_.lock();
    // It spent its whole amount while ZORV was stopped.
    braiins_.bids = {
        BraiinsStandin::Bid{"b-run", "BID_STATE_FULFILLED", 1'000'000, 50'000, 0, "zorv", "", 0}};
  }
  tick(0);
  EXPECT_EQ(s_.spent_sat, 70'000);
  // 70,000 spent and a 50,000 budget are past the 100,000 cap.
  EXPECT_EQ(s_.last, "daily Braiins spend cap reached");
  EXPECT_TRUE(braiins_.writes("POST").empty());
}

TEST_F(BraiinsTick, EveryWriteIsNamedInTheChainBeforeItIsSent) {
  {
    auto held = braiins_.lock();
    braiins_.bids = {
        BraiinsStandin::Bid{"k1", "BID_STATE_ACTIVE", 1'000'000, 50'000, 50'000, "zorv", "", 0}};
  }
  tick(0, true);
  ASSERT_EQ(braiins_.count("POST", ":cancel"), 1u);
  const std::vector<Json> intents = records("ORDER_INTENT");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["venue"], "braiins");
  EXPECT_EQ(intents[0]["action"], "cancel");
  EXPECT_EQ(intents[0]["id"], "k1");
  EXPECT_EQ(intents[0]["amount_sat"], 50000);
  const std::vector<Json> all = test::json_lines(dir_.file("zorv_audit.jsonl"));
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2]["event_type"], "ORDER_INTENT");
  EXPECT_EQ(all.back()["event_type"], "ORDER_CANCEL");

  // An audit log that cannot be written sends no cancel.
  {
    auto held = braiins_.lock();
    braiins_.bids[0].state = "BID_STATE_ACTIVE";
  }
  remove_file(dir_.file("zorv_audit.jsonl"));
  reset_audit_state_for_tests();
  ASSERT_EQ(::mkdir(dir_.file("zorv_audit.jsonl").c_str(), 0700), 0);
  tick(20, true);
  EXPECT_EQ(braiins_.count("POST", ":cancel"), 1u);
  EXPECT_EQ(s_.last, "watch only");
}

TEST_F(BraiinsTick, AFailingCancelIsPacedAndUrgentAtMostEveryTenMinutes) {
  {
    auto held = braiins_.lock();
    braiins_.bids = {
        BraiinsStandin::Bid{"f1", "BID_STATE_ACTIVE", 1'000'000, 50'000, 50'000, "zorv", "", 0}};
    braiins_.on_cancel = [](const Json&) -> BraiinsStandin::Reply {
      return ScriptedServer::Response{500, R"({"message":"down"})"};
    };
  }
  std::vector<int64_t> sent_at;
  for (int64_t t = 0; t <= 700; t += 20) {
    const size_t before = braiins_.count("POST", ":cancel");
    tick(t, true);
    if (braiins_.count("POST", ":cancel") > before) sent_at.push_back(t);
  }
  size_t urgent = 0;
  for (const BraiinsEvent& e : s_.events)
    if (e.text.starts_with("Braiins cancel of f1 failed (HTTP 500  down): cancel it on "))
      urgent += e.urgent;
  EXPECT_EQ(urgent, 2u);  // at 0 s and at 600 s
  // Every tick within the first minute, then at most every 30 s.
  ASSERT_GE(sent_at.size(), 4u);
  EXPECT_EQ(std::vector<int64_t>(sent_at.begin(), sent_at.begin() + 4),
            (std::vector<int64_t>{0, 20, 40, 80}));
  for (size_t i = 4; i < sent_at.size(); ++i) EXPECT_GE(sent_at[i] - sent_at[i - 1], 30);
  EXPECT_EQ(records("ORDER_INTENT").size(), sent_at.size());
  // Once Braiins lists it ended, nothing more is sent.
  {
    auto held = braiins_.lock();
    braiins_.bids[0].state = "BID_STATE_CANCELED";
  }
  const size_t cancels = braiins_.count("POST", ":cancel");
  tick(720, true);
  tick(760, true);
  EXPECT_EQ(braiins_.count("POST", ":cancel"), cancels);
}

TEST_F(BraiinsTick, APendingPlacementIsSentAgainUntilHalfAnHourHasPassed) {
  {
    auto held = braiins_.lock();
    braiins_.on_place = [](const Json&) -> BraiinsStandin::Reply {
      return ScriptedServer::Response{503, "{}"};
    };
  }
  s_.pending = PendingBid{"/spot/accounts/acc-1/bids", kT0,
                          Json{{"amount_sat", "50000"}, {"request_id", "rq-1"}}, std::nullopt};
  tick(1799);
  EXPECT_EQ(braiins_.writes("POST").size(), 3u);
  EXPECT_EQ(s_.last, "waiting for Braiins to confirm a bid (1799 s)");
  ASSERT_TRUE(s_.pending.has_value());
  // With the kill switch tripped nothing is sent.
  s_.last_tick = 0;
  tick(1799, true);
  EXPECT_EQ(braiins_.writes("POST").size(), 3u);
  EXPECT_EQ(s_.last,
            "kill switch tripped: not re-sending the unconfirmed bid, re-checking (1799 s)");
  s_.last_tick = 0;
  tick(1800);
  EXPECT_EQ(braiins_.writes("POST").size(), 3u);
  EXPECT_FALSE(s_.pending.has_value());
  ASSERT_TRUE(s_.halted.has_value());
  EXPECT_EQ(records("ORDER_UNKNOWN").size(), 1u);
  EXPECT_TRUE(s_.events.back().urgent);
}

TEST_F(BraiinsTick, APendingPlacementRefusedOnItsResendWasNotPlaced) {
  {
    auto held = braiins_.lock();
    braiins_.on_place = [](const Json&) -> BraiinsStandin::Reply {
      return ScriptedServer::Response{400, R"({"message":"bad","details":[{"reason":"X"}]})"};
    };
  }
  s_.pending = PendingBid{"/spot/accounts/acc-1/bids", kT0,
                          Json{{"amount_sat", "50000"}, {"request_id", "rq-1"}}, std::nullopt};
  tick(60);
  EXPECT_FALSE(s_.pending.has_value());
  EXPECT_EQ(s_.events.back().text,
            "Braiins says the pending bid was not placed (HTTP 400 X bad). Nothing was spent.");
  EXPECT_TRUE(records("ORDER_CREATE").empty());
}

TEST_F(BraiinsTick, OnlyTheDaysFirstBidIsUrgent) {
  tick(0);
  ASSERT_EQ(braiins_.writes("POST").size(), 1u);
  EXPECT_TRUE(s_.events.back().urgent);
  EXPECT_EQ(s_.placed, 1u);
  tick(20);  // listed: the placement is settled
  {
    auto held = braiins_.lock();
    braiins_.bids[0].state = "BID_STATE_FULFILLED";
  }
  tick(40);  // closed and booked, then a fresh bid
  ASSERT_EQ(braiins_.writes("POST").size(), 2u) << s_.last;
  EXPECT_EQ(s_.placed, 2u);
  EXPECT_TRUE(s_.events.back().text.starts_with("ZORV BID on Braiins: "));
  EXPECT_FALSE(s_.events.back().urgent);
  EXPECT_EQ(s_.spent_sat, 0);
}

TEST_F(BraiinsTick, TheEventsKeepTheLastFifty) {
  for (int i = 0; i < 60; ++i) push_braiins_event(s_, std::to_string(i), false);
  ASSERT_EQ(s_.events.size(), 50u);
  EXPECT_EQ(s_.events.front().text, "10");
  EXPECT_EQ(s_.events.back().stamp, 60u);
}

}  // namespace
}  // namespace zorv
