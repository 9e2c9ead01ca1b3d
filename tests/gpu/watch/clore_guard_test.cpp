#include "gpu/clore/clore_guard.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/sim.hpp"
#include "gpu/card_names.hpp"
#include "gpu/clore/clore_bids.hpp"
#include "gpu/watch/gpu_passes.hpp"
#include "platform/env.hpp"
#include "records/audit.hpp"
#include "support/clore_standin.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_file.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600;
constexpr double kRival = 0.0001;  // 10 USD a day at 100,000 USD per bitcoin

// A spot book at 100,000 USD per bitcoin with rivals bidding these USD a day.
Json book(std::vector<double> rivals_usd, std::optional<double> min_btc = std::nullopt) {
  Json offers = Json::array();
  for (double usd : rivals_usd)
    offers.push_back(Json{{"bid", usd}, {"currency", "USD-Blockchain"}});
  Json market{{"currency_rates_in_usd", Json{{"bitcoin", 100'000}}}, {"offers", offers}};
  if (min_btc) market["server"] = Json{{"min_pricing", Json{{"bitcoin", *min_btc}}}};
  return market;
}

Json order(int64_t id, int64_t server, double price, bool paused, int64_t created = kNow - 1000) {
  return Json{{"id", id},       {"si", server},
              {"spot", true},   {"currency", "bitcoin"},
              {"price", price}, {"paused", paused},
              {"online", true}, {"spend", 0.00002},
              {"ct", created},  {"gpu_array", Json::array({"RTX 4090"})},
              {"type", "spot"}};
}

class CloreGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    cd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    env_set("ZORV_SIM_API", relay_.base_url());
    env_set("ZORV_CLORE_KEY", "clore-key");
    reset_sim_api_base_for_tests();
    set_sim_clock_ms(kNow * 1000);
    w_.http = *HttpClient::create();
    w_.clore = load_clore_settings();
    w_.state = fresh_gpu_venue_state(w_.clore);
    w_.cells.book_hold->clear();
    w_.cells.switches->clore.enabled.store(true);
    w_.cells.switches->clore.live.store(true);
    w_.state.clore_live = true;
    w_.clore.guard.book_pause = std::chrono::nanoseconds(0);
    w_.clore.guard.write_pause = std::chrono::nanoseconds(0);
    // 20 USD a card a day: 17.07 earned, a ceiling of 0.00014483 BTC a day.
    w_.state.card_rates[*gpu_model_slug("RTX 4090")] =
        KryptexCardRates{kNow, {KryptexAlgoRow{"PRL", "pearl", 1e9, 300, 20}}};
    clore_.set_spot_book(1, book({10}));
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    reset_sim_api_base_for_tests();
    cd_.reset();
    reset_audit_state_for_tests();
  }
  void pass_at(int64_t t) {
    set_sim_clock_ms(t * 1000);
    test::run_task(clore_order_guard(w_, t));
  }
  size_t sends(const std::string& path) { return clore_.requests(relay_, path).size(); }
  std::vector<Json> sent_bodies(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : clore_.requests(relay_, path))
      out.push_back(parse_json(r.body).value_or(Json()));
    return out;
  }
  const CloreOrder* row(int64_t id) {
    for (const CloreOrder& o : w_.state.clore.orders)
      if (o.id == id) return &o;
    return nullptr;
  }
  bool has_event(std::string_view start) {
    for (const VenueEventEntry& e : w_.clore.memory.events)
      if (e.text.starts_with(start)) return true;
    for (const VenueEventEntry& e : w_.clore.memory.events) ADD_FAILURE() << e.text;
    return false;
  }
  std::vector<Json> audit(std::string_view type) {
    return test::audit_records("zorv_audit.jsonl", type);
  }

  test::EnvGuard env_{{"ZORV_SIM_API", "ZORV_CLORE_KEY"}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cd_;
  test::MarketRelay relay_;
  test::CloreStandin clore_{relay_};
  GpuWatch w_;
};

TEST_F(CloreGuard, OnlySpotBitcoinOrdersWithAnIdAreGuardedAndTheRestLoggedOnce) {
  Json on_demand = order(7, 1, 0.0001, false);
  on_demand["spot"] = false;
  Json other_coin = order(8, 1, 0.0001, false);
  other_coin["currency"] = "CLORE-Blockchain";
  Json no_id = order(0, 1, 0.0001, false);
  for (const Json& o : {on_demand, other_coin, no_id}) clore_.put_order(o);
  pass_at(kNow);
  EXPECT_TRUE(w_.state.clore.orders.empty());
  EXPECT_EQ(sends("/v1/spot_marketplace"), 0u);
  EXPECT_TRUE(w_.clore.guard.guard_active);
  std::vector<Json> lines = test::json_lines(std::string(kCloreOrdersSeenFile));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["skipped"], true);
  EXPECT_EQ(lines[0]["ts"], kNow);
  EXPECT_EQ(lines[0]["spot"], false);
  EXPECT_EQ(lines[0]["keys"].size(), 11u) << lines[0];
  EXPECT_EQ(lines[0]["keys"][0], "ct");
  // Within 20 s nothing is read; later the unchanged rows are not logged again.
  pass_at(kNow + 10);
  EXPECT_EQ(sends("/v1/my_orders"), 1u);
  pass_at(kNow + 20);
  EXPECT_EQ(test::json_lines(std::string(kCloreOrdersSeenFile)).size(), 3u);
  on_demand["price"] = 0.0002;
  clore_.put_order(on_demand);
  pass_at(kNow + 40);
  lines = test::json_lines(std::string(kCloreOrdersSeenFile));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3]["price"], 0.0002);
}

TEST_F(CloreGuard, AYoungOrderIsNeverOutbid) {
  clore_.put_order(order(101, 1, 0.00009, true, kNow - 60));
  pass_at(kNow);
  ASSERT_TRUE(row(101));
  EXPECT_EQ(sends("/v1/set_spot_price"), 0u);
  EXPECT_EQ(row(101)->venue_state, "PAUSED");
  // A creation time after now counts as old enough.
  clore_.put_order(order(101, 1, 0.00009, true, kNow + 500));
  pass_at(kNow + 20);
  EXPECT_EQ(sends("/v1/set_spot_price"), 1u);
}

TEST_F(CloreGuard, TheFirstOutbidPassRaisesOnePercentOverTheRival) {
  clore_.put_order(order(101, 1, 0.00009, true));
  pass_at(kNow);
  const std::vector<Json> bodies = sent_bodies("/v1/set_spot_price");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], (Json{{"desired_price", 0.00010101}, {"order_id", 101}}));
  ASSERT_TRUE(row(101));
  EXPECT_EQ(row(101)->venue_state, "RE-BID 0.00010101");
  EXPECT_EQ(row(101)->status, "rebid");
  EXPECT_DOUBLE_EQ(row(101)->bid_btc_day, 0.00010101);
  ASSERT_TRUE(row(101)->ceiling);
  EXPECT_NEAR(*row(101)->ceiling, 20 * 0.88 * 0.97 / 1.17875 / 100'000, 1e-12);
  const std::vector<Json> records = audit("ORDER_PRICE");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["why"], "outbid");
  EXPECT_EQ(records[0]["to_sats_day"], 10101);
  EXPECT_TRUE(has_event("Clore #101: outbid at 0.00010000 BTC/day - ZORV re-bid 0.00010101"));
  EXPECT_EQ(w_.clore.guard.btc_usd_seen, 100'000);
}

TEST_F(CloreGuard, GuardOnlyTouchesNothingButCountsTheOperatorsRunningOrders) {
  w_.state.guard_only = true;
  w_.clore.memory.own.insert(101);
  clore_.put_order(order(101, 1, 0.00009, true));
  clore_.put_order(order(202, 1, 0.00009, false));
  clore_.put_order(order(203, 1, 0.00009, true));
  pass_at(kNow);
  EXPECT_EQ(w_.clore.guard.unguarded_running, 1u);
  EXPECT_EQ(w_.state.clore.orders.size(), 1u);
  ASSERT_TRUE(row(101));
  EXPECT_EQ(row(101)->venue_state, "GUARD ONLY · outbid - ZORV raises no bids while Clore is off");
  EXPECT_EQ(sends("/v1/set_spot_price"), 0u);
  EXPECT_FALSE(w_.clore.guard.guard_active);
}

TEST_F(CloreGuard, ARefusedRaiseIsSentOnceMoreAtMostAndAnUnclearOneNever) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::vector<double> want_bids;
    const char* record;  // the audit record the last send leaves
  };
  const Case cases[] = {
      {"a minimum price within the ceiling",
       {R"({"code":7,"error":"too low","min_price":0.000103})", R"({"code":0})"},
       {0.00010101, 0.000103},
       "ORDER_PRICE"},
      {"code 5 is busy: the same bid once more",
       {R"({"code":5,"error":"too many requests"})", R"({"code":5,"error":"too many requests"})"},
       {0.00010101, 0.00010101},
       nullptr},
      {"a minimum above the ceiling is not chased",
       {R"({"code":7,"error":"too low","min_price":0.0003})"},
       {0.00010101},
       nullptr},
      {"an unclear answer is recorded and never sent again",
       {"<html>"},
       {0.00010101},
       "ORDER_PRICE_UNKNOWN"},
  };
  int64_t id = 300;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(c.name);
    const size_t before = sends("/v1/set_spot_price");
    clore_.put_order(order(id, 1, 0.00009, true));
    for (const std::string& a : c.answers) clore_.script("/v1/set_spot_price", {200, a});
    pass_at(kNow + (id - 300) * 20);
    const std::vector<Json> bodies = sent_bodies("/v1/set_spot_price");
    ASSERT_EQ(bodies.size() - before, c.want_bids.size());
    for (size_t i = 0; i < c.want_bids.size(); ++i)
      EXPECT_EQ(bodies[before + i]["desired_price"], c.want_bids[i]);
    if (c.record && std::string_view(c.record) == "ORDER_PRICE_UNKNOWN") {
      const std::vector<Json> unknown = audit("ORDER_PRICE_UNKNOWN");
      ASSERT_EQ(unknown.size(), 1u);
      EXPECT_EQ(unknown[0]["why"], "outbid");
      EXPECT_EQ(unknown[0]["to_btc_day"], "0.00010101");
      EXPECT_FALSE(unknown[0].contains("from_btc_day"));
    }
    if (!c.record) {
      EXPECT_TRUE(has_event(fmt::format("Clore #{}: re-bid to", id)));
    }
    clore_.put_order(order(id, 1, 0.0002, false));  // no longer outbid in later cases
  }
}

TEST_F(CloreGuard, APausedOrderWithNoWinnableBidIsReleased) {
  clore_.set_spot_book(1, book({20}));  // 0.0002, above the ceiling
  clore_.put_order(order(101, 1, 0.00009, true));
  pass_at(kNow);
  ASSERT_TRUE(row(101));
  EXPECT_TRUE(
      row(101)->venue_state.starts_with("HOLDING · winning needs 0.00020201, above your "
                                        "ceiling"))
      << row(101)->venue_state;
  EXPECT_TRUE(has_event("Clore #101: a rival bids 0.00020000 BTC/day"));
  pass_at(kNow + 580);
  EXPECT_EQ(sends("/v1/cancel_order"), 0u);
  pass_at(kNow + 600);
  ASSERT_EQ(sends("/v1/cancel_order"), 1u);
  EXPECT_EQ(row(101)->venue_state, "RELEASED");
  EXPECT_EQ(row(101)->status, "stopped");
  EXPECT_EQ(w_.clore.memory.skip.at(1), kNow + 600);
  EXPECT_TRUE(has_event("Clore #101 released: paused for 10 min with no winnable bid."));
  const std::vector<Json> records = audit("ORDER_CANCEL");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["why"], "released: paused with no winnable bid");
}

TEST_F(CloreGuard, OtherHoldsReleaseAfterHalfAnHourAndNeverWithAutostopOff) {
  // On WATCH ZORV raises nothing; its own paused order waits 1800 s.
  w_.cells.switches->clore.live.store(false);
  w_.state.clore_live = false;
  w_.clore.memory.own.insert(101);
  clore_.put_order(order(101, 1, 0.00009, true));
  pass_at(kNow);
  EXPECT_TRUE(row(101)->venue_state.starts_with("WATCHING · outbid")) << row(101)->venue_state;
  pass_at(kNow + 1780);
  EXPECT_EQ(sends("/v1/cancel_order"), 0u);
  pass_at(kNow + 1800);
  EXPECT_EQ(sends("/v1/cancel_order"), 1u);
  EXPECT_EQ(sends("/v1/set_spot_price"), 0u);
  // With autostop off nothing is released.
  w_.clore.autostop = false;
  clore_.put_order(order(102, 1, 0.00009, true));
  w_.clore.memory.own.insert(102);
  pass_at(kNow + 1820);
  pass_at(kNow + 9000);
  EXPECT_EQ(sends("/v1/cancel_order"), 1u);
}

TEST_F(CloreGuard, ALosingOrderIsStoppedAfterTenMinutesButNeverTheOperatorsOnWatch) {
  clore_.set_spot_book(1, book({}));
  clore_.put_order(order(101, 1, 0.0002, false));  // earns 17.07 for 20.5: -17 %
  pass_at(kNow);
  EXPECT_EQ(row(101)->venue_state, "RUNNING · LOSING -17% for 0 min");
  EXPECT_EQ(row(101)->status, "losing");
  pass_at(kNow + 240);
  EXPECT_EQ(row(101)->venue_state, "RUNNING · LOSING -17% for 4 min");
  // A refused stop is noted, and sent again on the next pass.
  clore_.script("/v1/cancel_order", {200, R"({"code":4,"error":"busy\nnow"})"});
  pass_at(kNow + 600);
  EXPECT_EQ(row(101)->venue_state, "RUNNING · LOSING -17% · stop not confirmed, trying again");
  EXPECT_TRUE(
      has_event("Clore #101 is losing money (margin -17%) but Clore did not confirm the "
                "stop (busy now)."));
  pass_at(kNow + 620);
  EXPECT_EQ(sends("/v1/cancel_order"), 2u);
  EXPECT_EQ(row(101)->venue_state, "STOPPED");
  EXPECT_TRUE(
      has_event("Clore #101 STOPPED by ZORV: it lost money for 10 min (margin -17%). "
                "Spent 2000 sats in total."));
  EXPECT_EQ(audit("ORDER_CANCEL").size(), 1u);
  EXPECT_EQ(audit("ORDER_CANCEL_FAILED").size(), 1u);
  pass_at(kNow + 640);
  EXPECT_FALSE(w_.clore.guard.orders.contains(101)) << "a cancelled order's memory goes with it";
  EXPECT_FALSE(w_.clore.memory.skip.contains(1));

  // In WATCH mode the operator's losing order shows LOSING and stays.
  w_.cells.switches->clore.live.store(false);
  w_.state.clore_live = false;
  clore_.put_order(order(202, 1, 0.0002, false));
  pass_at(kNow + 700);
  pass_at(kNow + 1400);
  EXPECT_EQ(row(202)->venue_state, "RUNNING · LOSING -17% for 11 min");
  EXPECT_EQ(sends("/v1/cancel_order"), 2u);
}

TEST_F(CloreGuard, NoBidMovesWhileTheAuditLogFails) {
  clore_.put_order(order(101, 1, 0.00009, true));
  std::filesystem::create_directory("zorv_audit.jsonl");
  ASSERT_FALSE(append_audit_record("EVENT", Json{{"message", "x"}}, true));
  pass_at(kNow);
  EXPECT_EQ(sends("/v1/set_spot_price"), 0u);
  EXPECT_TRUE(row(101)->venue_state.starts_with("HOLDING · the audit record can't be written"))
      << row(101)->venue_state;
}

TEST_F(CloreGuard, PendingRentalsAreConfirmedOrExpire) {
  w_.clore.memory.pending[1] = PendingRental{kNow - 100, 0.0001, 0.25, 1, "RTX 4090", false};
  w_.clore.memory.pending[2] = PendingRental{kNow - 86'400, 0.0001, 0.25, 1, "RTX 4090", true};
  w_.clore.memory.pending[3] = PendingRental{kNow - 100, 0.0001, 0.25, 1, "RTX 4090", false};
  // Unclear and unlisted for an hour: Clore may still list it, so it waits out the day.
  w_.clore.memory.pending[4] = PendingRental{kNow - 3600, 0.0001, 0.25, 1, "RTX 4090", true};
  clore_.put_order(order(101, 1, 0.0001, false));
  pass_at(kNow);
  EXPECT_TRUE(
      has_event("ZORV RENTED Clore server #1 (confirmed on your Clore orders): 1x RTX 4090 "
                "on spot at 0.00010000 BTC/day (10000 sats), expected +25% net."));
  EXPECT_TRUE(
      has_event("Clore server #2: Clore gave no clear answer to ZORV's rental request 1440 "
                "min ago"));
  EXPECT_EQ(w_.clore.memory.skip.at(2), kNow);
  ASSERT_EQ(w_.clore.memory.pending.size(), 2u);
  EXPECT_TRUE(w_.clore.memory.pending.contains(3));
  EXPECT_TRUE(w_.clore.memory.pending.contains(4));
  pass_at(kNow + 3500);
  EXPECT_TRUE(
      has_event("Clore server #3: Clore accepted ZORV's rental request 60 min ago but "
                "never created the order"));
  ASSERT_EQ(w_.clore.memory.pending.size(), 1u);
  EXPECT_TRUE(w_.clore.memory.pending.contains(4));
  pass_at(kNow + 82'800);
  EXPECT_TRUE(w_.clore.memory.pending.empty());
}

TEST_F(CloreGuard, ALoweringFollowsClorePriceStepAndWait) {
  clore_.set_lowering_rule(0.000001, 600);
  clore_.put_order(order(101, 1, 0.00011, false));
  pass_at(kNow);
  std::vector<Json> bodies = sent_bodies("/v1/set_spot_price");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["desired_price"], 0.0001045) << "5 % down, above the rival's +1 %";
  for (int64_t t = kNow + 20; t < kNow + 600; t += 20) pass_at(t);
  EXPECT_EQ(sends("/v1/set_spot_price"), 1u) << "no refused lowering every pass";
  pass_at(kNow + 600);
  bodies = sent_bodies("/v1/set_spot_price");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["desired_price"], 0.000109) << "at most 100 sats down";
  EXPECT_DOUBLE_EQ(row(101)->bid_btc_day, 0.000109);
  EXPECT_TRUE(
      has_event("Clore #101: winning with room to spare - ZORV lowered the bid 0.00011000 "
                "-> 0.00010900 BTC/day"));
  const std::vector<Json> records = audit("ORDER_PRICE");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["why"], "winning with room to spare");
  pass_at(kNow + 620);
  EXPECT_EQ(sends("/v1/set_spot_price"), 2u);
}

// A cut lowers exposure: ZORV's own order winning with room to spare is lowered while the audit
// log fails, its intent in the pending backlog; the operator's order waits out the hold.
TEST_F(CloreGuard, ACutOfAnOwnOrderGoesWhileTheAuditLogFails) {
  clore_.put_order(order(101, 1, 0.00011, false));
  clore_.set_spot_book(2, book({10}));
  clore_.put_order(order(102, 2, 0.00011, false));
  w_.clore.memory.own.insert(101);
  test::UnwritableFile chain{std::string(kAuditFile)};
  if (!chain.refuses_writes()) GTEST_SKIP() << "the immutable attribute can't be set here";
  ASSERT_FALSE(append_audit_record("EVENT", Json{{"message", "x"}}, true));
  pass_at(kNow);
  const std::vector<Json> bodies = sent_bodies("/v1/set_spot_price");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["order_id"], 101);
  const std::string backlog = test::read_text(std::string(kAuditPendingFile));
  EXPECT_NE(backlog.find("ORDER_INTENT"), std::string::npos) << backlog;
  EXPECT_NE(backlog.find("winning with room to spare"), std::string::npos) << backlog;
}

TEST_F(CloreGuard, AnUnreadableBookKeepsThePreviousRow) {
  clore_.put_order(order(101, 1, 0.0001, false));
  pass_at(kNow);
  ASSERT_TRUE(row(101));
  ASSERT_TRUE(row(101)->rival);
  EXPECT_EQ(w_.clore.memory.books.charged, 0) << "an order older than this run: later growth only";
  clore_.script("/v1/spot_marketplace", {503, "down"});
  // (Code 5 is Clore's rate limit: that read would go again within the pace, so the second
  // unreadable answer is garbled instead.)
  clore_.script("/v1/spot_marketplace", {200, "<html>busy</html>"});
  Json spent = order(101, 1, 0.0001, false);
  spent["spend"] = 0.00005;
  clore_.put_order(spent);
  pass_at(kNow + 20);
  EXPECT_DOUBLE_EQ(w_.clore.memory.books.charged, 0.00003) << "charged without a spot book too";
  EXPECT_EQ(row(101)->venue_state, "RUNNING · bid book unavailable this pass");
  EXPECT_TRUE(row(101)->rival) << "the previous row's figures stay";
  EXPECT_EQ(sends("/v1/spot_marketplace"), 3u);
}

TEST_F(CloreGuard, HoldsThatRaiseNothing) {
  struct Case {
    const char* name;
    std::function<void(GpuWatch&)> setup;
    std::string status;
    const char* note;  // the start of the note event, if any
  };
  const Case cases[] = {
      {"no Kryptex price", [](GpuWatch& w) { w.state.card_rates.clear(); },
       "HOLDING · no Kryptex price for this card yet", nullptr},
      {"the engine's hold", [](GpuWatch& w) { w.cells.book_hold->set("watch-only"); },
       "HOLDING · watch-only - ZORV raises no bids", nullptr},
      {"the budget",
       [](GpuWatch& w) {
         w.clore.budget_sats_day = 15'000;
         w.clore.memory.pending[9] = PendingRental{kNow, 0.0001, 0.2, 1, "RTX 4090", false};
       },
       "HOLDING · winning needs 0.00010101, which would take your Clore rentals past your budget "
       "(15000 sats/day)",
       "Clore #101: beating the rival needs 0.00010101 BTC/day, but with your other Clore "
       "rentals that passes ZORV_CLORE_BUDGET_SATS_DAY (15000 sats/day)."},
      {"a rival that very likely outbids the ceiling",
       [](GpuWatch& w) {
         w.clore.guard.outbid_times[101] = {kNow - 100};
         w.clore.memory.rivals[1] = RivalSighting{10, 1, kNow - 100, std::nullopt};
         w.clore.memory.rival_records["1"] = RivalStats{10, 20, 14, {}};
       },
       "HOLDING · this rival very likely outbids your ceiling 0.00014483 (posterior 92%) - not "
       "chasing",
       "Clore #101: ZORV's rival model puts this bot's ceiling above your profitable ceiling "
       "0.00014483 BTC/day with 92% probability."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuWatch w;
    w.http = w_.http;
    w.clore = load_clore_settings();
    w.state = fresh_gpu_venue_state(w.clore);
    w.cells = w_.cells;
    w.cells.book_hold = std::make_shared<BlockReasonCell>();
    w.state.clore_live = true;
    w.clore.guard.book_pause = w.clore.guard.write_pause = std::chrono::nanoseconds(0);
    w.state.card_rates = w_.state.card_rates;
    c.setup(w);
    clore_.put_order(order(101, 1, 0.00009, true));
    test::run_task(clore_order_guard(w, kNow));
    ASSERT_EQ(w.state.clore.orders.size(), 1u);
    EXPECT_EQ(w.state.clore.orders[0].venue_state, c.status);
    EXPECT_EQ(w.state.clore.orders[0].status, "outbid");
    bool noted = false;
    for (const VenueEventEntry& e : w.clore.memory.events)
      noted = noted || (c.note && e.text.starts_with(c.note));
    EXPECT_EQ(noted, c.note != nullptr);
  }
  EXPECT_EQ(sends("/v1/set_spot_price"), 0u);
}

TEST_F(CloreGuard, TheHostsMinimumIsMet) {
  clore_.set_spot_book(1, book({}, 0.00012));
  clore_.put_order(order(101, 1, 0.0001, false));
  pass_at(kNow);
  const std::vector<Json> bodies = sent_bodies("/v1/set_spot_price");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["desired_price"], 0.00012);
  const std::vector<Json> records = audit("ORDER_PRICE");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["why"], "host minimum rose above the bid");
  EXPECT_TRUE(
      has_event("Clore #101: the host's minimum rose to 0.00012000 BTC/day, above your "
                "bid - ZORV re-bid 0.00012000"));
}

TEST_F(CloreGuard, TheRivalsAnswerToARaiseIsLearned) {
  clore_.put_order(order(101, 1, 0.00009, true));
  pass_at(kNow);  // the first outbid pass of the hour: 1 %, nothing to learn from
  EXPECT_TRUE(w_.clore.guard.raises.empty());
  clore_.set_spot_book(1, book({10.5}));
  pass_at(kNow + 100);
  ASSERT_EQ(w_.clore.guard.raises.size(), 1u) << "a raise by a learned step waits for its verdict";
  const PendingRaise first = w_.clore.guard.raises.at(101);
  EXPECT_EQ(w_.clore.memory.rivals.at(1).wars, 1u);
  EXPECT_EQ(w_.clore.memory.rivals.at(1).react_secs, 100);
  EXPECT_EQ(w_.clore.memory.rival_records.at("1").react, std::vector<double>{100});
  // Outbid again within the window: the rival countered that bid.
  clore_.set_spot_book(1, book({13}));
  pass_at(kNow + 200);
  EXPECT_DOUBLE_EQ(w_.clore.memory.rival_records.at("1").countered, first.bid_usd);
  ASSERT_TRUE(w_.clore.guard.raises.contains(101)) << "the new raise waits in its place";
  const PendingRaise second = w_.clore.guard.raises.at(101);
  EXPECT_GT(second.bid_usd, 13);
  // Left standing past the window (the order won and runs): the lowest bid the rival let stand.
  clore_.set_spot_book(1, book({10}));
  clore_.put_order(order(101, 1, clore_.orders()[0]["price"].get<double>(), false));
  pass_at(kNow + 400);
  EXPECT_TRUE(w_.clore.guard.raises.contains(101)) << "within 300 s";
  pass_at(kNow + 500);
  EXPECT_TRUE(w_.clore.guard.raises.empty());
  EXPECT_DOUBLE_EQ(w_.clore.memory.rival_records.at("1").hi, second.bid_usd);
}

TEST(CloreGuardPieces, LoweringLimits) {
  EXPECT_FALSE(lowering_limit_of(CloreRefused{9, "no", {}, {}, {}}, kNow));
  EXPECT_FALSE(lowering_limit_of(CloreUnclear{}, kNow));
  const auto limit = lowering_limit_of(CloreRefused{9, "step", {}, 0.000001, 600}, kNow);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->max_step, 0.000001);
  EXPECT_EQ(limit->lower_after, kNow + 600);
}

}  // namespace
}  // namespace zorv
