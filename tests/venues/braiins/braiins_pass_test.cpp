// The Braiins bid manager's tick against the stand-in account, on explicit times: the throttle,
// the day's counters, what the reads accept, closed bids, a pending placement's last minute and
// the kill switch, and the urgency of the day's first bid.
#include "venues/braiins/braiins_pass.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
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
    set_sim_clock_ms(0);
    reset_sim_api_base_for_tests();
    cwd_.reset();
    reset_audit_state_for_tests();
  }
  // One tick at kT0 + offset that may act, bidding 0.01 under a maximum of 0.5. The program's
  // clock reads the tick's time too, as it does in the program.
  void tick(int64_t offset, bool kill = false) { tick_at(offset, 0.01, kill); }
  void tick_at(int64_t offset, double price, bool kill = false) {
    const BraiinsCall call{*client_, s_};
    set_sim_clock_ms((kT0 + offset) * 1000);
    test::run_sync(
        braiins_bid_tick(call, BraiinsTickInput{price, 0.5, kT0 + offset, 0.55, !kill, kill}));
    set_sim_clock_ms(0);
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
  // No balance: the day is saved all the same.
  relay_.route("GET", test::kBraiinsApi + "/v1/account/balance",
               [](const ScriptedServer::Request&) {
                 return ScriptedServer::Response{500, ""};
               });
  tick(0);
  EXPECT_EQ(s_.day, kT0 / 86400);
  EXPECT_EQ(s_.placed, 0u);
  EXPECT_EQ(s_.spent_sat, 0);
  EXPECT_EQ(s_.committed_sat, 0);
  EXPECT_EQ(test::read_text(dir_.file(kBraiinsStateFile)),
            R"({"day":20454,"last_cut":0,"placed":0,"raises":[],"spent_sat":0})");
  // A balance that does not read ends the tick with the status as it was.
  EXPECT_EQ(s_.last, "");
  EXPECT_EQ(reads_of("/spot/bid"), 0u);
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
      {"0", 0.0, "1500.9", 1500},
      {R"("2")", std::nullopt, R"("-3")", -3},
  };
  for (const Case& c : cases) {
    ScriptedServer::Response fee{
        200, std::string(R"({"spot_fees":[{"symbol":"S","fee_type":"SPOT_FEE_TYPE_SELL","fee":)"
                         R"({"fee_rate_pct":1}},{"symbol":"S","fee_type":"SPOT_FEE_TYPE_BUY",)"
                         R"("fee":{"fee_rate_pct":)") +
                 c.fee + "}}]}"};
    ScriptedServer::Response balance{
        200, std::string(R"({"accounts":[{"available_balance_sat":)") + c.balance + "}]}"};
    relay_.route("GET", test::kBraiinsApi + "/v1/spot/fee",
                 [fee](const ScriptedServer::Request&) { return fee; });
    relay_.route("GET", test::kBraiinsApi + "/v1/account/balance",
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
      {"BID_STATUS_CANCELED", -5, 100},
      {"BID_STATUS_FULFILLED", 0, 100},
      {"BID_STATUS_CANCELED", 150, 0},
  };
  for (const Case& c : cases) {
    s_ = BraiinsSettings{.budget_sat = 0, .api_key = "k", .day = kT0 / 86400};
    // Last seen with 40 of 100 spent; it ended with more.
    s_.live = {BraiinsBid{"old", 0.01, 100, 60, "BID_STATUS_ACTIVE", 1}};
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
    braiins_.bids = {BraiinsStandin::Bid{"c1", "BID_STATUS_PENDING_CANCEL", 1'000'000, 50'000,
                                         30'000, "zorv", "", 0}};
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
    braiins_.bids[0].state = "BID_STATUS_CANCELED";
    braiins_.bids[0].remaining_sat = 25'000;
  }
  tick(20);
  EXPECT_EQ(s_.spent_sat, 35'000);
  // Booked, so the next tick may place.
  EXPECT_EQ(braiins_.writes("POST").size(), 1u) << s_.last;
}

TEST_F(BraiinsTick, ABidThatEndedWhileZorvWasStoppedIsBookedAfterTheRestart) {
  s_.live = {BraiinsBid{"b-run", 0.01, 50'000, 45'000, "BID_STATUS_ACTIVE", 1}};
  s_.spent_sat = 20'000;
  ASSERT_TRUE(save_braiins_state(s_).has_value());
  EXPECT_EQ(test::read_text(dir_.file(kBraiinsStateFile)),
            R"({"day":20454,"last_cut":0,"live":[{"amount_remaining_sat":"45000","amount_sat":)"
            R"("50000","bid_id":"b-run","price_sat":"1000000","state":"BID_STATUS_ACTIVE"}],)"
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
        BraiinsStandin::Bid{"b-run", "BID_STATUS_FULFILLED", 1'000'000, 50'000, 0, "zorv", "", 0}};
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
        BraiinsStandin::Bid{"k1", "BID_STATUS_ACTIVE", 1'000'000, 50'000, 50'000, "zorv", "", 0}};
  }
  tick(0, true);
  ASSERT_EQ(braiins_.count("DELETE", "/v1/spot/bid"), 1u);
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

  // An audit log that cannot be written still sends the cancel: its intent waits in the
  // backlog, and the event says so.
  {
    auto held = braiins_.lock();
    braiins_.bids[0].state = "BID_STATUS_ACTIVE";
  }
  remove_file(dir_.file("zorv_audit.jsonl"));
  reset_audit_state_for_tests();
  ASSERT_EQ(::mkdir(dir_.file("zorv_audit.jsonl").c_str(), 0700), 0);
  // Listed running again: a minute on, the cancel goes again.
  tick(20, true);
  EXPECT_EQ(braiins_.count("DELETE", "/v1/spot/bid"), 1u);
  EXPECT_EQ(s_.last, "kill switch tripped: bid k1 - stop sent, waiting for Braiins to end it");
  tick(60, true);
  EXPECT_EQ(braiins_.count("DELETE", "/v1/spot/bid"), 2u);
  ASSERT_FALSE(s_.events.empty());
  EXPECT_TRUE(s_.events.back().text.starts_with(
      "Braiins bid k1: kill switch tripped - stop sent, waiting for Braiins to end it."))
      << s_.events.back().text;
  EXPECT_NE(s_.events.back().text.find("ZORV's audit log is failing ("), std::string::npos)
      << s_.events.back().text;
  EXPECT_NE(test::read_text(dir_.file("zorv_audit.pending.jsonl")).find(R"("action":"cancel")"),
            std::string::npos);
  reset_audit_state_for_tests();
}

// What adds exposure waits for its intent; what lowers it goes whatever the log's state.
TEST_F(BraiinsTick, AFailingAuditLogHoldsBidsAndRaisesButNotCuts) {
  ASSERT_EQ(::mkdir(dir_.file("zorv_audit.jsonl").c_str(), 0700), 0);
  tick_at(0, 0.01);
  EXPECT_TRUE(braiins_.writes("POST").empty());
  EXPECT_EQ(s_.last, "watch only");
  EXPECT_FALSE(s_.pending.has_value());
  list(BraiinsStandin::Bid{"B9", "BID_STATUS_ACTIVE", 1'000'000, 50'000, 50'000, "zorv", "", 0});
  tick_at(20, 0.011);  // a raise
  EXPECT_TRUE(braiins_.writes("PUT").empty());
  tick_at(40, 0.009);  // a cut
  const auto cuts = braiins_.writes("PUT");
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(write_json(cuts[0].body), R"({"bid_id":"B9","new_price_sat":900000})");
  EXPECT_NE(s_.events.back().text.find("ZORV's audit log is failing ("), std::string::npos)
      << s_.events.back().text;
  reset_audit_state_for_tests();
}

TEST_F(BraiinsTick, AFailingCancelIsPacedAndUrgentAtMostEveryTenMinutes) {
  {
    auto held = braiins_.lock();
    braiins_.bids = {
        BraiinsStandin::Bid{"f1", "BID_STATUS_ACTIVE", 1'000'000, 50'000, 50'000, "zorv", "", 0}};
    braiins_.on_cancel = [](const Json&) -> BraiinsStandin::Reply {
      return test::braiins_refusal(500, "down");
    };
  }
  std::vector<int64_t> sent_at;
  for (int64_t t = 0; t <= 700; t += 20) {
    const size_t before = braiins_.count("DELETE", "/v1/spot/bid");
    tick(t, true);
    if (braiins_.count("DELETE", "/v1/spot/bid") > before) sent_at.push_back(t);
  }
  size_t urgent = 0;
  for (const BraiinsEvent& e : s_.events)
    if (e.text.starts_with("Braiins cancel of f1 failed (HTTP 500 down): cancel it on "))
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
    braiins_.bids[0].state = "BID_STATUS_CANCELED";
  }
  const size_t cancels = braiins_.count("DELETE", "/v1/spot/bid");
  tick(720, true);
  tick(760, true);
  EXPECT_EQ(braiins_.count("DELETE", "/v1/spot/bid"), cancels);
}

TEST_F(BraiinsTick, AnUnclearPlacementIsNeverSentAgainAndWaitsForItsListing) {
  s_.pending = PendingBid{"/spot/bid", kT0, Json{{"amount_sat", 50000}, {"cl_order_id", "c-1"}},
                          std::nullopt};
  ASSERT_TRUE(save_braiins_state(s_).has_value());
  tick(1799);
  EXPECT_TRUE(braiins_.writes("POST").empty());
  EXPECT_EQ(s_.last,
            "waiting for Braiins to confirm a bid (1799 s), client id c-1: it counts against the "
            "budget and cap until Braiins lists it");
  ASSERT_TRUE(s_.pending.has_value());
  // It was looked for among the ended ones too, from the day before it was sent.
  size_t history = 0;
  for (const auto& r : relay_.requests())
    history += r.path.ends_with("/v1/spot/bid") && r.query.find("created_after=2025-12-31") == 0;
  EXPECT_EQ(history, 1u);
  // With the kill switch tripped it is not sent again: it is cancelled by its client id.
  s_.last_tick = 0;
  tick(1799, true);
  EXPECT_TRUE(braiins_.writes("POST").empty());
  ASSERT_EQ(braiins_.writes("DELETE").size(), 1u);
  EXPECT_EQ(braiins_.writes("DELETE")[0].body, (Json{{"cl_order_id", "c-1"}}));
  EXPECT_EQ(s_.last,
            "Braiins cancel of the bid with client id c-1 failed (HTTP 404 bid not found): cancel "
            "it on hashpower.braiins.com");
  // Half an hour on, new bids halt; the placement is kept, so a restart waits for it too.
  s_.last_tick = 0;
  tick(1800);
  EXPECT_TRUE(braiins_.writes("POST").empty());
  ASSERT_TRUE(s_.pending.has_value());
  ASSERT_TRUE(s_.halted.has_value());
  EXPECT_EQ(records("ORDER_UNKNOWN").size(), 1u);
  EXPECT_EQ(records("ORDER_UNKNOWN")[0]["cl_order_id"], "c-1");
  EXPECT_TRUE(s_.events.back().urgent);
  const Json saved = parse_json(test::read_text(dir_.file(kBraiinsStateFile))).value();
  EXPECT_EQ(saved["pending"]["body"]["cl_order_id"], "c-1") << saved;
  tick(1820);
  EXPECT_EQ(records("ORDER_UNKNOWN").size(), 1u);
  // Braiins lists it at last: one bid, confirmed late, the halt lifted.
  list(
      BraiinsStandin::Bid{"B77", "BID_STATUS_ACTIVE", 1'000'000, 50'000, 50'000, "zorv", "c-1", 0});
  tick(1840);
  EXPECT_FALSE(s_.pending.has_value());
  EXPECT_FALSE(s_.halted.has_value());
  ASSERT_TRUE(s_.bid.has_value());
  EXPECT_EQ(s_.bid->id, "B77");
  const std::vector<Json> creates = records("ORDER_CREATE");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["bid"], "B77");
  EXPECT_EQ(creates[0]["confirmed_late"], true);
  EXPECT_TRUE(braiins_.writes("POST").empty());
}

TEST_F(BraiinsTick, AnUnclearPlacementThatEndedUnlistedIsBookedFromTheHistory) {
  s_.pending = PendingBid{"/spot/bid", kT0, Json{{"amount_sat", 50000}, {"cl_order_id", "c-2"}},
                          std::nullopt};
  list(BraiinsStandin::Bid{"B78", "BID_STATUS_FULFILLED", 1'000'000, 50'000, 0, "zorv", "c-2", 0});
  s_.daily_cap_sat = 60'000;  // no fresh bid after it
  tick(60);
  EXPECT_FALSE(s_.pending.has_value());
  EXPECT_EQ(s_.spent_sat, 50'000);
  EXPECT_EQ(s_.placed, 1u);
  EXPECT_TRUE(braiins_.writes("POST").empty());
}

TEST_F(BraiinsTick, OnlyTheDaysFirstBidIsUrgent) {
  tick(0);
  ASSERT_EQ(braiins_.writes("POST").size(), 1u);
  EXPECT_TRUE(s_.events.back().urgent);
  EXPECT_EQ(s_.placed, 1u);
  tick(20);  // listed: the placement is settled
  {
    auto held = braiins_.lock();
    braiins_.bids[0].state = "BID_STATUS_FULFILLED";
  }
  tick(40);  // closed and booked, then a fresh bid
  ASSERT_EQ(braiins_.writes("POST").size(), 2u) << s_.last;
  EXPECT_EQ(s_.placed, 2u);
  EXPECT_TRUE(s_.events.back().text.starts_with("ZORV BID on Braiins: "));
  EXPECT_FALSE(s_.events.back().urgent);
  EXPECT_EQ(s_.spent_sat, 0);
}

// Each request the manager sends, in the form Braiins' OpenAPI document gives it: method, path
// after the /v1 base, the key in "apikey" alone, and the body.
TEST_F(BraiinsTick, EveryRequestIsInThePublishedForm) {
  tick_at(0, 0.01);          // settings, fee, balance, bids, then a placement
  tick_at(20, 0.01);         // listed
  tick_at(40, 0.011);        // a raise
  tick_at(60, 0.011, true);  // the kill switch's cancel
  const std::vector<BraiinsStandin::Sent> sent = [&] {
    auto held = braiins_.lock();
    return braiins_.requests;
  }();
  ASSERT_FALSE(sent.empty());
  for (const auto& r : sent) {
    bool keyed = false;
    for (const auto& [name, value] : r.headers) {
      EXPECT_NE(ascii_lower(name), "authorization") << r.path;
      keyed |= ascii_lower(name) == "apikey" && value == "k";
    }
    EXPECT_TRUE(keyed) << r.method << " " << r.path;
    EXPECT_TRUE(r.path.starts_with("/v1/")) << r.path;
  }
  const std::string client = braiins_.writes("POST").at(0).body.value("cl_order_id", "");
  EXPECT_EQ(client.size(), 36u);
  struct Want {
    const char* method;
    const char* path;
    std::string body;  // empty: no body
  };
  const Want want[] = {
      {"GET", "/v1/spot/fee", ""},
      {"GET", "/v1/spot/settings", ""},
      {"GET", "/v1/account/balance", ""},
      {"GET", "/v1/spot/bid/current", ""},
      {"POST", "/v1/spot/bid",
       R"({"amount_sat":50000,"cl_order_id":")" + client +
           R"(","dest_upstream":{"identity":"acct.W","url":"stratum+tcp://pool:3333"},)"
           R"("memo":"zorv","price_sat":1000000,"speed_limit_ph":1.0})"},
      {"GET", "/v1/account/balance", ""},
      {"GET", "/v1/spot/bid/current", ""},
      {"GET", "/v1/account/balance", ""},
      {"GET", "/v1/spot/bid/current", ""},
      {"PUT", "/v1/spot/bid", R"({"bid_id":"B1001","new_price_sat":1100000})"},
      {"GET", "/v1/account/balance", ""},
      {"GET", "/v1/spot/bid/current", ""},
      {"DELETE", "/v1/spot/bid", R"({"order_id":"B1001"})"},
  };
  ASSERT_EQ(sent.size(), std::size(want));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, want[i].method) << i;
    EXPECT_EQ(sent[i].path, want[i].path) << i;
    EXPECT_EQ(sent[i].body.is_null() ? std::string() : write_json(sent[i].body), want[i].body)
        << i << " " << sent[i].path;
  }
  auto held = braiins_.lock();
  ASSERT_EQ(braiins_.bids.size(), 1u);
  EXPECT_EQ(braiins_.bids[0].state, "BID_STATUS_CANCELED");
}

TEST_F(BraiinsTick, ABidTheSettingsForbidIsNotSent) {
  struct Case {
    const char* name;
    const char* key;
    Json value;
    std::string status;
  };
  const Case cases[] = {
      {"market halted", "status", "SPOT_INSTRUMENT_STATUS_HALTED",
       "the Braiins spot market is not active (SPOT_INSTRUMENT_STATUS_HALTED): no new bid"},
      {"another unit", "hr_multiplier_log10", 17,
       "Braiins prices in EH/day now; ZORV bids only in EH/day"},
      {"budget under the least", "min_limited_bid_amount_sat", 60000.0,
       "ZORV_BRAIINS_BUDGET_SAT must be at least 60000 sats"},
      {"budget over the most", "max_limited_bid_amount_sat", 40000.0,
       "ZORV_BRAIINS_BUDGET_SAT is above Braiins' most for one bid, 40000 sats"},
      {"speed under the least", "min_bid_speed_limit_ph", 2.0,
       "ZORV_BRAIINS_SPEED_PH 1 is outside Braiins' limits of 2 to 1000 PH/s"},
      {"price under the least", "min_bid_price_sat", 2000000.0,
       "the price to bid, 0.01000, is below Braiins' lowest bid price 0.02000"},
  };
  for (const Case& c : cases) {
    {
      auto held = braiins_.lock();
      braiins_.spot_settings = test::braiins_spot_settings();
      braiins_.spot_settings[c.key] = c.value;
    }
    s_.rules = BraiinsSpotRules{};
    s_.last_tick = 0;
    tick(0);
    EXPECT_EQ(s_.last, c.status) << c.name;
    EXPECT_TRUE(braiins_.writes("POST").empty()) << c.name;
  }
  // Braiins' highest price caps the bid.
  {
    auto held = braiins_.lock();
    braiins_.spot_settings = test::braiins_spot_settings();
    braiins_.spot_settings["max_bid_price_sat"] = 900000.0;
  }
  s_.rules = BraiinsSpotRules{};
  s_.last_tick = 0;
  tick(0);
  ASSERT_EQ(braiins_.writes("POST").size(), 1u) << s_.last;
  EXPECT_EQ(braiins_.writes("POST")[0].body["price_sat"], 900000);
}

TEST_F(BraiinsTick, NoBidUntilTheSettingsRead) {
  relay_.route("GET", test::kBraiinsApi + "/v1/spot/settings", [](const ScriptedServer::Request&) {
    return test::braiins_refusal(503, "unavailable");
  });
  tick(0);
  EXPECT_EQ(s_.last, "no bid until Braiins' market settings read (HTTP 503 unavailable)");
  EXPECT_TRUE(braiins_.writes("POST").empty());
}

// A cancel goes at once in the grace period after the placement; refused then, it goes again
// every tick, the status saying so, and no grace value of Braiins' holds it for long.
TEST_F(BraiinsTick, ACancelRefusedInTheGracePeriodGoesAgainEveryTick) {
  int refusals = 2;
  {
    auto held = braiins_.lock();
    braiins_.spot_settings["bid_grace_period_s"] = int64_t{4294967295};
    braiins_.clock = kT0;
    braiins_.bids = {BraiinsStandin::Bid{"B5", "BID_STATUS_ACTIVE", 1'000'000, 50'000, 50'000,
                                         "zorv", "c-5", 0, kT0 - 30}};
    braiins_.on_cancel = [&](const Json&) -> BraiinsStandin::Reply {
      if (refusals-- <= 0) return std::nullopt;
      return test::braiins_refusal(400, "grace period");
    };
  }
  tick(0, true);
  EXPECT_EQ(s_.rules.grace_secs, kBraiinsGraceMostSecs);
  EXPECT_EQ(braiins_.count("DELETE", "/v1/spot/bid"), 1u);
  EXPECT_EQ(s_.last,
            "kill switch tripped: Braiins refused to cancel bid B5 within its grace period of 600 "
            "s after the placement (HTTP 400 grace period); ZORV tries again every pass");
  EXPECT_EQ(s_.cancel_failing_since, 0) << "not paced as a failing cancel";
  tick(20, true);
  EXPECT_EQ(braiins_.count("DELETE", "/v1/spot/bid"), 2u);
  tick(40, true);
  EXPECT_EQ(braiins_.count("DELETE", "/v1/spot/bid"), 3u);
  EXPECT_EQ(s_.last, "kill switch tripped: bid B5 - stop sent, waiting for Braiins to end it");
  tick(60, true);
  EXPECT_EQ(braiins_.count("DELETE", "/v1/spot/bid"), 3u) << "Braiins ended it";
  ASSERT_FALSE(s_.events.empty());
  EXPECT_EQ(s_.events.back().text,
            "Braiins bid B5 CANCELLED by ZORV: kill switch tripped. Spent 0 of 50000 sats.");
  EXPECT_FALSE(s_.cancel_sent.has_value());
}

TEST_F(BraiinsTick, TheEventsKeepTheLastFifty) {
  for (int i = 0; i < 60; ++i) push_braiins_event(s_, std::to_string(i), false);
  ASSERT_EQ(s_.events.size(), 50u);
  EXPECT_EQ(s_.events.front().text, "10");
  EXPECT_EQ(s_.events.back().stamp, 60u);
}

}  // namespace
}  // namespace zorv
