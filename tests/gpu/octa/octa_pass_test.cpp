// The OctaSpace pass: its pure steps as tables, and whole passes on the simulated clock against
// the loopback OctaSpace stand-in (rentals and stops answered late, twice, garbled, not at all,
// or failed after they were made).
#include "gpu/octa/octa_pass.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/sim.hpp"
#include "gpu/card_names.hpp"
#include "gpu/octa/octa_choice.hpp"
#include "gpu/octa/octa_client.hpp"
#include "platform/env.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/gpu_pass_record.hpp"
#include "support/octa_pass_setup.hpp"
#include "support/octa_standin.hpp"
#include "support/records.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z
constexpr int64_t kToday = kT0 / 86'400;

// ---- pure steps ----

TEST(OctaPassSteps, WorkerNamesAndTheRentalBody) {
  EXPECT_EQ(octa_worker_name("AB_cd-12"), "oabcd12");
  EXPECT_EQ(octa_worker_name(std::string(40, 'Q')), "o" + std::string(30, 'q'));
  EXPECT_EQ(octa_worker_name("--"), "o");
  EXPECT_EQ(write_json(octa_rental_body("AB_cd-12", "oabcd12", "OneZeroMiner 1.7.6", "echo hi")),
            R"({"disk_size":20,"entrypoint":"sleep infinity","envs":{"ZORV_MINER":)"
            R"("OneZeroMiner 1.7.6","ZORV_RENTAL":"zorv-octa-oabcd12"},"image":)"
            R"("nvidia/cuda:12.4.1-runtime-ubuntu22.04","node_number":"AB_cd-12",)"
            R"("startup_script":"echo hi"})");
}

// Accepted: a new id in a 2xx. Refused: a 4xx (but 408 and 429) that says why. Anything else
// may have started a session, so it is unclear and never sent again.
TEST(OctaPassSteps, RentalOutcomes) {
  OctaState held;
  held.sessions.push_back(OctaSession{.id = "held-1"});
  held.pending.push_back(OctaPending{"pend-1", 5, std::nullopt});
  using O = OctaRentalOutcome;
  struct Case {
    std::optional<uint16_t> status;
    Json body;
    O outcome;
  } cases[] = {
      {201, Json{{"uuid", "new-1"}}, O::kAccepted},
      {200, Json{{"uuid", "new-1"}}, O::kAccepted},
      {201, Json{{"id", "new-1"}}, O::kUnclear},
      {201, Json(), O::kUnclear},  // unreadable
      {201, Json{{"uuid", 7}}, O::kUnclear},
      {201, Json{{"uuid", "bad id"}}, O::kUnclear},
      {201, Json{{"uuid", "held-1"}}, O::kUnclear},  // an id the account already had
      {201, Json{{"uuid", "pend-1"}}, O::kUnclear},
      {200, Json{{"error", "no such node"}}, O::kUnclear},
      {402, Json{{"message", "Insufficient BALANCE"}}, O::kRefused},
      {400, Json{{"error", "node busy"}}, O::kRefused},
      {404, Json{{"detail", "no such node"}}, O::kRefused},
      {400, Json{{"uuid", "new-1"}}, O::kUnclear},  // says nothing of a refusal
      {499, Json(), O::kUnclear},
      {400, Json{{"message", 5}}, O::kUnclear},
      {408, Json{{"message", "timeout"}}, O::kUnclear},
      {429, Json{{"message", "slow down"}}, O::kUnclear},
      {500, Json{{"uuid", "new-1"}}, O::kUnclear},
      {500, Json{{"code", 5}, {"message", "internal"}}, O::kUnclear},
      {500, Json{{"message", "internal"}}, O::kUnclear},
      {500, Json(), O::kUnclear},
      {503, Json{{"message", "try later"}}, O::kUnclear},
      {302, Json(), O::kUnclear},
      {std::nullopt, Json(), O::kUnclear},  // no answer
  };
  for (const Case& c : cases)
    EXPECT_EQ(octa_rental_outcome(c.status, c.body, held), c.outcome)
        << (c.status ? std::to_string(*c.status) : "no answer") << " " << write_json(c.body);
}

TEST(OctaPassSteps, BlockReasonsInOrder) {
  const std::optional<std::string> none;
  EXPECT_EQ(
      gpu_block_reason(kOctaPassWords, std::string("audit"), false, false, "KAS", std::string("p")),
      "paused: audit - no new rentals");
  EXPECT_EQ(gpu_block_reason(kOctaPassWords, none, false, false, "KAS", std::string("p")),
            "watching (to let ZORV rent: zorv --market octa live)");
  EXPECT_EQ(gpu_block_reason(kOctaPassWords, none, true, false, "KAS", std::string("p")), "p");
  EXPECT_EQ(gpu_block_reason(kOctaPassWords, none, true, true, "prl", none),
            "paused: OctaSpace rentals mine Pearl, so set ZORV_CLORE_COIN=PRL (it is prl) to let "
            "ZORV rent and check them");
  EXPECT_EQ(gpu_block_reason(kOctaPassWords, none, true, false, "PRL", none),
            "paused: waiting for a BTC price, so OctaSpace spending counts toward your daily loss "
            "cap");
  EXPECT_EQ(gpu_block_reason(kOctaPassWords, none, true, true, "PRL", none), std::nullopt);

  test::EnvGuard env({"ZORV_OCTA_PAUSED"});
  OctaState o;
  EXPECT_EQ(octa_pause_text(o), "AUTO: waiting - waiting for the first reading");
  o.auto_status.armed = true;
  EXPECT_EQ(octa_pause_text(o), std::nullopt);
  env_set("ZORV_OCTA_PAUSED", " 1 ");
  EXPECT_TRUE(octa_pause_text(o)->starts_with("switched off by hand (ZORV_OCTA_PAUSED=1)"));
  env_set("ZORV_OCTA_PAUSED", "true");
  EXPECT_FALSE(octa_paused_setting());
}

TEST(OctaPassSteps, TodaysSpendAndTheLossCapFigure) {
  GpuCommon gpu;
  OctaState o;
  const int64_t now = kT0 + 3600;
  o.books = VenueDayBooks{kToday - 1, 5, 1, 0, 0};  // yesterday's
  o.balance_day = kToday;
  o.balance_day_total = 12;
  o.balance_latest = 10;
  EXPECT_EQ(octa_today_spend(o, now), 2.0);
  o.books = VenueDayBooks{kToday, 3, 1.5, 0, 0};
  EXPECT_EQ(octa_today_spend(o, now), 3.0);
  o.balance_day = kToday - 1;
  EXPECT_EQ(octa_today_spend(o, now), 3.0);
  EXPECT_EQ(octa_loss_cap_day(o, gpu.btc_usd, now), 0.0);  // no BTC price
  gpu.btc_usd = 100'000;
  EXPECT_DOUBLE_EQ(octa_loss_cap_day(o, gpu.btc_usd, now), -1.5 / 100'000);
  o.books.day = kToday - 1;
  EXPECT_EQ(octa_loss_cap_day(o, gpu.btc_usd, now), 0.0);
}

TEST(OctaPassSteps, BooksCountTodaysRisesOnly) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  GpuCommon gpu;
  OctaState o;
  OctaSession old{.id = "s1", .started_at = kT0 - 3600, .charged_usd = 5};
  o.sessions = {old};
  o.books = VenueDayBooks{kToday, 0, 0, kT0 + 10, 0};
  accrue_octa_books(gpu, o, kT0 + 60);
  EXPECT_EQ(o.books.cost_usd, 0.0);  // started yesterday: its charge so far is not today's
  o.sessions[0].charged_usd = 6;
  accrue_octa_books(gpu, o, kT0 + 120);
  EXPECT_EQ(o.books.cost_usd, 1.0);
  // A session started today counts whole; a new day starts from nothing.
  o.sessions.push_back(OctaSession{.id = "s2", .started_at = kT0 + 100, .charged_usd = 0.5});
  accrue_octa_books(gpu, o, kT0 + 180);
  EXPECT_EQ(o.books.cost_usd, 1.5);
  accrue_octa_books(gpu, o, kT0 + 86'400 + 5);
  EXPECT_EQ(o.books.day, kToday + 1);
  EXPECT_EQ(o.books.cost_usd, 0.0);
  EXPECT_EQ(o.books.at, kT0 + 86'400 + 5);
  EXPECT_NE(test::read_text_or_empty(kOctaStateFile).find("\"books\":"), std::string::npos);
}

// ---- whole passes against the stand-in ----

class OctaPass : public test::OctaPassSetup {
 protected:
  void fresh_watch() override {
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    rec_ = test::fresh_gpu_pass_record(*client, rules_);
    octa_ = OctaState{};
    block_ = GpuVenue{};
    market_ = OctaMarket{};
    fresh_market(rec_.state);
  }
  void pass_at(int64_t offset, bool live = true) {
    set_sim_clock_ms((kT0 + offset) * 1000);
    rec_.state.btc_at = kT0 + offset;
    test::run_task(octa_pass(links(), kT0 + offset, live));
  }
  // Two passes 30 s apart arm AUTO on the offers; the second may rent.
  void arm_at(int64_t offset) {
    pass_at(offset);
    pass_at(offset + 30);
  }
  // What the watch task lends the pass.
  OctaLinks links() { return OctaLinks{rec_.links(), octa_, block_, market_}; }
  OctaState& octa() { return octa_; }
  const std::string& status() { return block_.status; }
  size_t posts() { return standin_.count("POST", "/services/compute"); }
  size_t intents(std::string_view action) {
    size_t n = 0;
    for (const Json& r : test::audit_records(std::string(kAuditFile), "ORDER_INTENT"))
      n += r.value("venue", "") == "octa" && r.value("action", "") == action;
    return n;
  }
  size_t events_with(std::string_view text) {
    size_t n = 0;
    for (const auto& e : octa().events.recent) n += e.text.find(text) != std::string::npos;
    return n;
  }

  // The rent rules the record is made with: the defaults, as with no ZORV_CLORE_* setting.
  GpuRentSettings rules_;
  test::GpuPassRecord rec_;
  OctaState octa_;
  GpuVenue block_;
  OctaMarket market_;
};

TEST_F(OctaPass, WithoutAKeyNothingIsSent) {
  env_unset("ZORV_OCTA_KEY");
  pass_at(0);
  EXPECT_EQ(status(), kOctaNoKeyStatus);
  EXPECT_TRUE(standin_.sent.empty());
  EXPECT_FALSE(block_.has_key);
}

TEST_F(OctaPass, WatchOnlyRentsNothing) {
  rec_.book_hold->set("watch-only (DRY_RUN=1)");
  arm_at(0);
  EXPECT_EQ(status(), "paused: watch-only (DRY_RUN=1) - no new rentals");
  EXPECT_EQ(posts(), 0u);
  EXPECT_TRUE(octa().auto_status.armed);
  EXPECT_EQ(octa().balance_usd, 50.0);
  ASSERT_EQ(octa().offers.size(), 1u);
  EXPECT_EQ(market_.offers.size(), 1u);
}

TEST_F(OctaPass, ARentalIsSavedBeforeItsPostAndPendingUntilListed) {
  std::string file_at_post;
  standin_.fault =
      [&](const test::OctaStandin::Sent& s) -> std::optional<test::OctaStandin::Fault> {
    if (s.method == "POST" && s.path == "/services/compute")
      file_at_post = test::read_text_or_empty(kOctaStateFile);
    return std::nullopt;
  };
  arm_at(0);
  ASSERT_EQ(posts(), 1u) << status();
  EXPECT_NE(file_at_post.find("\"creates\":[" + std::to_string(kT0 + 30) + "]"), std::string::npos)
      << file_at_post;
  std::string body;
  for (const auto& r : server_.requests())
    if (r.method == "POST" && r.path == test::kOctaApi + "/services/compute") body = r.body;
  EXPECT_TRUE(body.starts_with(R"({"disk_size":20,"entrypoint":"sleep infinity","envs":{)"
                               R"("ZORV_MINER":"OneZeroMiner 1.7.6","ZORV_RENTAL":)"
                               R"("zorv-octa-oabcd12"},"image":"nvidia/cuda:12.4.1-runtime-)"
                               R"(ubuntu22.04","node_number":"AB-cd-12","startup_script":")"))
      << body;
  EXPECT_EQ(status(), "rented machine AB-cd-12 · 1x RTX 4090");
  ASSERT_EQ(octa().pending.size(), 1u);
  EXPECT_EQ(octa().pending[0].id, "os-1");
  EXPECT_EQ(events_with("ZORV RENTED on OctaSpace: machine AB-cd-12 · 1x RTX 4090 · $1.000/h"), 1u);
  // Listed while still starting and without prices: priced by its node's offer, and held.
  pass_at(60);
  EXPECT_TRUE(octa().pending.empty());
  ASSERT_EQ(octa().sessions.size(), 1u);
  EXPECT_EQ(octa().sessions[0].usd_hour, 1.0);
  EXPECT_EQ(octa().sessions[0].worker, "oabcd12");
  EXPECT_TRUE(
      status().starts_with("1 machine(s): 0 mining, 1 starting · $1.000/h · today $0.00 "
                           "of $30.00 · "))
      << status();
  ASSERT_EQ(block_.rentals.size(), 1u);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(OctaPass, EveryAnswerOfTheRentalIsJudgedAndNeverSentAgain) {
  using F = test::OctaStandin::Fault;
  struct Case {
    const char* name;
    std::optional<F> fault;
    std::string status_end;
    bool blocked;
    size_t held_later;
  } cases[] = {
      {"402 balance", F{{402, R"({"message":"Insufficient BALANCE"})"}, false},
       "last attempt refused: Insufficient BALANCE", false, 0},
      {"400 other", F{{400, R"({"message":"node busy"})"}, false},
       "last attempt refused: node busy", true, 0},
      {"429", F{{429, R"({"message":"slow down"})"}, false}, "checking an unclear rental answer",
       true, 0},
      {"201 without uuid", F{{201, R"({"ok":true})"}, false}, "checking an unclear rental answer",
       true, 0},
      {"garbled", F{{200, "<html>ok</html>", "text/html"}, false},
       "checking an unclear rental answer", true, 0},
      {"not at all", F{test::OctaStandin::no_answer(), false}, "checking an unclear rental answer",
       true, 0},
      {"late: made, no answer", F{test::OctaStandin::no_answer(), true},
       "checking an unclear rental answer", true, 1},
      {"5xx but made", F{{503, R"({"message":"try later"})"}, true},
       "checking an unclear rental answer", true, 1},
      {"400 without a reason", F{{400, ""}, false}, "checking an unclear rental answer", true, 0},
      {"500 with a code, made", F{{500, R"({"code":5,"message":"internal"})"}, true},
       "checking an unclear rental answer", true, 1},
      {"500 without a code, made", F{{500, R"({"message":"internal"})"}, true},
       "checking an unclear rental answer", true, 1},
      {"500 without a body", F{{500, ""}, false}, "checking an unclear rental answer", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_watch();
    {
      auto guard = standin_.lock();
      standin_.fault = [&c](const test::OctaStandin::Sent& s) -> std::optional<F> {
        if (s.method != "POST" || s.path != "/services/compute") return std::nullopt;
        return c.fault;
      };
    }
    const size_t intents_before = intents("rent");
    arm_at(0);
    ASSERT_EQ(posts(), 1u) << status();
    ASSERT_EQ(intents("rent"), intents_before + 1);
    const Json intent = test::audit_records(std::string(kAuditFile), "ORDER_INTENT").back();
    EXPECT_EQ(intent["id"], "AB-cd-12");
    EXPECT_EQ(intent["worker"], "oabcd12");
    EXPECT_EQ(intent["usd_hour"], "1.0");
    EXPECT_TRUE(status().ends_with(c.status_end)) << status();
    EXPECT_EQ(events_with("refused"), c.status_end.starts_with("last attempt refused") ? 1u : 0u);
    EXPECT_EQ(octa().blocked.contains("AB-cd-12"), c.blocked);
    EXPECT_TRUE(octa().pending.empty());
    EXPECT_EQ(octa().creates, std::vector<int64_t>{kT0 + 30});
    if (c.name == std::string("402 balance"))
      EXPECT_EQ(events_with("OctaSpace rental of machine AB-cd-12 (1x RTX 4090) refused: HTTP 402 "
                            "Insufficient BALANCE"),
                1u);
    if (c.status_end.starts_with("checking")) EXPECT_EQ(octa().next_rental_at, kT0 + 30 + 120);
    // Later passes read the sessions again; a rental that was made is held and guarded.
    for (int64_t t : {60, 100, 160, 200, 400}) pass_at(t);
    EXPECT_EQ(octa().sessions.size(), c.held_later) << status();
    if (c.blocked) EXPECT_EQ(posts(), 1u) << status();
  }
}

TEST_F(OctaPass, ARentalNeverListedPausesRentingForTheRun) {
  standin_.withhold = true;
  arm_at(0);
  ASSERT_EQ(posts(), 1u);
  pass_at(60);
  EXPECT_EQ(status(), "next rental in a moment");
  pass_at(100);
  EXPECT_EQ(status(), "confirming the last rental shows in your OctaSpace sessions");
  EXPECT_EQ(octa().sessions_tried_at, 0);  // read again at once
  pass_at(151);
  const std::string alert =
      "OctaSpace: session os-1 that OctaSpace started 2 min ago never showed among ZORV's "
      "sessions - ZORV can't guard it, so it rents nothing more this run. Check cube.octa.space "
      "and stop it there if it is running.";
  EXPECT_EQ(events_with(alert), 1u);
  for (int64_t t : {200, 400, 900, 4000}) pass_at(t);
  EXPECT_EQ(events_with("never showed among ZORV's sessions"), 1u);
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(octa().run_pause);
}

TEST_F(OctaPass, CapBalanceAndMarginGates) {
  struct Case {
    const char* name;
    double offer_usd_hour;
    double balance_usd;
    double revenue;
    std::string status_end;
  } cases[] = {
      {"30.5 over 30", 4.5, 50, 400,
       "best machine (1x RTX 4090, $4.500/h) would pass your $30.00 daily cap within the hour"},
      {"exactly 30", 4.0, 50, 400, "rented machine n-2 · 1x RTX 4090"},
      {"first hour", 1.5, 3, 400,
       "balance too low for the best machine's first hour above your $2.00 floor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_watch();
    rec_.state.card_rates[*gpu_model_slug("RTX 4090")].rows[0].revenue_usd = c.revenue;
    {
      auto guard = standin_.lock();
      standin_.nodes = {test::OctaStandin::node("n-2", {"RTX 4090"}, c.offer_usd_hour)};
      standin_.sessions = {test::OctaStandin::session("s-held", "n-1", "on1", "ready", 6.0)};
      standin_.balance = c.balance_usd * 1e6;
    }
    octa().loaded = false;
    pass_at(0);
    octa().books = VenueDayBooks{kToday, 20, 0, kT0, 0};
    pass_at(30);
    EXPECT_TRUE(status().ends_with(c.status_end)) << status();
    EXPECT_EQ(posts(), c.status_end.starts_with("rented") ? 1u : 0u);
  }
}

TEST_F(OctaPass, KillSwitchStopsTheLastFirstThenPendingThenRetriesAMinuteLater) {
  int stops = 0;
  {
    auto guard = standin_.lock();
    standin_.sessions = {test::OctaStandin::session("s-1", "n-1", "on1"),
                         test::OctaStandin::session("s-2", "n-2", "on2"),
                         test::OctaStandin::session("s-3", "n-3", "on3")};
    standin_.fault =
        [&](const test::OctaStandin::Sent& s) -> std::optional<test::OctaStandin::Fault> {
      if (s.method == "POST" && s.path == "/services/s-2/stop" && ++stops == 1)
        return test::OctaStandin::Fault{{500, R"({"message":"busy"})"}, false};
      return std::nullopt;
    };
  }
  pass_at(0);
  ASSERT_EQ(octa().sessions.size(), 3u);
  octa().pending.push_back(OctaPending{"p-9", kT0, std::nullopt});
  rec_.kill_reason->set("loss cap");
  pass_at(10);
  std::vector<std::string> order;
  for (const auto& s : standin_.sent)
    if (s.path.ends_with("/stop")) order.push_back(s.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/services/s-3/stop", "/services/s-2/stop",
                                             "/services/s-1/stop", "/services/p-9/stop"}));
  // The stops OctaSpace took wait for the list: nothing is told done yet.
  EXPECT_EQ(status(),
            "paused: kill switch tripped - stopping 3 OctaSpace machine(s) · stop sent, waiting "
            "for OctaSpace to end it");
  EXPECT_EQ(events_with("ZORV tried to stop it (the kill switch tripped (loss cap)) but "
                        "OctaSpace answered HTTP 500 busy - stop it at cube.octa.space"),
            1u);
  EXPECT_EQ(events_with("STOPPED by ZORV"), 0u);
  pass_at(40);  // a fresh list, but the last batch is under a minute old
  EXPECT_EQ(standin_.stops(), 4u);
  EXPECT_EQ(events_with("STOPPED by ZORV: the kill switch tripped (loss cap)"), 3u);
  EXPECT_EQ(status(), "paused: kill switch tripped - stopping 1 OctaSpace machine(s)");
  pass_at(71);
  EXPECT_EQ(standin_.stops(), 5u);
  EXPECT_EQ(octa().sessions.size(), 1u);
  pass_at(102);
  EXPECT_TRUE(octa().sessions.empty());
  EXPECT_EQ(events_with("STOPPED by ZORV: the kill switch tripped (loss cap)"), 4u);
  EXPECT_EQ(status(), "paused: kill switch tripped - no OctaSpace machines left running");
  EXPECT_TRUE(octa().stops.kill_done);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(OctaPass, TheDailyCapStopsEveryHeldSessionAtTheCapOnly) {
  for (double cost : {29.99, 30.0}) {
    SCOPED_TRACE(cost);
    fresh_watch();
    {
      auto guard = standin_.lock();
      standin_.sessions = {test::OctaStandin::session("s-1", "n-1", "on1"),
                           test::OctaStandin::session("s-2", "n-2", "on2")};
    }
    pass_at(0);
    octa().books = VenueDayBooks{kToday, cost, 0, kT0, 0};
    pass_at(30);
    EXPECT_EQ(standin_.stops(), cost >= 30 ? 2u : 0u);
    EXPECT_EQ(octa().books.cap_stop_day, cost >= 30 ? kToday : 0);
  }
  EXPECT_EQ(events_with("today's OctaSpace charges $30.00 reached your $30.00 daily cap "
                        "(ZORV_OCTA_MAX_USD_DAY)"),
            2u);
}

TEST_F(OctaPass, GuardRulesStopOneSessionAPass) {
  {
    auto guard = standin_.lock();
    standin_.nodes.clear();
    Json starting = test::OctaStandin::session("s-start", "n-1", "on1", "starting");
    standin_.sessions = {starting, test::OctaStandin::session("s-idle", "n-2", "on2")};
    standin_.prl_workers = {{"someone", 5e12}};
  }
  pass_at(0);
  ASSERT_EQ(octa().sessions.size(), 2u);
  EXPECT_EQ(octa().sessions[1].gpu_hashrate, 0.0);
  pass_at(1199);
  EXPECT_EQ(standin_.stops(), 0u);
  // 1,200 s: the session that never started goes first, blocked; the idle one waits a pass.
  pass_at(1230);
  EXPECT_EQ(standin_.stops(), 1u);
  EXPECT_TRUE(octa().blocked.contains("n-1"));
  pass_at(1499);
  EXPECT_EQ(standin_.stops(), 1u);
  // Told done once the list no longer shows it.
  EXPECT_EQ(events_with("still starting 20 min after it was rented (the host never started it). "
                        "That machine is skipped for 6 h."),
            1u);
  pass_at(1531);
  EXPECT_EQ(standin_.stops(), 2u);
  EXPECT_EQ(events_with("never any hash at Kryptex (the host may not allow mining) from worker "
                        "'on2' after 25 min"),
            1u);
}

TEST_F(OctaPass, PayFloorTwoChecksAndBreakEvenFifteenMinutes) {
  {
    auto guard = standin_.lock();
    standin_.nodes.clear();
    standin_.sessions = {test::OctaStandin::session("s-1", "n-1", "on1")};
    standin_.prl_workers = {{"ON1", 1e10}};  // the worker's name differs in case only
  }
  pass_at(0);
  ASSERT_EQ(octa().sessions.size(), 1u);
  EXPECT_EQ(octa().sessions[0].gpu_hashrate, 1e10);
  for (int64_t t = 120; t < 2400; t += 120) pass_at(t);
  EXPECT_EQ(octa().sessions[0].under_floor_checks, 0u);  // no count before 40 minutes
  pass_at(2400);
  EXPECT_EQ(octa().sessions[0].under_floor_checks, 1u);
  EXPECT_EQ(events_with("MEASURED on OctaSpace: machine n-1 (1x RTX 4090) with srb 3.9: 0.0 TH/s"),
            1u);
  pass_at(2520);
  EXPECT_EQ(standin_.stops(), 1u);
  EXPECT_EQ(events_with("Kryptex really paid -83.8% on its price, under your +3.0% floor"), 1u);

  // Below break-even at the pool's rates: stopped after 15 minutes, without a block.
  fresh_watch();
  rec_.state.card_rates[*gpu_model_slug("RTX 4090")].rows[0].revenue_usd = 1;
  {
    auto guard = standin_.lock();
    standin_.sessions = {test::OctaStandin::session("s-1", "n-1", "on1")};
    standin_.prl_workers.clear();
    standin_.nodes.clear();
  }
  pass_at(0);
  ASSERT_TRUE(octa().sessions[0].below_break_even_since);
  pass_at(899);
  EXPECT_EQ(standin_.stops(), 0u);
  pass_at(930);
  EXPECT_EQ(standin_.stops(), 1u);
  EXPECT_FALSE(octa().blocked.contains("n-1"));
}

TEST_F(OctaPass, AFailingGuardStopIsRetriedEachPassAndToldOncePerTenMinutes) {
  {
    auto guard = standin_.lock();
    standin_.nodes.clear();
    standin_.sessions = {test::OctaStandin::session("s-1", "n-1", "on1", "starting")};
    standin_.fault =
        [](const test::OctaStandin::Sent& s) -> std::optional<test::OctaStandin::Fault> {
      if (!s.path.ends_with("/stop")) return std::nullopt;
      return test::OctaStandin::Fault{{503, R"({"message":"later"})"}, false};
    };
  }
  for (int64_t t = 0; t <= 1200 + 900; t += 31) pass_at(t);
  EXPECT_GE(standin_.stops(), 20u);
  EXPECT_EQ(events_with("ZORV tried to stop it"), 2u);
  EXPECT_EQ(octa().sessions.size(), 1u);
}

TEST_F(OctaPass, AStopBeforeTheShortestRentalBooksItsMinimumCharge) {
  {
    auto guard = standin_.lock();
    standin_.nodes = {test::OctaStandin::node("AB-cd-12", {"RTX 4090"}, 2.0, 60)};
  }
  arm_at(0);
  ASSERT_EQ(posts(), 1u) << status();
  pass_at(60);
  ASSERT_EQ(octa().sessions.size(), 1u);
  rec_.kill_reason->set("loss cap");
  pass_at(630);  // 10 minutes in: charged the whole hour of base price
  pass_at(661);
  EXPECT_TRUE(octa().sessions.empty());
  EXPECT_DOUBLE_EQ(octa().books.cost_usd, 2.0);
  EXPECT_EQ(events_with("Charged $2.000 so far"), 1u);
}

TEST_F(OctaPass, KillSwitchStopsAnsweredBadlyAreCheckedAgainstTheNextList) {
  using F = test::OctaStandin::Fault;
  struct Case {
    const char* name;
    F fault;
    size_t stops;
  } cases[] = {
      {"garbled, still listed", {{200, "<html>ok</html>", "text/html"}, false}, 2},
      {"not at all", {test::OctaStandin::no_answer(), false}, 2},
      {"late: stopped, no answer", {test::OctaStandin::no_answer(), true}, 1},
      {"5xx but stopped", {{502, "<html>bad gateway</html>", "text/html"}, true}, 1},
      {"twice: ok, still listed", {{200, R"({"ok":true})"}, false}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_watch();
    int stops = 0;
    {
      auto guard = standin_.lock();
      standin_.nodes.clear();
      standin_.sessions = {test::OctaStandin::session("s-1", "n-1", "on1")};
      standin_.fault = [&stops, &c](const test::OctaStandin::Sent& s) -> std::optional<F> {
        if (!s.path.ends_with("/stop") || ++stops > 1) return std::nullopt;
        return c.fault;
      };
    }
    const size_t intents_before = intents("stop");
    pass_at(0);
    rec_.kill_reason->set("loss cap");
    pass_at(10);
    pass_at(40);
    EXPECT_EQ(standin_.stops(), 1u);
    for (int64_t t : {75, 110, 140}) pass_at(t);
    EXPECT_EQ(standin_.stops(), c.stops);
    // Each stop that went out followed its own record.
    EXPECT_EQ(intents("stop"), intents_before + c.stops);
    EXPECT_TRUE(octa().sessions.empty());
    EXPECT_TRUE(octa().stops.kill_done);
    // Once nothing is left, the renting step says why it rents nothing.
    EXPECT_EQ(status(), "paused: kill switch tripped - no new rentals");
    auto guard = standin_.lock();
    EXPECT_TRUE(standin_.sessions.empty());
    standin_.fault = nullptr;
  }
}

TEST_F(OctaPass, AnUnreadableSessionListEndsThePassAndWaitsThirtySeconds) {
  standin_.fault = [](const test::OctaStandin::Sent& s) -> std::optional<test::OctaStandin::Fault> {
    if (s.path != "/sessions") return std::nullopt;
    return test::OctaStandin::Fault{{200, R"({"items":[]})"}, false};
  };
  pass_at(0);
  EXPECT_EQ(status(), kOctaSessionsUnreadable);
  EXPECT_EQ(standin_.count("GET", "/accounts/balance"), 0u);
  EXPECT_EQ(standin_.count("GET", "/services/compute"), 0u);
  pass_at(29);
  EXPECT_EQ(standin_.count("GET", "/sessions"), 1u);
  pass_at(30);
  EXPECT_EQ(standin_.count("GET", "/sessions"), 2u);
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(block_.listed_at, 0);
}

TEST_F(OctaPass, TheCpuMinerCountsInThePayOnlyWhenItIsOn) {
  env_unset("ZORV_RENTAL_CPU_XMR");
  {
    auto guard = standin_.lock();
    standin_.nodes.clear();
    standin_.sessions = {test::OctaStandin::session("s-1", "n-1", "on1")};
    standin_.prl_workers = {{"on1", 1e12}};
    standin_.xmr_workers = {{"on1", 5000}};
  }
  pass_at(0);
  const OctaSession& s = octa().sessions.at(0);
  EXPECT_EQ(s.xmr_hashrate, 5000.0);
  ASSERT_TRUE(s.xmr_usd_day);
  EXPECT_NEAR(*s.xmr_usd_day, 5000 * 150 * 1e-7 * 0.99, 1e-12);
  EXPECT_NEAR(*s.real_margin, (400 * 0.97 + *s.xmr_usd_day) / 24 - 1, 1e-9);

  fresh_watch();
  env_set("ZORV_RENTAL_CPU_XMR", "0");
  {
    auto guard = standin_.lock();
    standin_.nodes.clear();
    standin_.sessions = {test::OctaStandin::session("s-1", "n-1", "on1")};
  }
  pass_at(0);
  EXPECT_FALSE(octa().sessions.at(0).xmr_hashrate);
  EXPECT_FALSE(octa().sessions.at(0).xmr_usd_day);
  EXPECT_NEAR(*octa().sessions.at(0).real_margin, 400 * 0.97 / 24 - 1, 1e-9);
}

TEST_F(OctaPass, WithTheCoinOnAutoNoWorkerListIsRead) {
  rules_.coin = "AUTO";
  fresh_watch();
  {
    auto guard = standin_.lock();
    standin_.sessions = {test::OctaStandin::session("s-1", "n-1", "on1")};
  }
  for (int64_t t : {0, 130, 260}) pass_at(t);
  for (const auto& r : server_.requests())
    EXPECT_EQ(r.path.find("/api/v3/miner/workers/"), std::string::npos) << r.path;
  EXPECT_FALSE(octa().sessions.at(0).gpu_hashrate);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(OctaPass, TheForkStopsTheCardsThatCannotMinePearlAfterIt) {
  test::EnvGuard fork_env({"ZORV_PEARL_FP8_HEIGHT"});
  env_set("ZORV_PEARL_FP8_HEIGHT", "100");
  {
    auto guard = standin_.lock();
    standin_.nodes.clear();
    standin_.sessions = {
        test::OctaStandin::session("s-1", "n-1", "on1", "ready", 1.0, "NVIDIA GeForce RTX 3090"),
        test::OctaStandin::session("s-2", "n-2", "on2", "ready", 1.0, "NVIDIA GeForce RTX 5090"),
        test::OctaStandin::session("s-3", "n-3", "on3", "ready", 1.0, "NVIDIA GeForce RTX 4090")};
  }
  pass_at(0);
  rec_.state.fork.pearl_fork_confirmed = true;
  pass_at(30);
  std::vector<std::string> order;
  for (const auto& s : standin_.sent)
    if (s.path.ends_with("/stop")) order.push_back(s.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/services/s-3/stop", "/services/s-1/stop"}));
  EXPECT_EQ(events_with("Pearl's FP8 fork is active and RTX 3090 can no longer mine Pearl"), 1u);
  pass_at(60);
  EXPECT_TRUE(octa().stops.fork_done);
  ASSERT_EQ(octa().sessions.size(), 1u);
  EXPECT_EQ(octa().sessions[0].id, "s-2");
}

TEST_F(OctaPass, ASessionMissingFromOneReadingStartsAgainWithEmptyPassFields) {
  {
    auto guard = standin_.lock();
    standin_.nodes.clear();
    standin_.sessions = {test::OctaStandin::session("s-1", "n-1", "on1")};
    standin_.prl_workers = {{"on1", 1e12}};
  }
  pass_at(0);
  ASSERT_TRUE(octa().sessions.at(0).ready_since);
  EXPECT_TRUE(octa().sessions.at(0).ever_hashed);
  Json listed;
  {
    auto guard = standin_.lock();
    listed = standin_.sessions[0];
    standin_.sessions.clear();
  }
  pass_at(30);
  EXPECT_TRUE(octa().sessions.empty());
  EXPECT_TRUE(octa().first_seen.empty());
  {
    auto guard = standin_.lock();
    standin_.sessions = {listed};
    standin_.prl_workers.clear();
  }
  pass_at(60);
  ASSERT_EQ(octa().sessions.size(), 1u);
  EXPECT_EQ(octa().sessions[0].ready_since, kT0 + 60);
  EXPECT_FALSE(octa().sessions[0].ever_hashed);
  EXPECT_EQ(octa().first_seen.at("s-1"), kT0 + 60);
}

}  // namespace
}  // namespace zorv
