// The Braiins block inside engine cycles run in this process on the simulated clock, against the
// stand-in market and a stand-in Braiins account: arming and placing, a placement left open or
// listed late, the 30-minute halt, the kill switch, a refused cut and the market's price grid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.hpp"
#include "records/gate.hpp"
#include "support/braiins_standin.hpp"
#include "support/engine_cycle.hpp"
#include "support/records.hpp"
#include "venues/braiins/braiins_market.hpp"
#include "venues/braiins/braiins_state.hpp"

namespace zorv {
namespace {

using test::BraiinsStandin;
using test::ScriptedServer;

// Tests compare this with ==, so the engine's event text must match it character for character,
// including the space at the join of the two literals.
const std::string kHalt =
    "BRAIINS HALTED: a bid placement stayed unconfirmed by Braiins for 30 minutes. Check "
    "hashpower.braiins.com, then restart ZORV.";

class BraiinsBlock : public test::EngineCycle {
 protected:
  void SetUp() override {
    EngineCycle::SetUp();
    // Richer blocks than the stand-in's own: the network earns well above Braiins' ask.
    relay_.route("GET", "/mempool.space/api/v1/mining/reward-stats/144",
                 [](const ScriptedServer::Request&) {
                   return ScriptedServer::Response{
                       200, R"({"startBlock":1,"endBlock":144,"totalReward":60000000000})"};
                 });
    // The mode comes from this file, so it has to be written before load_market_modes() runs.
    test::write_text(dir_.file("zorv_markets.json"), R"({"braiins":"live"})");
    state_.modes = load_market_modes();
    state_.start_watch_only = false;
    state_.core.watch_only = false;
    state_.braiins = init_braiins_market(kT0);
    BraiinsSettings& s = state_.braiins_trading;
    s.api_key = "zorv-braiins-test-key-7Q";
    s.has_key = true;
    // The daily cap holds two budgets (100,000 / 50,000), so one placement does not use it up by
    // itself.
    s.budget_sat = 50'000;
    s.daily_cap_sat = 100'000;
    s.pool_url = "stratum+tcp://pool:3333";
    s.worker = "acct.BraiinsWorker1";
    // Integer division turns the start time in seconds into a whole day number.
    s.day = kT0 / 86400;
  }
  std::vector<Json> records(std::string_view type) const {
    return test::audit_records(dir_.file("zorv_audit.jsonl"), type);
  }
  // Picks EVENT records by the start of their key. A record without a key reads as an empty string
  // and so fails a non-empty prefix.
  std::vector<Json> events_like(std::string_view prefix) const {
    std::vector<Json> out;
    for (const Json& e : records("EVENT"))
      if (e.value("key", "").starts_with(prefix)) out.push_back(e);
    return out;
  }
  // Other venues write to the same audit log, so records are kept only when their venue is
  // braiins; a missing venue counts as another one.
  std::vector<Json> braiins_records(std::string_view type) const {
    std::vector<Json> out;
    for (const Json& r : records(type))
      if (r.value("venue", "") == "braiins") out.push_back(r);
    return out;
  }
  // Runs passes at second offsets, both ends included: cycles(20, 80) runs seven, at 20, 30 and so
  // on to 80. A step of zero would never end.
  void cycles(int64_t from, int64_t to, int64_t step = 10) {
    for (int64_t t = from; t <= to; t += step) cycle_at(t);
  }

  // Takes relay_, a member inherited from the base, which is therefore built before this one and
  // destroyed after it.
  BraiinsStandin braiins_{relay_};
};

// The pass at 0 gives the first reading, which must not arm anything. The pass at 10 gives the
// second, and arming and the POST must both happen within it.
TEST_F(BraiinsBlock, TwoFreshReadingsArmAutoAndTheSamePassPlacesOneBid) {
  cycle_at(0);
  EXPECT_FALSE(state_.braiins_trading.auto_status.armed);
  EXPECT_TRUE(braiins_.writes("POST").empty());
  cycle_at(10);
  const std::vector<Json> autos = events_like("braiins-auto");
  ASSERT_EQ(autos.size(), 1u) << state_.braiins_trading.last;
  EXPECT_TRUE(autos[0].value("message", "").starts_with("Braiins AUTO: armed - ")) << autos[0];
  const auto posts = braiins_.writes("POST");
  ASSERT_EQ(posts.size(), 1u) << state_.braiins_trading.last;
  EXPECT_EQ(posts[0].path, "/v1/spot/bid");
  EXPECT_EQ(posts[0].body["memo"], "zorv");
  EXPECT_EQ(posts[0].body["price_sat"].get<int64_t>() % 1000, 0);
  EXPECT_EQ(posts[0].body["amount_sat"], 50000);
  EXPECT_EQ(posts[0].body["dest_upstream"]["identity"], "acct.BraiinsWorker1");
  const auto creates = braiins_records("ORDER_CREATE");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["bid"], "B1001");
  const auto bids = events_like("braiins-");
  bool urgent = false;
  for (const Json& e : bids)
    if (e.value("message", "")
            .starts_with("ZORV BID on Braiins: 0.01000 BTC/EH/day, 1 PH/s "
                         "limit, budget 50000 sats."))
      urgent = e["level"] == "URGENT";
  EXPECT_TRUE(urgent) << write_json(Json(bids));

  // Seven more passes with the bid in place: it must be taken over as the current bid, with the
  // pending entry cleared, and not prompt another POST.
  cycles(20, 80);
  EXPECT_EQ(braiins_.writes("POST").size(), 1u);
  ASSERT_TRUE(state_.braiins_trading.bid.has_value());
  EXPECT_FALSE(state_.braiins_trading.pending.has_value());
  EXPECT_TRUE(state_.braiins_trading.auto_status.acting);
  // The key is in no file and no snapshot.
  const std::string snapshot = state_.snapshot->get();
  EXPECT_EQ(snapshot.find("zorv-braiins-test-key-7Q"), std::string::npos);
  // Searches for the tail of the key only, so a key written with its beginning cut off or masked
  // is caught too.
  EXPECT_EQ(test::read_text(dir_.file("zorv_audit.jsonl")).find("test-key-7Q"), std::string::npos);
  EXPECT_EQ(parse_json(snapshot).value()["braiins"]["trading"]["bid"]["id"], "B1001") << snapshot;
}

// The POST goes out at 10 and the bid is listed from about 70, so the passes up to 140 cover both
// the gap and the listing. During the gap the missing bid must be taken neither as a failed
// placement nor as a closed bid.
TEST_F(BraiinsBlock, APlacementListedOnlyAMinuteLaterIsOneBidAndNoSecondPost) {
  {
    // The inner block ends before the passes start, so the lock is not held while the engine sends
    // its requests.
    auto held = braiins_.lock();
    braiins_.placed_state = "BID_STATUS_CREATED";
    braiins_.list_delay = 60;
  }
  cycles(0, 140);
  EXPECT_EQ(braiins_.writes("POST").size(), 1u);
  EXPECT_EQ(braiins_records("ORDER_CREATE").size(), 1u);
  ASSERT_TRUE(state_.braiins_trading.bid.has_value());
  EXPECT_EQ(state_.braiins_trading.bid->id, "B1001");
  EXPECT_FALSE(state_.braiins_trading.pending.has_value());
  for (const Json& e : events_like("braiins-"))
    EXPECT_EQ(e.value("message", "").find("closed"), std::string::npos) << e;
}

TEST_F(BraiinsBlock, AnOpenOutcomeIsNeverSentAgainAndIsFoundByItsClientId) {
  {
    auto held = braiins_.lock();
    braiins_.on_place = [&](const Json& body) -> BraiinsStandin::Reply {
      // The placement goes through but its answer is lost.
      BraiinsStandin::Bid b;
      b.id = "B900";
      b.price_sat = 1'000'000;
      b.amount_sat = 50'000;
      b.remaining_sat = 50'000;
      // The 503 has an empty body, so the engine never learns B900 from the reply. This client id
      // is the only link between the listed bid and the engine's own request.
      b.cl_order_id = body.value("cl_order_id", "");
      b.listed_from = now_unix() + 45;
      braiins_.bids.push_back(b);
      return ScriptedServer::Response{503, ""};
    };
  }
  cycles(0, 120);
  const auto posts = braiins_.writes("POST");
  ASSERT_EQ(posts.size(), 1u);
  const auto intents = braiins_records("ORDER_INTENT");
  ASSERT_EQ(intents.size(), 1u);
  // The intent record carries the same client id as the request, which lets a placement with a
  // lost answer be matched later.
  EXPECT_EQ(intents[0]["id"], posts[0].body["cl_order_id"]);
  const auto creates = braiins_records("ORDER_CREATE");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["confirmed_late"], true);
  EXPECT_EQ(creates[0]["bid"], "B900");
  EXPECT_EQ(state_.braiins_trading.bid->id, "B900");
  EXPECT_EQ(state_.braiins_trading.placed, 1u);
  EXPECT_EQ(braiins_.bids.size(), 1u);
}

// With 20-second steps the second reading, and so the POST, comes at 20. At 1800 the placement is
// 1780 seconds old, still short of 30 minutes; at 1830 it is 1810 seconds old and the halt is due.
TEST_F(BraiinsBlock, APlacementNeverListedHaltsAfterHalfAnHour) {
  {
    auto held = braiins_.lock();
    braiins_.on_place = [](const Json&) -> BraiinsStandin::Reply {
      return ScriptedServer::Response{500, ""};
    };
  }
  cycles(0, 1800, 20);
  cycle_at(1830);
  const auto unknown = braiins_records("ORDER_UNKNOWN");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["amount_sat"], 50000);
  EXPECT_EQ(unknown[0]["minutes"], 30);
  bool halted = false;
  for (const Json& e : events_like("braiins-"))
    if (e["message"] == kHalt) halted = e["level"] == "URGENT";
  EXPECT_TRUE(halted);
  // Still waited for, never sent again: Braiins may yet list it.
  const size_t writes = braiins_.sent.size();
  cycles(1850, 2400, 20);
  EXPECT_EQ(braiins_.sent.size(), writes);
  EXPECT_EQ(writes, 1u);
  ASSERT_TRUE(state_.braiins_trading.pending.has_value());
  EXPECT_TRUE(state_.braiins_trading.last.starts_with("waiting for Braiins to confirm a bid ("))
      << state_.braiins_trading.last;
  // The halt is recorded once, not again on each later pass while the placement stays pending.
  EXPECT_EQ(braiins_records("ORDER_UNKNOWN").size(), 1u);
  EXPECT_TRUE(braiins_records("ORDER_CREATE").empty());
}

TEST_F(BraiinsBlock, TheKillSwitchCancelsTheBidAlsoWithBraiinsOff) {
  {
    auto held = braiins_.lock();
    // The memo is the one the program puts on its own bids, and there is no client id. 20,000 of
    // 50,000 sat remain, so the bid is partly spent.
    braiins_.bids.push_back(BraiinsStandin::Bid{"a/../b?x", "BID_STATUS_ACTIVE", 1'000'000, 50'000,
                                                20'000, "zorv", "", 0});
  }
  test::write_text(dir_.file("zorv_markets.json"), R"({"braiins":"off"})");
  state_.modes = load_market_modes();
  test::write_text(dir_.file(std::string(kKillFlagFile)), "test");
  cycle_at(0);
  const auto cancels = braiins_.writes("DELETE");
  ASSERT_EQ(cancels.size(), 1u);
  // The id goes in the body as it is, never into the path.
  EXPECT_EQ(cancels[0].path, "/v1/spot/bid");
  // Comparing the whole serialized body shows the id unchanged and no other field beside it.
  EXPECT_EQ(write_json(cancels[0].body), R"({"order_id":"a/../b?x"})");
  EXPECT_EQ(braiins_.count("GET", "/v1/spot/orderbook"), 0u);
  const auto records = braiins_records("ORDER_CANCEL");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["why"], "kill switch tripped");
  EXPECT_EQ(records[0]["bid"], "a/../b?x");
  // The next listing shows it cancelled: nothing more is sent.
  cycles(20, 100, 20);
  EXPECT_EQ(braiins_.writes("DELETE").size(), 1u);
  // Listed ended, with no bid of the program's left: the block is skipped, whatever NiceHash's
  // kill cancels still wait for.
  const auto braiins_requests = [&] {
    // The relay also serves other services, so only paths under the Braiins address are counted,
    // reads included.
    size_t n = 0;
    for (const auto& r : relay_.requests()) n += r.path.starts_with(test::kBraiinsApi);
    return n;
  };
  const size_t asked = braiins_requests();
  cycles(120, 200, 20);
  EXPECT_EQ(braiins_requests(), asked);
}

TEST_F(BraiinsBlock, ARefusedCutOfABidAboveTheMaximumIsFollowedByACancel) {
  {
    auto held = braiins_.lock();
    // Listed only from second 10, so the pass at 0 takes its market reading before this bid
    // appears. Its price is 90 times the 1,000,000 sat ask.
    braiins_.bids.push_back(BraiinsStandin::Bid{"b-high", "BID_STATUS_ACTIVE", 90'000'000, 50'000,
                                                50'000, "zorv", "", kT0 + 10});
    braiins_.on_edit = [](const Json&) -> BraiinsStandin::Reply {
      return test::braiins_refusal(400, "price decrease too soon");
    };
  }
  cycles(0, 30);
  // One PUT over four passes: after the refusal the engine does not retry the cut but goes on to
  // the cancel, also sent once.
  EXPECT_EQ(braiins_.count("PUT", "/v1/spot/bid"), 1u);
  EXPECT_EQ(braiins_.count("DELETE", "/v1/spot/bid"), 1u);
  EXPECT_EQ(braiins_records("ORDER_CANCEL").size(), 1u);
}

TEST_F(BraiinsBlock, AfterAStartTheListedBidWaitsForAFreshVerdictOnTheMarket) {
  struct Case {
    const char* name;
    int64_t ask_price_sat;
    size_t cancels_at_start;  // after the first pass
  };
  const Case cases[] = {
      // One reading of two: AUTO is still confirming, so the bid is neither cancelled nor
      // placed again.
      {"profitable", 1'000'000, 0},
      // A fresh reading that finds no margin is a verdict: the bid goes.
      {"unprofitable", 90'000'000, 1},
  };
  int64_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("b-") + c.name;
    state_.braiins = init_braiins_market(kT0 + base);
    // A reference into state_, so the checks below see what the passes change. The resets drop the
    // previous case's verdict and bid, as after a start.
    BraiinsSettings& s = state_.braiins_trading;
    s.auto_status = AutoStatus{};
    s.auto_judged = false;
    s.last_tick = 0;
    s.bid.reset();
    s.live.clear();
    {
      auto held = braiins_.lock();
      braiins_.ask_price_sat = c.ask_price_sat;
      // The bid is the same in both cases apart from its id; only the ask differs, so the ask
      // alone decides between keeping and cancelling.
      braiins_.bids = {
          BraiinsStandin::Bid{id, "BID_STATUS_ACTIVE", 1'000'000, 50'000, 50'000, "zorv", "", 0}};
      braiins_.sent.clear();
    }
    cycle_at(base);
    EXPECT_EQ(braiins_.count("DELETE", "/v1/spot/bid"), c.cancels_at_start) << s.last;
    EXPECT_EQ(braiins_.count("POST", "/v1/spot/bid"), 0u);
    if (c.cancels_at_start == 0) {
      EXPECT_EQ(s.last, "keeping bid " + id +
                            " until ZORV has read the Braiins market afresh since its start");
      // The second reading arms AUTO, and the bid that was kept must then serve as the current
      // one, with no new POST and no cancel.
      cycles(base + 10, base + 60);
      EXPECT_EQ(braiins_.count("POST", ""), 0u) << s.last;
      EXPECT_EQ(braiins_.count("DELETE", ""), 0u) << s.last;
      EXPECT_TRUE(s.auto_status.armed);
    }
    // Moves the next case well past this one's last pass at base + 60, so the simulated clock
    // never runs backwards.
    base += 1000;
  }
}

TEST_F(BraiinsBlock, TheMarketsTickSizePutsThePriceOnItsGrid) {
  {
    auto held = braiins_.lock();
    // Given as a floating-point number, which the engine must accept and still send a price on the
    // grid.
    braiins_.spot_settings["tick_size_sat"] = 5000.0;
    braiins_.ask_price_sat = 1'003'000;
  }
  cycles(0, 10);
  const auto posts = braiins_.writes("POST");
  ASSERT_EQ(posts.size(), 1u) << state_.braiins_trading.last;
  // The ask of 1,003,000 lies between the grid points 1,000,000 and 1,005,000. The lower one is
  // expected although the upper is nearer.
  EXPECT_EQ(posts[0].body["price_sat"], 1000000);
}

TEST_F(BraiinsBlock, AnAuditLogThatCannotBeWrittenPlacesNothing) {
  remove_file(dir_.file("zorv_audit.jsonl"));
  // A directory under the log's name makes opening it for writing fail whatever the user's rights.
  // The file has to be removed first, or mkdir would fail because the name exists.
  ASSERT_EQ(::mkdir(dir_.file("zorv_audit.jsonl").c_str(), 0700), 0);
  cycles(0, 40);
  EXPECT_TRUE(braiins_.writes("POST").empty());
  // SetUp switched watch-only off, so this status comes from the unwritable log.
  EXPECT_EQ(state_.braiins_trading.last, "watch only");
}

TEST_F(BraiinsBlock, ARestartLooksForThePendingPlacementByItsClientId) {
  {
    auto held = braiins_.lock();
    braiins_.after_place = [](const Json&) -> BraiinsStandin::Reply {
      return ScriptedServer::Response{503, ""};
    };
    braiins_.list_delay = 30;
  }
  cycles(0, 10);
  ASSERT_TRUE(state_.braiins_trading.pending.has_value());
  // Read before the state is replaced, so the reloaded pending entry is compared with what was
  // really sent.
  const std::string client = braiins_.writes("POST").at(0).body["cl_order_id"];

  // A new engine state, as a restart builds it from the files.
  state_.braiins_trading = load_braiins_settings("stratum+tcp://pool:3333", "acct.BraiinsWorker1");
  state_.braiins_trading.api_key = "zorv-braiins-test-key-7Q";
  state_.braiins_trading.has_key = true;
  state_.braiins_trading.budget_sat = 50'000;
  state_.braiins_trading.daily_cap_sat = 100'000;
  ASSERT_TRUE(state_.braiins_trading.pending.has_value());
  EXPECT_EQ(state_.braiins_trading.pending->body["cl_order_id"], client);
  // The POST went out at 10 with a 30-second listing delay, so the bid is listed from about 40,
  // when the passes resume.
  cycles(40, 100);
  EXPECT_EQ(braiins_.writes("POST").size(), 1u);
  EXPECT_EQ(braiins_.bids.size(), 1u);
  EXPECT_FALSE(state_.braiins_trading.pending.has_value());
  EXPECT_EQ(state_.braiins_trading.bid->id, "B1001");
}

}  // namespace
}  // namespace zorv
