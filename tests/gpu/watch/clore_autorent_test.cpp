#include "gpu/clore/clore_autorent.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/sim.hpp"
#include "gpu/clore/clore_state.hpp"
#include "gpu/clore/clore_window.hpp"
#include "gpu/watch/gpu_passes.hpp"
#include "platform/env.hpp"
#include "records/audit.hpp"
#include "support/clore_standin.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600;

CloreOffer offer(int64_t server, double margin, double btc_day = 0.0024, int64_t gpus = 2) {
  CloreOffer o;
  o.server = server;
  o.model = "RTX 4090";
  o.gpus = gpus;
  o.usd_day_gpu = 100;
  o.btc_day = btc_day;
  o.margin = margin;
  o.ok = margin > 0;
  o.checked = true;
  return o;
}

class CloreAutorent : public ::testing::Test {
 protected:
  void SetUp() override {
    cd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    env_set("ZORV_SIM_API", relay_.base_url());
    env_set("ZORV_CLORE_KEY", "clore-key");
    env_set("ZORV_POOL_HOST", "btc.kryptex.network");
    env_set("ZORV_POOL_USER", "acct.rig1");
    env_set("ZORV_HIVE_RIG_ID", "123");
    env_set("ZORV_HIVE_RIG_PASSWORD", "rigpass");
    env_set("ZORV_HIVE_FARM_HASH", "farmhash");
    reset_sim_api_base_for_tests();
    rebuild_trading_limits_for_test();
    set_sim_clock_ms(kNow * 1000);
    w_.http = *HttpClient::create();
    w_.clore = load_clore_agent();
    w_.clore.autorent = true;
    w_.clore.max_sats_day = 400'000;
    w_.clore.guard.guard_active = true;
    w_.clore.rent.write_pause = std::chrono::nanoseconds(0);
    w_.clore.rent.create_gap = std::chrono::nanoseconds(0);
    w_.state = fresh_gpu_venue_state(w_.clore);
    w_.cells.book_hold->clear();
    w_.cells.switches->clore.live = true;
    w_.state.clore_live = true;
    w_.state.btc_usd = 90'000;
    w_.state.btc_at = kNow;
    CloreVenue& v = w_.state.clore;
    v.read_at = kNow;
    v.offers = {offer(7, 0.40)};
    clore_.set_wallets(*parse_json(R"([{"name":"BITCOIN","balance":"0.01"}])"));
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    reset_sim_api_base_for_tests();
    reset_audit_state_for_tests();
    cd_.reset();
  }
  // AUTO counted as armed by two earlier readings of the same read.
  void arm() {
    AutoStatus& a = w_.state.clore.auto_status;
    a.streak = 2;
    a.needed = 2;
    a.armed = true;
    a.last_reading = w_.state.clore.read_at;
    a.has_last_reading = true;
  }
  // A fresh copy of the watch record, its shared cells cleared, AUTO armed.
  void reset(const GpuWatch& fresh) {
    w_ = fresh;
    w_.cells.book_hold->clear();
    w_.cells.switches->clore.live = true;
    arm();
  }
  std::string pass(int64_t now = kNow) {
    test::run_sync(clore_autorent(w_, now));
    return w_.state.clore.rent_status;
  }
  size_t creates() const { return clore_.requests(relay_, "/v1/create_order").size(); }
  Json create_body(size_t i) const {
    return parse_json(clore_.requests(relay_, "/v1/create_order").at(i).body).value_or(Json());
  }
  bool has_event(std::string_view part) const {
    for (const VenueEventEntry& e : w_.state.clore.events)
      if (e.text.find(part) != std::string::npos) return true;
    return false;
  }

  test::EnvGuard env_{{"ZORV_SIM_API", "ZORV_CLORE_KEY", "ZORV_POOL_HOST", "ZORV_POOL_USER",
                       "ZORV_HIVE_RIG_ID", "ZORV_HIVE_RIG_PASSWORD", "ZORV_HIVE_FARM_HASH"}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cd_;
  test::MarketRelay relay_;
  test::CloreStandin clore_{relay_};
  GpuWatch w_;
};

TEST_F(CloreAutorent, GatesGiveTheirTextsInOrder) {
  struct Case {
    const char* name;
    std::function<void(GpuWatch&)> setup;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"autorent off", [](GpuWatch& w) { w.clore.autorent = false; },
       "off (set ZORV_CLORE_AUTORENT=1 to let ZORV rent by itself)"},
      {"hold", [](GpuWatch& w) { w.cells.book_hold->set("watch-only"); },
       "paused: watch-only - no new rentals"},
      {"watch mode", [](GpuWatch& w) { w.cells.switches->clore.live = false; },
       std::string(kCloreWatchPaused)},
      {"guard first", [](GpuWatch& w) { w.clore.guard.guard_active = false; },
       "armed · reading your orders first"},
      {"distrusted", [](GpuWatch& w) { w.clore.memory.distrust_reason = "state file unreadable"; },
       "paused: ZORV's Clore memory (state file unreadable) is rebuilt from your Clore orders "
       "first - no new rentals"},
      {"coin AUTO", [](GpuWatch& w) { w.clore.coin = "AUTO"; },
       "paused: ZORV_CLORE_COIN=AUTO - ZORV rents only for one fixed coin it can check at "
       "Kryptex (PRL is the default)"},
      {"no template", [](GpuWatch& w) { w.clore.hive_template.reset(); },
       "waiting: add ZORV_HIVE_RIG_ID, ZORV_HIVE_RIG_PASSWORD and ZORV_HIVE_FARM_HASH to zorv.env "
       "(ZORV encrypts them)"},
      {"first reading", [](GpuWatch& w) { w.state.clore.auto_status = AutoStatus{}; },
       "AUTO: waiting - the best offer on Clore earns +40.0% after every fee; confirming (1 of 2 "
       "readings)"},
      {"slot held",
       [](GpuWatch& w) {
         w.state.clore.orders = {CloreOrder{.id = 1, .server = 99, .bid_btc_day = 0.001}};
       },
       "armed · 1 of 1 rental slot(s) in use"},
      {"slot pending",
       [](GpuWatch& w) { w.clore.memory.pending[99] = PendingRental{.at = kNow - 90}; },
       "armed · 1 of 1 rental slot(s) in use (1 waiting for Clore to list it: server #99)"},
      {"daily limit", [](GpuWatch& w) { w.clore.max_creates_day = 0; },
       "armed · daily limit reached (0 new rentals in 24 h)"},
      {"same second", [](GpuWatch& w) { w.clore.memory.creates = {kNow}; },
       "armed · cooling down 11 min after the last rental"},
      {"300 s", [](GpuWatch& w) { w.clore.memory.creates = {kNow - 300}; },
       "armed · cooling down 6 min after the last rental"},
      {"599 s", [](GpuWatch& w) { w.clore.memory.creates = {kNow - 599}; },
       "armed · cooling down 1 min after the last rental"},
      {"pending 90 s",
       [](GpuWatch& w) {
         w.clore.max_rentals = 2;
         w.clore.memory.pending[99] = PendingRental{.at = kNow - 90};
       },
       "armed · waiting for Clore to list it: server #99 requested 1 min ago - no new rental "
       "until it shows up (or 60 min pass)"},
  };
  const GpuWatch fresh = w_;
  for (const Case& c : cases) {
    reset(fresh);
    c.setup(w_);
    EXPECT_EQ(pass(), c.status) << c.name;
  }
  EXPECT_EQ(creates(), 0u);
  reset(fresh);
  w_.clore.memory.creates = {kNow - 600};
  w_.clore.max_creates_day = 4;
  EXPECT_EQ(pass(), "requested server #7 - waiting for Clore to list the order") << "600 s";
}

TEST_F(CloreAutorent, NoKeyLeavesTheStatusAlone) {
  w_.clore.api_key.reset();
  w_.state.clore.rent_status = "before";
  EXPECT_EQ(pass(), "before");
}

TEST_F(CloreAutorent, ARentalNeedsTwoDistinctGoodReads) {
  EXPECT_NE(pass(), "requested server #7 - waiting for Clore to list the order");
  EXPECT_NE(pass(), "requested server #7 - waiting for Clore to list the order")
      << "the same read counts once";
  w_.state.clore.read_at = kNow + 60;
  EXPECT_EQ(pass(kNow + 60), "requested server #7 - waiting for Clore to list the order");
  EXPECT_TRUE(has_event("Clore AUTO: armed"));
  EXPECT_EQ(creates(), 1u);
}

TEST_F(CloreAutorent, AnEightPercentOfferUnderATenPercentFloorIsPassedOn) {
  w_.clore.min_margin = 0.05;
  w_.state.rent.min_margin = 0.05;
  w_.state.clore.offers = {offer(8, 0.08)};
  EXPECT_EQ(clore_passed_on_text(w_.state, w_.state.clore, w_.clore, 0, kNow),
            "armed · passed on #8 (+8% net): a limit blocked it");
  EXPECT_EQ(pass(),
            "AUTO: waiting - the best offer on Clore earns +8.0% after every fee (needs +10.0%), "
            "so ZORV places nothing new");
}

TEST_F(CloreAutorent, TheBalanceMustCoverTheHoldTime) {
  arm();
  clore_.set_wallets(
      *parse_json(R"([{"name":"btc","balance":1},{"name":"bitcoin","balance":0.00063}])"));
  EXPECT_EQ(pass(),
            "armed · Clore balance 63000 sats is below the 63030 sats this rental needs - top up "
            "to rent");
  EXPECT_TRUE(has_event("your Clore balance is 63000 sats - top up at least 30 sats"));
  EXPECT_TRUE(
      has_event("FUNDS NEEDED · Clore: server #7 (2x RTX 4090) clears your rules at "
                "240000 sats/day, expected +40% net. It needs 63030 sats"));
  const size_t events = w_.state.clore.events.size();
  w_.clore.hold_hours = 0.5;
  w_.clore.rent.clore_balance = 0.0001;
  EXPECT_EQ(pass(kNow + 30),
            "armed · Clore balance 10000 sats is below the 10530 sats this rental needs - top up "
            "to rent")
      << "half an hour counts as one";
  EXPECT_EQ(w_.state.clore.events.size(), events) << "one FUNDS NEEDED an hour";
  EXPECT_EQ(clore_.requests(relay_, "/v1/wallets").size(), 1u) << "a read stays good 60 s";
  clore_.set_wallets(*parse_json(R"([{"name":"btc","balance":1}])"));
  EXPECT_EQ(pass(kNow + 61), "armed · could not read your Clore balance");
  EXPECT_EQ(creates(), 0u);
}

TEST_F(CloreAutorent, AnAcceptedCreateIsWrittenBeforeItIsSentAndLogsNoSecret) {
  arm();
  clore_.on_request([](const std::string& path) {
    if (path != "/v1/create_order") return;
    const auto text = test::read_text(std::string(kCloreStateFile));
    EXPECT_NE(text.find("\"pending\":[{"), std::string::npos) << text;
  });
  EXPECT_EQ(pass(), "requested server #7 - waiting for Clore to list the order");
  ASSERT_EQ(creates(), 1u);
  const Json body = create_body(0);
  EXPECT_EQ(body["currency"], "bitcoin");
  EXPECT_EQ(body["renting_server"], 7);
  EXPECT_EQ(body["type"], "spot");
  EXPECT_EQ(body["spotprice"], 0.0024);
  EXPECT_EQ(body["image"], "cloreai/hiveos:0.4");
  EXPECT_TRUE(body["command"].is_string());
  EXPECT_FALSE(body.contains("env")) << "an empty map is left out";
  const CloreMemory& m = w_.clore.memory;
  EXPECT_TRUE(m.own.contains(9001));
  ASSERT_TRUE(m.pending.contains(7));
  EXPECT_FALSE(m.pending.at(7).unclear);
  EXPECT_TRUE(m.claims.empty());
  EXPECT_EQ(w_.clore.guard.orders_read, 0);
  EXPECT_TRUE(
      has_event("Clore: ZORV requested server #7 (2x RTX 4090) on spot at 0.00240000 "
                "BTC/day (240000 sats), expected +40% net."));
  const auto lines = test::lines_of(test::read_text(std::string(kCloreCreateLogFile)));
  ASSERT_EQ(lines.size(), 1u);
  const Json line = parse_json(lines[0]).value_or(Json());
  EXPECT_EQ(line["sent"]["fields"],
            Json::array({"command", "currency", "image", "renting_server", "spotprice", "type"}));
  EXPECT_TRUE(line["sent"]["env_keys"].is_null());
  EXPECT_TRUE(line["sent"]["ports"].is_null());
  EXPECT_EQ(line["order_id_returned"], true);
  EXPECT_EQ(lines[0].find("rigpass"), std::string::npos);
  EXPECT_EQ(test::read_text(std::string(kCloreStateFile)).find("rigpass"), std::string::npos);
  EXPECT_EQ(w_.state.clore.rent_status.find("rigpass"), std::string::npos);
  EXPECT_EQ(test::audit_records("zorv_audit.jsonl", "ORDER_CREATE").size(), 1u);
}

TEST_F(CloreAutorent, AnAcceptedIdUnderOrderOrNoneAtAll) {
  const GpuWatch fresh = w_;
  clore_.set_create({.form = test::CloreStandin::IdForm::OrderDotId, .next_id = 5150});
  reset(fresh);
  pass();
  EXPECT_TRUE(w_.clore.memory.own.contains(5150));
  EXPECT_TRUE(w_.clore.memory.claims.empty());
  clore_.set_create({.form = test::CloreStandin::IdForm::None});
  reset(fresh);
  pass();
  EXPECT_TRUE(w_.clore.memory.own.empty());
  EXPECT_EQ(w_.clore.memory.claims, (std::vector<CreateClaim>{{7, kNow}}))
      << "the claim adopts the order later";
  EXPECT_FALSE(w_.clore.memory.pending.at(7).unclear);
}

TEST_F(CloreAutorent, AFailedSaveSendsNothing) {
  arm();
  std::filesystem::create_directory(std::string(kCloreStateFile));
  EXPECT_EQ(pass(), "paused: ZORV can't write its Clore memory file - no new rentals");
  EXPECT_EQ(creates(), 0u);
  EXPECT_TRUE(w_.clore.memory.creates.empty());
  EXPECT_TRUE(w_.clore.memory.pending.empty());
  EXPECT_TRUE(w_.clore.memory.claims.empty());
  EXPECT_EQ(pass(kNow + 5), "paused: ZORV can't write its Clore memory file - no new rentals")
      << "gate 7 tries the save again";
  EXPECT_EQ(creates(), 0u);
}

TEST_F(CloreAutorent, AKillSwitchDuringThePauseStopsTheRequest) {
  arm();
  clore_.on_request([this](const std::string& path) {
    if (path == "/v1/wallets") w_.cells.book_hold->set("kill switch tripped");
  });
  EXPECT_EQ(pass(), "paused: kill switch tripped - no new rentals");
  EXPECT_EQ(creates(), 0u);
  EXPECT_TRUE(w_.clore.memory.creates.empty());
}

TEST_F(CloreAutorent, RefusalsRetryOnceAtCloresMinimumOrSkipTheServer) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> answers;
    std::vector<double> prices;  // the spot prices sent, in order
    bool skipped;
    size_t counted;  // request times left in creates
  };
  const std::vector<Case> cases = {
      {"min 0.0028 within the ceiling",
       200,
       {R"({"code":7,"error":"too_low_price","min_price":0.0028})"},
       {0.0024, 0.0028},
       false,
       1},
      {"code 5 naming the minimum",
       200,
       {R"({"code":5,"error":"too_low_price","min_price":"0.0028"})"},
       {0.0024, 0.0028},
       false,
       1},
      {"code 5 with a minimum only, as a 4xx",
       400,
       {R"({"code":5,"min_price":0.0028})"},
       {0.0024, 0.0028},
       false,
       1},
      {"min 0.0030 above the ceiling",
       200,
       {R"({"code":7,"error":"too_low_price","min_price":0.0030})"},
       {0.0024},
       true,
       0},
      {"too low without a minimum",
       200,
       {R"({"code":5,"error":"too_low_price"})"},
       {0.0024},
       true,
       0},
      {"other error", 200, {R"({"code":7,"error":"server_busy_renting"})"}, {0.0024}, true, 0},
      {"4xx with a reason", 403, {R"({"code":3,"error":"not allowed"})"}, {0.0024}, true, 0},
      {"refused twice",
       200,
       {R"({"code":7,"error":"below_min_raise_step","min_price":"0.0028"})",
        R"({"code":7,"error":"too_low_price","min_price":0.0029})"},
       {0.0024, 0.0028},
       true,
       0},
      {"busy at the minimum",
       200,
       {R"({"code":7,"error":"too_low_price","min_price":0.0028})", R"({"code":5})"},
       {0.0024, 0.0028},
       false,
       1},
      // Busy: asked once in this pass, the attempt counted for the day and the cool-down.
      {"busy", 200, {R"({"code":5})", R"({"code":5})"}, {0.0024}, false, 1},
      {"busy as a 4xx", 409, {R"({"code":5,"error":"slow down"})"}, {0.0024}, false, 1},
  };
  const GpuWatch fresh = w_;
  for (const Case& c : cases) {
    reset(fresh);
    w_.clore.min_margin = 0.15;
    const size_t before = creates();
    for (size_t i = 0; i < c.answers.size(); ++i)
      clore_.script("/v1/create_order", {i == 0 ? c.status : 200, c.answers[i]});
    pass();
    ASSERT_EQ(creates() - before, c.prices.size()) << c.name;
    for (size_t i = 0; i < c.prices.size(); ++i)
      EXPECT_EQ(create_body(before + i)["spotprice"], c.prices[i]) << c.name << " #" << i;
    EXPECT_EQ(w_.clore.memory.skip.contains(7), c.skipped) << c.name;
    EXPECT_EQ(w_.clore.memory.creates.size(), c.counted) << c.name;
    if (c.counted == 1 && c.prices.size() == 1) {
      EXPECT_TRUE(w_.clore.memory.pending.empty()) << c.name;
      EXPECT_TRUE(w_.clore.memory.claims.empty()) << c.name;
      EXPECT_EQ(w_.state.clore.rent_status,
                "armed · Clore is busy (code 5) - server #7 is asked again at a later pass")
          << c.name;
      EXPECT_EQ(pass(kNow + 5), "armed · cooling down 10 min after the last rental") << c.name;
      EXPECT_EQ(creates() - before, 1u) << c.name;
    }
    clore_.script_clear("/v1/create_order");
  }
}

// Every request and its retry is named in the audit chain before it leaves; when that record
// cannot be written nothing is sent and the request is undone.
TEST_F(CloreAutorent, EveryCreateIsAnnouncedInTheChainBeforeItIsSent) {
  const GpuWatch fresh = w_;
  reset(fresh);
  size_t intents_at_send = 0;
  clore_.on_request([&](const std::string& path) {
    if (path == "/v1/create_order")
      intents_at_send = test::audit_records("zorv_audit.jsonl", "ORDER_INTENT").size();
  });
  clore_.script("/v1/create_order",
                {200, R"({"code":5,"error":"too_low_price","min_price":0.0028})"});
  pass();
  ASSERT_EQ(creates(), 2u);
  EXPECT_EQ(intents_at_send, 2u);
  const std::vector<Json> intents = test::audit_records("zorv_audit.jsonl", "ORDER_INTENT");
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0]["venue"], "clore");
  EXPECT_EQ(intents[0]["action"], "create");
  EXPECT_EQ(intents[0]["server"], 7);
  EXPECT_EQ(intents[0]["price_sats_day"], 240000);
  EXPECT_EQ(intents[0]["price_btc_day"], "0.00240000");
  EXPECT_EQ(intents[1]["price_sats_day"], 280000);
  EXPECT_LT(intents[1]["seq"], test::audit_records("zorv_audit.jsonl", "ORDER_CREATE")[0]["seq"]);

  clore_.on_request({});
  reset(fresh);
  reset_audit_state_for_tests();
  std::filesystem::remove("zorv_audit.jsonl");
  std::filesystem::create_directory("zorv_audit.jsonl");
  const size_t before = creates();
  EXPECT_NE(pass().find("paused: ZORV can't write its audit log ("), std::string::npos)
      << w_.state.clore.rent_status;
  EXPECT_EQ(creates(), before);
  const CloreMemory& m = w_.clore.memory;
  EXPECT_TRUE(m.creates.empty());
  EXPECT_TRUE(m.pending.empty());
  EXPECT_TRUE(m.claims.empty());
  EXPECT_EQ(test::read_text(std::string(kCloreStateFile)).find("\"pending\":[{"),
            std::string::npos);
}

TEST_F(CloreAutorent, AnUnclearCreateIsNeverSentAgain) {
  const std::vector<test::ScriptedServer::Response> answers = {
      {500, R"({"code":0})"},
      {500, R"({"code":5})"},
      {500, R"({"code":5,"error":"too_low_price","min_price":0.0028})"},
      {500, R"({"code":1,"error":"internal"})"},
      {500, "Internal Server Error"},
      {503, R"({"code":5,"error":"busy"})"},
      {429, R"({"code":5})"},
      {404, "Not Found"},
      {200, "garbled{"},
      {200, "", "", {}, true}};
  const GpuWatch fresh = w_;
  for (const auto& answer : answers) {
    reset(fresh);
    const size_t before = creates();
    clore_.script("/v1/create_order", answer);
    EXPECT_EQ(pass(),
              "unclear answer from Clore for server #7 - re-reading your orders before anything "
              "else");
    const std::string label = fmt::format("{} {}", answer.status, answer.body);
    const CloreMemory& m = w_.clore.memory;
    ASSERT_TRUE(m.pending.contains(7)) << label;
    EXPECT_TRUE(m.pending.at(7).unclear) << label;
    EXPECT_EQ(m.creates.size(), 1u) << label;
    EXPECT_EQ(m.claims, (std::vector<CreateClaim>{{7, kNow}})) << label;
    EXPECT_FALSE(m.skip.contains(7)) << label << ": not skipped as if refused";
    EXPECT_TRUE(has_event("got no clear answer")) << label;
    w_.clore.memory.creates.clear();  // past the cool-down: the pending request still holds
    w_.clore.max_rentals = 3;
    w_.state.clore.offers.push_back(offer(8, 0.35));
    EXPECT_NE(pass(kNow + 100).find("waiting for Clore to list it"), std::string::npos);
    EXPECT_EQ(creates() - before, 1u) << label;
  }
  EXPECT_EQ(test::audit_records("zorv_audit.jsonl", "ORDER_UNKNOWN").size(), answers.size());
}

// Both memory files damaged after an unclear create: the audit chain's record of it keeps the
// server waiting to be listed, so no second create_order goes out, and the texts name the files.
TEST_F(CloreAutorent, AnUnclearCreateSurvivesBothMemoryFilesDamaged) {
  arm();
  clore_.script("/v1/create_order", {500, R"({"code":0})"});
  ASSERT_NE(pass().find("unclear answer from Clore"), std::string::npos);
  ASSERT_EQ(creates(), 1u);
  const std::string state(kCloreStateFile);
  const std::string log(kCloreCreateLogFile);
  reset_audit_state_for_tests();  // a restart: the chain is one of an earlier run
  for (const char* damage : {"garbage{", ""}) {
    test::write_text(state, "garbage{");
    test::write_text(log, std::string(damage) + "\n{\"ts\":");
    w_.clore.memory = load_clore_memory(kNow + 60);
    const CloreMemory& m = w_.clore.memory;
    ASSERT_TRUE(m.distrust_reason.has_value());
    EXPECT_NE(m.distrust_reason->find(state), std::string::npos) << *m.distrust_reason;
    EXPECT_NE(m.distrust_reason->find(log), std::string::npos) << *m.distrust_reason;
    EXPECT_TRUE(std::filesystem::exists(test::newest_damaged_copy(state)));
    EXPECT_TRUE(std::filesystem::exists(test::newest_damaged_copy(log)));
    ASSERT_TRUE(m.pending.contains(7));
    EXPECT_TRUE(m.pending.at(7).unclear);
    EXPECT_NE(pass(kNow + 70).find("is rebuilt from your Clore orders first"), std::string::npos);
    // The orders read lists nothing: the unclear request still waits to be listed.
    prune_server_entries(w_.clore.memory, {}, kNow + 80);
    end_clore_rebuild(w_.clore.memory, kNow + 80);
    EXPECT_FALSE(m.distrust_reason.has_value());
    const VenueEventEntry& rebuilt = m.events.back();
    EXPECT_NE(rebuilt.text.find("and the audit chain (" + log + " could not be read)"),
              std::string::npos)
        << rebuilt.text;
    EXPECT_EQ(rebuilt.text.find("and its rental log"), std::string::npos) << rebuilt.text;
    EXPECT_NE(rebuilt.text.find("1 waiting to be listed"), std::string::npos) << rebuilt.text;
    w_.clore.memory.creates.clear();  // past the cool-down: the pending request still holds
    w_.clore.max_rentals = 3;
    w_.state.clore.offers = {offer(7, 0.40), offer(8, 0.35)};
    w_.state.clore.read_at = kNow + 200;
    arm();
    const std::string status = pass(kNow + 200);
    EXPECT_NE(status.find("waiting for Clore to list it"), std::string::npos) << status;
    EXPECT_EQ(creates(), 1u);
  }
}

TEST_F(CloreAutorent, TheCreateBodyTakesTextsOnly) {
  const Json hive = *parse_json(
      R"({"image":"img","env":{"A":"x","N":3,"L":["a",1]},"ports":{"22":"tcp"},"command":["run","-x"]})");
  const auto body = clore_create_body(5, 0.001, hive);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["env"], Json({{"A", "x"}, {"L", "a 1"}, {"N", "3"}}));
  EXPECT_EQ((*body)["command"], "run -x");
  EXPECT_EQ(clore_create_summary(*body)["env_keys"], Json::array({"A", "L", "N"}));
  EXPECT_EQ(clore_create_summary(*body)["command_len"], 6);
  EXPECT_EQ(clore_create_body(5, 0.001, *parse_json(R"({"env":{"K":{"x":1}}})")).error(), "env K");
  EXPECT_EQ(clore_create_body(5, 0.001, *parse_json(R"({"ports":["22"]})")).error(), "ports");
  EXPECT_EQ(clore_create_body(5, 0.001, *parse_json(R"({"image":"  ","env":{}})"))->size(), 4u);
}

TEST(CloreRules, WalletsAndRounding) {
  EXPECT_EQ(clore_bitcoin_balance(*parse_json(R"({"wallets":[{"name":"BITCOIN","balance":"2"}]})")),
            2.0);
  EXPECT_FALSE(clore_bitcoin_balance(*parse_json(R"({"wallets":[{"name":"btc","balance":2}]})")));
  EXPECT_FALSE(
      clore_bitcoin_balance(*parse_json(R"({"wallets":[{"name":"bitcoin","balance":-1}]})")));
  EXPECT_DOUBLE_EQ(ceil_sats(0.000123451), 0.00012346);
  EXPECT_DOUBLE_EQ(ceil_sats(0.0024), 0.0024);
}

TEST(CloreRules, RivalWarBlocks) {
  CloreVenue v;
  const CloreOffer o = offer(3, 0.30);
  EXPECT_FALSE(rival_war_blocks(v, o, 0.15, kNow).blocked);
  v.rivals[3] = RivalSighting{.max_usd = 220, .last_ts = kNow - 3 * 86'400};
  RivalWar war = rival_war_blocks(v, o, 0.15, kNow);
  EXPECT_FALSE(war.blocked);
  EXPECT_NEAR(war.margin * 100, 17.0, 0.05);
  v.rivals[3].max_usd = 250;
  war = rival_war_blocks(v, o, 0.15, kNow);
  EXPECT_TRUE(war.blocked);
  EXPECT_NEAR(war.margin * 100, 3.0, 0.05);
  v.rivals[3].last_ts = kNow - 8 * 86'400;
  EXPECT_FALSE(rival_war_blocks(v, o, 0.15, kNow).blocked);
  // The engine's window reads the same rules from its copy.
  GpuVenueState s;
  s.clore = v;
  s.rent.min_margin = 0.15;
  s.clore.rivals[3].last_ts = kNow;
  s.clore.offers = {o, offer(4, 0.20)};
  EXPECT_EQ(first_rentable_clore_offer(s, s.clore, kNow)->server, 4);
  s.clore.skip[4] = kNow - 21'599;
  EXPECT_TRUE(clore_server_skipped(s, s.clore, 4, kNow));
  EXPECT_FALSE(clore_server_skipped(s, s.clore, 4, kNow + 1));
}

// ---- The watch task's stops ----

Json order_row(int64_t id, int64_t server, const char* card, bool spot = true) {
  return Json{{"id", id},       {"si", server},
              {"spot", spot},   {"currency", "bitcoin"},
              {"price", 0.001}, {"gpu_array", Json::array({card})}};
}

class CloreStops : public CloreAutorent {
 protected:
  void SetUp() override {
    env_unset("ZORV_PEARL_FP8_HEIGHT");
    CloreAutorent::SetUp();
    clore_.serve_kryptex_workers(relay_);
  }
  void TearDown() override {
    env_unset("ZORV_PEARL_FP8_HEIGHT");
    CloreAutorent::TearDown();
  }
  void stops(int64_t now = kNow) { test::run_sync(clore_stops(w_, now)); }
  void watchdog(int64_t now) { test::run_sync(clore_no_shares_watchdog(w_, now)); }
  std::vector<int64_t> cancelled() const {
    std::vector<int64_t> ids;
    for (const auto& r : clore_.requests(relay_, "/v1/cancel_order"))
      ids.push_back(parse_json(r.body).value_or(Json())["id"].get<int64_t>());
    return ids;
  }
  // In the block's list and in the memory's, whose events the watch task moves to the block.
  size_t events_with(std::string_view part) const {
    size_t n = 0;
    for (const auto* list : {&w_.state.clore.events, &w_.clore.memory.events})
      for (const VenueEventEntry& e : *list)
        if (e.text.find(part) != std::string::npos) ++n;
    return n;
  }
  // One guard row mining for the watchdog.
  void mining(int64_t id, int64_t server) {
    w_.state.clore.orders = {CloreOrder{.id = id,
                                        .server = server,
                                        .gpus = 1,
                                        .model = "RTX 4090",
                                        .bid_btc_day = 0.001,
                                        .status = "mining"}};
    w_.clore.memory.own.insert(id);
  }
};

TEST_F(CloreStops, TheKillSwitchStopsOnlyTheProgramsOrders) {
  clore_.put_order(order_row(1, 10, "RTX 4090"));
  clore_.put_order(order_row(2, 11, "RTX 4090"));
  clore_.put_order(order_row(3, 12, "RTX 4090"));
  clore_.put_order(order_row(4, 13, "RTX 4090", false));
  w_.clore.memory.own = {1, 2};
  stops();
  EXPECT_TRUE(cancelled().empty()) << "no kill switch, no read";
  w_.state.kill_reason = "daily loss cap reached";
  stops();
  EXPECT_EQ(cancelled(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(events_with("KILL SWITCH: ZORV left 1 other Clore rental(s) running (#3)"), 1u);
  EXPECT_EQ(events_with("Clore #1 STOPPED by ZORV: the kill switch tripped (daily loss cap "
                        "reached)."),
            1u);
  EXPECT_TRUE(w_.clore.rent.kill_stop_done);
  EXPECT_EQ(test::audit_records("zorv_audit.jsonl", "ORDER_CANCEL").size(), 2u);
  const std::vector<Json> intents = test::audit_records("zorv_audit.jsonl", "ORDER_INTENT");
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[1]["action"], "cancel");
  EXPECT_EQ(intents[1]["order"], 2);
  EXPECT_EQ(intents[1]["venue"], "clore");
  EXPECT_EQ(intents[1]["why"], "kill switch");
  stops(kNow + 120);
  EXPECT_EQ(cancelled().size(), 2u) << "done for the run";
}

// A failing audit log never keeps a rental running: the cancel goes at once, its intent and
// answer wait in the pending backlog in that order and reach the chain once it can be written.
TEST_F(CloreStops, ACancelLeavesWhileItsIntentWaitsInTheBacklog) {
  clore_.put_order(order_row(1, 10, "RTX 4090"));
  w_.clore.memory.own = {1};
  w_.state.kill_reason = "daily loss cap reached";
  std::filesystem::create_directory("zorv_audit.jsonl");
  stops();
  EXPECT_EQ(cancelled(), (std::vector<int64_t>{1}));
  EXPECT_TRUE(w_.clore.rent.kill_stop_done);
  EXPECT_EQ(
      events_with("Clore #1 STOPPED by ZORV: the kill switch tripped (daily loss cap "
                  "reached). ZORV's audit log is failing (zorv_audit.jsonl is not a regular "),
      1u);
  EXPECT_EQ(events_with("the record of this action waits in zorv_audit.pending.jsonl"), 1u);
  EXPECT_EQ(events_with("did not confirm"), 0u);
  std::vector<std::string> kept;
  for (const Json& line : test::json_lines("zorv_audit.pending.jsonl"))
    kept.push_back(line["event_type"].get<std::string>());
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(kept[0], "ORDER_INTENT");
  EXPECT_EQ(kept[1], "ORDER_CANCEL");
  std::filesystem::remove("zorv_audit.jsonl");
  flush_audit_pending();
  const std::vector<Json> intents = test::audit_records("zorv_audit.jsonl", "ORDER_INTENT");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["action"], "cancel");
  EXPECT_EQ(intents[0]["written_late"], true);
  const std::vector<Json> answers = test::audit_records("zorv_audit.jsonl", "ORDER_CANCEL");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_GT(answers[0]["seq"].get<uint64_t>(), intents[0]["seq"].get<uint64_t>());
  EXPECT_TRUE(verify_audit_chain("zorv_audit.jsonl"));
  stops(kNow + 60);
  EXPECT_EQ(cancelled().size(), 1u) << "done for the run";
}

TEST_F(CloreStops, AKillSwitchWaitsForADistrustedMemoryAndAPendingRental) {
  clore_.put_order(order_row(1, 10, "RTX 4090"));
  w_.clore.memory.own = {1};
  w_.state.kill_reason = "kill";
  w_.clore.memory.distrust_reason = "state file unreadable";
  stops();
  stops(kNow + 60);
  EXPECT_TRUE(cancelled().empty());
  EXPECT_EQ(events_with("can't be trusted yet"), 1u) << "at most every 600 s";
  w_.clore.memory.distrust_reason.reset();
  w_.clore.memory.pending[20] = PendingRental{.at = kNow};
  stops(kNow + 120);
  EXPECT_EQ(cancelled(), (std::vector<int64_t>{1}));
  EXPECT_FALSE(w_.clore.rent.kill_stop_done) << "the pending rental is not listed yet";
  clore_.put_order(order_row(5, 20, "RTX 4090"));
  w_.clore.memory.own.insert(5);
  stops(kNow + 180);
  EXPECT_EQ(cancelled(), (std::vector<int64_t>{1, 5}));
  EXPECT_TRUE(w_.clore.rent.kill_stop_done);
}

TEST_F(CloreStops, NoKillCancelsWithoutAKillReason) {
  // ZORV_KILL_STOPS_RENTALS=0 leaves the slot empty: the stop reads only that slot.
  clore_.put_order(order_row(1, 10, "RTX 4090"));
  w_.clore.memory.own = {1};
  w_.state.hold_reason = "kill switch tripped";
  stops();
  EXPECT_TRUE(clore_.requests(relay_, "/v1/my_orders").empty());
}

TEST_F(CloreStops, TheForkStopsOwnCardsWithoutFp8Only) {
  env_set("ZORV_PEARL_FP8_HEIGHT", "1999.7");
  w_.state.fork.pearl_height = PearlHeightReading{kNow, 1999, kNow};
  w_.state.fork.pearl_height_polled_at = kNow;
  clore_.put_order(order_row(1, 10, "RTX 3090"));
  clore_.put_order(order_row(2, 11, "Mystery GPU 9000"));
  clore_.put_order(order_row(3, 12, "RTX 3090"));
  w_.clore.memory.own = {1, 2};
  stops();
  EXPECT_EQ(cancelled(), (std::vector<int64_t>{1})) << "no model key, or not ZORV's: kept";
  EXPECT_EQ(events_with("Clore #1 STOPPED by ZORV: Pearl's FP8 fork is active and RTX 3090 can "
                        "no longer mine Pearl."),
            1u);
  EXPECT_TRUE(w_.clore.rent.fp8_stop_done);
  const auto records = test::audit_records("zorv_audit.jsonl", "ORDER_CANCEL");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["why"], "Pearl FP8 fork: card can no longer mine Pearl");
}

TEST_F(CloreStops, TheWatchdogStopsAfterTwentyMinutesWithoutShares) {
  mining(7, 70);
  clore_.put_order(order_row(7, 70, "RTX 4090"));
  clore_.set_workers(*parse_json(R"([{"worker":"other","avg_hashrate_30m":0}])"));
  watchdog(kNow - 1'199);
  EXPECT_EQ(w_.clore.rent.mining_since.at(7), kNow - 1'199);
  watchdog(kNow);
  EXPECT_TRUE(cancelled().empty()) << "1199 s";
  w_.clore.rent.mining_since[7] = kNow - 1'200;
  w_.clore.rent.watchdog_read_at = 0;
  watchdog(kNow);
  EXPECT_EQ(cancelled(), (std::vector<int64_t>{7}));
  EXPECT_EQ(w_.clore.memory.skip.at(70), kNow);
  EXPECT_EQ(events_with("Clore #7 STOPPED by ZORV: no shares from worker 'cloreai' at Kryptex "
                        "after 20 min of running."),
            1u);
  EXPECT_EQ(events_with("Until that worker shows up, only Clore's charges count in your daily "
                        "loss cap."),
            1u);
  EXPECT_FALSE(w_.clore.rent.clore_worker_rate) << "no worker shows hashrate";
}

TEST_F(CloreStops, TheWatchdogLeavesTwoMiningOrdersAndAWorkerWithShares) {
  mining(7, 70);
  w_.state.clore.orders.push_back(w_.state.clore.orders[0]);
  w_.state.clore.orders[1].id = 8;
  clore_.set_workers(*parse_json(R"([{"worker":"CloreAI","avg_hashrate_30m":0}])"));
  watchdog(kNow);
  watchdog(kNow + 1'300);
  EXPECT_TRUE(cancelled().empty()) << "two orders mining";
  w_.state.clore.orders.pop_back();
  clore_.set_workers(*parse_json(R"([{"worker":"CloreAI","avg_hashrate_30m":"5e8"}])"));
  watchdog(kNow + 1'500);
  watchdog(kNow + 2'800);
  EXPECT_TRUE(cancelled().empty());
  EXPECT_EQ(w_.clore.rent.clore_worker_rate, 5e8);
  EXPECT_TRUE(w_.clore.memory.worker_seen);
}

TEST(CloreWorkerReading, SharesAndCase) {
  const int64_t now = kNow;
  const auto reading = [&](int64_t share_ago_s) {
    return read_clore_worker(
        Json{{"results", Json::array({Json{{"worker", "CLOREAI"},
                                           {"avg_hashrate_30m", 0},
                                           {"last_share", (now - share_ago_s) * 1000}}})}},
        "cloreai", now);
  };
  EXPECT_TRUE(reading(9 * 60)->recent_share);
  EXPECT_FALSE(reading(11 * 60)->recent_share);
  EXPECT_TRUE(reading(60)->listed);
  EXPECT_FALSE(reading(60)->any_positive);
  EXPECT_FALSE(read_clore_worker(Json{{"results", 1}}, "cloreai", now));
}

TEST_F(CloreStops, OffStatusCountsWhatItStillGuards) {
  w_.clore.memory.own = {1};
  clore_off_status(w_);
  EXPECT_EQ(w_.state.clore.rent_status,
            "Clore is OFF · ZORV still guards 1 rental(s) it started (stops only: loss, no "
            "shares, kill switch)");
}

}  // namespace
}  // namespace zorv
