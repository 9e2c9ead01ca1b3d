// The Salad pass: its pure steps as tables, and whole passes on the simulated clock against the
// loopback SaladCloud stand-in (creates refused, unclear, late, garbled or never answered; stops
// on the kill switch, the cap and the guard).
#include "gpu/salad/salad_pass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/sim.hpp"
#include "gpu/card_names.hpp"
#include "gpu/salad/salad_start.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/gpu_pass_record.hpp"
#include "support/records.hpp"
#include "support/run_task.hpp"
#include "support/salad_standin.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kT0 = 1'800'000'000;  // 2027-01-15T08:00:00Z, a group's create time below

// ---- pure steps ----

SaladGroup group_at(double usd_hour, std::string name = "zorv-ab12") {
  SaladGroup g;
  g.name = std::move(name);
  g.usd_hour = usd_hour;
  g.status = "ready";
  g.instances_read = true;
  return g;
}

TEST(SaladSteps, BooksAcrossMidnight) {
  test::TempDir dir;
  GpuCommon gpu;
  SaladState s;
  s.file = dir.file("s.json");
  const int64_t midnight = (kT0 / 86'400 + 1) * 86'400;
  SaladGroup g = group_at(3.6);
  g.billing_since = midnight - 600;  // 23:50:00
  s.groups = {g};
  update_salad_books(s, gpu, midnight - 10, {}, false);  // 23:59:50: 590 s
  EXPECT_NEAR(s.books.cost_usd, 0.59, 1e-9);
  EXPECT_NEAR(s.groups[0].charged_usd, 0.59, 1e-9);
  const std::vector<SaladGroup> previous = s.groups;
  update_salad_books(s, gpu, midnight + 20, previous, false);  // the day turns: 20 s
  EXPECT_EQ(s.books.day, midnight / 86'400);
  EXPECT_NEAR(s.books.cost_usd, 0.02, 1e-9);
  EXPECT_NEAR(s.groups[0].charged_usd, 0.61, 1e-9);
  // Gone from the list: charged up to now once, then its mark is gone.
  const std::vector<SaladGroup> held = s.groups;
  s.groups.clear();
  update_salad_books(s, gpu, midnight + 56, held, false);
  EXPECT_NEAR(s.books.cost_usd, 0.056, 1e-9);
  EXPECT_FALSE(s.marks.contains("zorv-ab12"));
  const std::optional<Json> saved = parse_json(test::read_text_or_empty(s.file));
  ASSERT_TRUE(saved);
  EXPECT_NEAR((*saved)["books"]["cost_usd"].get<double>(), 0.056, 1e-9);
}

TEST(SaladSteps, AStoppedGroupIsChargedWhileItsInstanceRuns) {
  test::TempDir dir;
  GpuCommon gpu;
  SaladState s;
  s.file = dir.file("s.json");
  s.books.day = kT0 / 86'400;
  s.marks["zorv-ab12"] = SaladMark{kT0, true};
  s.stopping = {group_at(3.6)};  // its instance still runs after the stop
  update_salad_books(s, gpu, kT0 + 100, {}, false);
  EXPECT_NEAR(s.books.cost_usd, 0.1, 1e-9);
  ASSERT_EQ(s.stopping.size(), 1u);
  s.stopping[0].status = "starting";  // the instance list shows none running
  update_salad_books(s, gpu, kT0 + 150, {}, false);
  EXPECT_NEAR(s.books.cost_usd, 0.15, 1e-9);
  EXPECT_TRUE(s.stopping.empty());
  EXPECT_FALSE(s.marks.contains("zorv-ab12"));
}

TEST(SaladSteps, GroupPrices) {
  SaladGpuClass c;
  c.id = test::kSaladClassId;
  c.high_price = 0.3;
  struct Case {
    std::optional<double> own;
    std::optional<double> batch;
    std::string priority;
    double usd_hour;
  } cases[] = {{0.5, 0.4, "batch", 0.5},
               {0.5, 0.6, "batch", 0.6},
               {std::nullopt, 0.4, "batch", 0.4},
               {0.5, std::nullopt, "batch", 0.5},
               {std::nullopt, std::nullopt, "batch", 100},
               {std::nullopt, 0.4, "high", 0.3}};
  for (const Case& k : cases) {
    c.batch_price = k.batch;
    SaladGroup g = group_at(0);
    g.class_id = c.id;
    g.priority = k.priority;
    g.own_usd_hour = k.own;
    EXPECT_EQ(salad_group_usd_hour({c}, g), k.usd_hour) << k.priority;
  }
}

TEST(SaladSteps, ResourcesAndNames) {
  struct Case {
    std::optional<double> min_vcpu, max_vcpu, min_ram, max_ram;
    int64_t cpu, memory;
  } cases[] = {{8, std::nullopt, std::nullopt, std::nullopt, 4, 8192},
               {2, 16, std::nullopt, std::nullopt, 4, 8192},
               {8, 16, std::nullopt, 512, 8, 1024},
               {std::nullopt, 0.5, 16384, 32768, 4, 16384}};
  for (const Case& k : cases) {
    SaladGpuClass c;
    c.min_vcpu = k.min_vcpu;
    c.max_vcpu = k.max_vcpu;
    c.min_ram = k.min_ram;
    c.max_ram = k.max_ram;
    EXPECT_EQ(salad_resources(c), std::make_pair(k.cpu, k.memory));
  }
  EXPECT_EQ(salad_tag(1705095875, 3), "s65a1b2c303");
  EXPECT_EQ(salad_tag(0x1'0000'0001, 257), "s0000000101");
}

TEST(SaladSteps, LimitsInLearningModeAndAfter) {
  SaladState s;
  SaladLimits l = salad_limits(s, kT0);  // learning set, not started
  EXPECT_TRUE(l.learning);
  EXPECT_EQ(l.max_gpus, 2u);
  EXPECT_EQ(l.max_usd_day, 10);
  EXPECT_DOUBLE_EQ(l.min_margin, 0.015);
  EXPECT_DOUBLE_EQ(l.pay_floor, 0.01);
  s.learning_start = kT0 - 7 * 86'400;
  l = salad_limits(s, kT0);
  EXPECT_FALSE(l.learning);
  EXPECT_EQ(l.cap_setting, "SALAD_MAX_USD_DAY");
  s.pay_floor = 0.10;
  EXPECT_DOUBLE_EQ(salad_limits(s, kT0).pay_floor, 0.095);
  s.learn_days = 0;
  s.learning_start = 0;
  EXPECT_FALSE(salad_limits(s, kT0).learning);
  // Day 7 of 7 on day 6 at 13:00, started day 0 at 12:00.
  SaladState t;
  t.learning_start = 12 * 3600;
  EXPECT_TRUE(salad_status_prefix(t, 6 * 86'400 + 13 * 3600).starts_with("LEARNING day 7 of 7 "));
  EXPECT_EQ(salad_status_prefix(t, 7 * 86'400 + 12 * 3600), "");
}

TEST(SaladSteps, TheBestRentableClass) {
  const auto cls = [](std::string id_end, std::optional<double> margin, uint32_t gpus = 1) {
    SaladGpuClass c;
    c.id = "0b9a3a5e-1f41-4e2a-9d9f-0c8c2b7f6a" + id_end;
    c.model = "RTX 4090";
    c.gpus = gpus;
    c.margin = margin;
    return c;
  };
  struct Case {
    const char* name;
    std::vector<SaladGpuClass> classes;
    std::optional<double> min_margin;
    std::optional<size_t> best;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"none listed", {}, std::nullopt, std::nullopt},
      {"the later of equals",
       {cls("01", 0.05), cls("02", 0.12), cls("03", 0.12), cls("04", std::nullopt)},
       std::nullopt,
       2},
      {"at the minimum", {cls("01", 0.05), cls("02", 0.12)}, 0.12, 1},
      {"under it", {cls("01", 0.05), cls("02", 0.12)}, 0.13, std::nullopt},
      {"any margin, losing ones too", {cls("01", -0.2), cls("02", -0.1)}, std::nullopt, 1},
      {"two cards are not rentable", {cls("01", 0.05), cls("02", 0.5, 2)}, std::nullopt, 0},
      {"blocked", {cls("01", 0.05), cls("99", 0.5)}, std::nullopt, 0},
      // A margin that is not a number stays best when first without a minimum, and never passes
      // one.
      {"not a number first", {cls("01", nan), cls("02", 0.3)}, std::nullopt, 0},
      {"not a number under a minimum", {cls("01", nan), cls("02", 0.3)}, 0.0, 1},
  };
  for (const Case& c : cases) {
    SaladState s;
    s.classes = c.classes;
    s.blocked[cls("99", 0).id] = kT0;
    EXPECT_EQ(salad_best_class(GpuCommon{}, s, c.min_margin, kT0), c.best) << c.name;
  }
}

TEST(SaladSteps, BlockReasonsInOrder) {
  const std::optional<std::string> none;
  const std::optional<std::string> hold = std::string("watch-only (DRY_RUN=1)");
  EXPECT_EQ(gpu_block_reason(kSaladPassWords, hold, false, false, "AUTO", none),
            "paused: watch-only (DRY_RUN=1) - no new rentals");
  EXPECT_EQ(gpu_block_reason(kSaladPassWords, none, false, false, "AUTO", none),
            "watching (to let ZORV rent: zorv --market salad live)");
  EXPECT_EQ(gpu_block_reason(kSaladPassWords, none, true, false, "AUTO", std::string("p")), "p");
  EXPECT_EQ(gpu_block_reason(kSaladPassWords, none, true, false, "AUTO", none),
            "paused: Salad rentals mine Pearl, so set ZORV_CLORE_COIN=PRL (it is AUTO) to let "
            "ZORV rent and check them");
  EXPECT_EQ(gpu_block_reason(kSaladPassWords, none, true, false, "PRL", none),
            "paused: waiting for a BTC price, so Salad spending counts toward your daily loss cap");
  EXPECT_FALSE(gpu_block_reason(kSaladPassWords, none, true, true, "PRL", none));
}

// ---- whole passes against the stand-in ----

class SaladPass : public ::testing::Test {
 protected:
  void SetUp() override {
    chdir_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    env_set("ZORV_SIM_API", server_.base_url());
    env_set("ZORV_POOL_HOST", "btc.kryptex.network");
    env_set("ZORV_POOL_USER", "acct.rig1");
    env_set("SALAD_API_KEY", "salad-key");
    env_set("SALAD_ORGANIZATION", "acme");
    env_set("SALAD_PROJECT", "farm");
    env_set("SALAD_AUTORENT", "1");
    env_set("ZORV_RENTAL_CPU_XMR", "0");
    for (const char* name :
         {"SALAD_PAUSED", "SALAD_LEARN_DAYS", "ZORV_CLORE_KEY", "ZORV_CLORE_COIN",
          "SALAD_MAX_USD_DAY", "SALAD_LEARN_MAX_USD_DAY", "SALAD_LEARN_MAX_RENTALS"})
      env_unset(name);
    set_salad_miner_digests_for_tests(&kTestDigests);
    reset_sim_api_base_for_tests();
    set_sim_clock_ms(kT0 * 1000);
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    rec_ = test::fresh_gpu_pass_record(*client, rules_);
    // The RTX 4090 earns about +53 % at 0.18 $/h.
    auto guard = standin_.lock();
    standin_.card_rows[*gpu_model_slug("RTX 4090")] = Json::array({Json{{"ticker", "PRL"},
                                                                        {"algorithm", "pearl"},
                                                                        {"hashrate", 1e12},
                                                                        {"power", 300},
                                                                        {"revenue_usd", 8.0}}});
  }
  void TearDown() override {
    set_salad_miner_digests_for_tests(nullptr);
    set_sim_clock_ms(0);
    chdir_.reset();
    reset_audit_state_for_tests();
  }
  void pass_at(int64_t offset, bool live = true) {
    set_sim_clock_ms((kT0 + offset) * 1000);
    rec_.state.btc_usd = 95'000;
    rec_.state.btc_at = kT0 + offset;
    test::run_task(salad_pass(links(), kT0 + offset, live));
  }
  // What the watch task lends the pass.
  SaladLinks links() { return SaladLinks{rec_.links(), salad_, block_, published_, xmr_}; }
  SaladState& salad() { return salad_; }
  const std::string& status() { return salad_.status; }
  size_t salad_requests() {
    size_t n = 0;
    for (const auto& r : server_.requests())
      if (r.path.starts_with(test::kSaladApi)) ++n;
    return n;
  }
  size_t intents(std::string_view action) {
    size_t n = 0;
    for (const Json& r : test::audit_records(std::string(kAuditFile), "ORDER_INTENT"))
      n += r.value("venue", "") == "salad" && r.value("action", "") == action;
    return n;
  }
  bool has_event(std::string_view text) {
    for (const auto& e : salad().events.recent)
      if (e.text.find(text) != std::string::npos) return true;
    return false;
  }
  std::string events() {
    std::string out;
    for (const auto& e : salad().events.recent) out += e.text + "\n";
    return out;
  }
  // Two class reads 120 s apart arm AUTO; the second pass rents.
  void arm_and_rent() {
    pass_at(0);
    pass_at(120);
  }
  // A new record and stand-in, as after a restart on an empty folder.
  void fresh_watch() {
    rec_ = test::fresh_gpu_pass_record(rec_.http, rules_);
    salad_ = SaladState{};
    block_ = GpuVenue{};
    published_ = SaladState{};
    xmr_ = XmrSideIncome{};
    std::remove(kSaladStateFile);
    auto guard = standin_.lock();
    standin_.groups.clear();
    standin_.sent.clear();
    standin_.fault = nullptr;
  }
  void fault_on_create(std::optional<test::SaladStandin::Fault> f) {
    auto guard = standin_.lock();
    standin_.fault =
        [f](const test::SaladStandin::Sent& s) -> std::optional<test::SaladStandin::Fault> {
      if (s.method != "POST" || s.path != test::kSaladProject) return std::nullopt;
      return f;
    };
  }

  static constexpr const MinerDigests& kTestDigests = test::kPassTestDigests;
  test::EnvGuard env_{{"ZORV_SIM_API", "ZORV_POOL_HOST", "ZORV_POOL_USER", "SALAD_API_KEY",
                       "SALAD_ORGANIZATION", "SALAD_PROJECT", "SALAD_AUTORENT", "SALAD_PAUSED",
                       "SALAD_LEARN_DAYS", "ZORV_CLORE_KEY", "ZORV_CLORE_COIN",
                       "ZORV_RENTAL_CPU_XMR", "SALAD_MAX_USD_DAY", "SALAD_LEARN_MAX_USD_DAY",
                       "SALAD_LEARN_MAX_RENTALS"}};
  test::ScriptedServer server_;
  test::SaladStandin standin_{server_};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> chdir_;
  // The rent rules the record is made with: the defaults, as with no ZORV_CLORE_* setting.
  GpuRentSettings rules_;
  test::GpuPassRecord rec_;
  SaladState salad_;
  GpuVenue block_;
  SaladState published_;
  XmrSideIncome xmr_;
};

TEST_F(SaladPass, NotSetUpSendsNothing) {
  env_unset("SALAD_API_KEY");
  pass_at(0);
  EXPECT_EQ(status(), kSaladNotSetUp);
  EXPECT_EQ(salad_requests(), 0u);
  EXPECT_FALSE(block_.has_key);
  EXPECT_TRUE(block_.loaded);
}

TEST_F(SaladPass, WatchOnlyCreatesNothing) {
  rec_.book_hold->set("watch-only (DRY_RUN=1)");
  arm_and_rent();
  EXPECT_EQ(status(), "paused: watch-only (DRY_RUN=1) - no new rentals");
  EXPECT_TRUE(standin_.creates().empty());
  EXPECT_EQ(salad().learning_start, 0);
}

TEST_F(SaladPass, AutoArmsOnTheSecondReadingAndRentsOnce) {
  pass_at(0);
  EXPECT_FALSE(salad().auto_status.armed);
  EXPECT_NE(status().find("confirming (1 of 2 readings)"), std::string::npos) << status();
  EXPECT_TRUE(standin_.creates().empty());
  pass_at(60);  // no new class read: no new reading
  EXPECT_FALSE(salad().auto_status.armed);
  pass_at(120);
  EXPECT_TRUE(has_event("Salad LOCKED ON · AUTO: armed - the best offer on Salad earns"))
      << events();
  EXPECT_TRUE(
      has_event("Salad LEARNING MODE STARTED for 7 days: ZORV rents when a GPU class "
                "should earn at least +1.5%, stops one Kryptex pays under +1.0% twice, "
                "at most 2 GPUs and $10 a day. Then it switches by itself to the normal "
                "values (+10% / +3% / 5 GPUs / $30 a day)."))
      << events();
  EXPECT_EQ(salad().learning_start, kT0 + 120);
  const std::vector<Json> creates = standin_.creates();
  ASSERT_EQ(creates.size(), 1u) << status();
  const Json& body = creates[0];
  const std::string tag = salad_tag(kT0 + 120, 0);
  EXPECT_EQ(body["name"], "zorv-" + tag);
  EXPECT_EQ(body["display_name"], "ZORV RTX 4090 " + tag);
  EXPECT_EQ(body["replicas"], 1);
  EXPECT_EQ(body["restart_policy"], "always");
  const Json& c = body["container"];
  EXPECT_EQ(c["image"], "nvidia/cuda:12.4.1-runtime-ubuntu22.04");
  EXPECT_EQ(c["priority"], "batch");
  EXPECT_EQ(c["resources"]["cpu"], 4);
  EXPECT_EQ(c["resources"]["memory"], 8192);
  EXPECT_EQ(c["resources"]["gpu_classes"], Json::array({test::kSaladClassId}));
  EXPECT_EQ(c["environment_variables"]["ZORV_RENTAL"], "zorv-salad-" + tag);
  EXPECT_EQ(c["environment_variables"]["ZORV_PRICE_USD_HOUR"], "0.1800");
  EXPECT_TRUE(c["environment_variables"].contains("ZORV_SCRIPT_0"));
  EXPECT_EQ(c["command"][0], "bash");
  EXPECT_TRUE(status().starts_with("LEARNING day 1 of 7 (rents at +1.5%, max 2 GPUs, $10/day) · "))
      << status();
  EXPECT_TRUE(status().ends_with("rented group zorv-" + tag + " · 1x RTX 4090")) << status();
  EXPECT_TRUE(has_event("ZORV RENTED on Salad: group zorv-" + tag)) << events();
  EXPECT_EQ(salad().creates, std::vector<int64_t>{kT0 + 120});
  // The next read lists it: confirmed, guarded, not rented again.
  pass_at(150);
  EXPECT_TRUE(salad().pending.empty());
  ASSERT_EQ(salad().groups.size(), 1u);
  EXPECT_EQ(salad().groups[0].status, "ready");
  EXPECT_EQ(salad().groups[0].worker, tag);
  EXPECT_EQ(block_.rentals.size(), 1u);
  EXPECT_EQ(published_.groups.size(), 1u);
  EXPECT_FALSE(published_.api_key);
  pass_at(240);
  EXPECT_EQ(standin_.creates().size(), 2u) << status();  // a second slot of two
  pass_at(400);
  EXPECT_EQ(standin_.creates().size(), 2u) << status();
  EXPECT_TRUE(status().ends_with("all 2 group slots in use")) << status();
}

TEST_F(SaladPass, EveryCreateAnswerIsSentOnce) {
  using F = test::SaladStandin::Fault;
  struct Case {
    const char* name;
    std::optional<F> fault;
    std::string event;
    std::string status_end;
    bool pending;
    bool blocked;
  } cases[] = {
      {"refused", F{{400, R"({"detail":"nope"})"}, false},
       "Salad rental of 1x RTX 4090 at batch priority, $0.180/h (expected +52.8%) refused: HTTP "
       "400 nope",
       "last attempt refused: nope", false, true},
      {"429", F{{429, R"({"other":1})"}, false}, "unclear answer (HTTP 429 ). ZORV re-reads",
       "checking an unclear rental answer", true, false},
      {"another name", F{{200, R"({"name":"zorv-other1"})"}, false}, "unclear answer (HTTP 200 )",
       "checking an unclear rental answer", true, false},
      {"garbled", F{{200, "<html>ok</html>", "text/html"}, false}, "unclear answer (HTTP 200 )",
       "checking an unclear rental answer", true, false},
      {"no answer", F{test::SaladStandin::no_answer(), false}, "unclear answer (Salad unreachable",
       "checking an unclear rental answer", true, false},
      {"made, answered 502", F{{502, "<html>bad gateway</html>", "text/html"}, true},
       "unclear answer (HTTP 502 )", "checking an unclear rental answer", true, false},
      {"400 without a reason", F{{400, R"({"other":1})"}, false}, "unclear answer (HTTP 400 )",
       "checking an unclear rental answer", true, false},
      {"made, answered 500 with a code", F{{500, R"({"code":5,"detail":"internal"})"}, true},
       "unclear answer (HTTP 500 internal)", "checking an unclear rental answer", true, false},
      {"made, answered 500 without a code", F{{500, R"({"detail":"internal"})"}, true},
       "unclear answer (HTTP 500 internal)", "checking an unclear rental answer", true, false},
      {"made, answered 503", F{{503, ""}, true}, "unclear answer (HTTP 503 )",
       "checking an unclear rental answer", true, false},
      {"made, never answered", F{test::SaladStandin::no_answer(), true},
       "unclear answer (Salad unreachable", "checking an unclear rental answer", true, false},
  };
  env_set("SALAD_LEARN_MAX_RENTALS", "1");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fresh_watch();
    fault_on_create(k.fault);
    const size_t intents_before = intents("create");
    arm_and_rent();
    ASSERT_EQ(standin_.creates().size(), 1u) << status();
    ASSERT_EQ(intents("create"), intents_before + 1);
    const Json intent = test::audit_records(std::string(kAuditFile), "ORDER_INTENT").back();
    EXPECT_EQ(intent["id"], standin_.creates()[0]["name"]);
    EXPECT_EQ(intent["class"], test::kSaladClassId);
    EXPECT_EQ(intent["usd_hour"], "0.18");
    EXPECT_TRUE(has_event(k.event)) << events();
    EXPECT_TRUE(status().ends_with(k.status_end)) << status();
    EXPECT_EQ(!salad().pending.empty(), k.pending);
    EXPECT_EQ(salad().blocked.contains(test::kSaladClassId), k.blocked);
    EXPECT_NE(test::read_text_or_empty(kSaladStateFile)
                  .find("\"creates\":[" + std::to_string(kT0 + 120) + "]"),
              std::string::npos);
    // Never resent: within 120 s, and after, while it is pending or stuck.
    pass_at(180);
    pass_at(250);
    pass_at(400);
    EXPECT_EQ(standin_.creates().size(), 1u) << status();
    const bool made = k.fault && k.fault->apply;
    if (made) {
      EXPECT_TRUE(salad().pending.empty());
      EXPECT_EQ(salad().groups.size(), 1u);
      EXPECT_TRUE(status().ends_with("all 1 group slots in use")) << status();
    } else if (k.pending) {
      EXPECT_TRUE(salad().stuck_reason) << status();
      EXPECT_NE(status().find("paused for this run: group zorv-"), std::string::npos) << status();
    }
  }
}

TEST_F(SaladPass, AnAuditLogThatCannotBeWrittenSendsNoCreate) {
  std::filesystem::create_directory(std::string(kAuditFile));
  // AUTO arms and the gates open; only the record is missing.
  arm_and_rent();
  EXPECT_TRUE(standin_.creates().empty());
  EXPECT_NE(status().find("audit log can't be written"), std::string::npos) << status();
  EXPECT_TRUE(salad().creates.empty());
  EXPECT_EQ(
      test::read_text_or_empty(kSaladStateFile).find("\"creates\":[" + std::to_string(kT0 + 120)),
      std::string::npos);
}

TEST_F(SaladPass, AFailedSaveSendsNoCreate) {
  salad_.file = "no-such-folder/zorv_salad_state.json";
  arm_and_rent();
  EXPECT_TRUE(standin_.creates().empty());
  EXPECT_NE(status().find("can't save no-such-folder/zorv_salad_state.json"), std::string::npos)
      << status();
  EXPECT_TRUE(salad().creates.empty());
}

TEST_F(SaladPass, KillSwitchStopsLastToFirstThenThePending) {
  for (const char* tag : {"g1", "g2", "g3"}) standin_.add(test::SaladStandin::own_group(tag));
  standin_.add(Json{{"name", "myjob"}, {"current_state", {{"status", "running"}}}});
  pass_at(0);
  ASSERT_EQ(salad().groups.size(), 3u);
  salad().pending.push_back(SaladPending{"zorv-pend1", kT0});
  rec_.kill_reason->set("loss cap");
  pass_at(10);
  EXPECT_EQ(standin_.stops(),
            (std::vector<std::string>{"zorv-g3", "zorv-g2", "zorv-g1", "zorv-pend1"}));
  // Taken: each is told done once the list no longer shows it running.
  EXPECT_EQ(status(),
            "paused: kill switch tripped - stopping 3 Salad group(s) · stop sent, waiting for "
            "Salad to end it");
  EXPECT_FALSE(has_event("STOPPED by ZORV")) << events();
  pass_at(20);  // a fresh list: the stopped ones are deleted, none is left
  EXPECT_EQ(status(), "paused: kill switch tripped - no Salad groups left running");
  for (const char* name : {"zorv-g1", "zorv-g2", "zorv-g3", "zorv-pend1"})
    EXPECT_TRUE(has_event(std::string("Salad group ") + name +
                          " STOPPED by ZORV: the kill switch tripped (loss cap)."))
        << name << events();
  pass_at(200);
  EXPECT_EQ(standin_.stops().size(), 4u);
  EXPECT_EQ(status(), "paused: kill switch tripped - no new rentals");
}

TEST_F(SaladPass, NoHashStopsAtTwentyFiveMinutesButNotOnAnUnreadableList) {
  env_set("SALAD_AUTORENT", "0");
  standin_.add(test::SaladStandin::own_group("g1"));
  {
    auto guard = standin_.lock();
    standin_.prl_workers = {{"someone", 5e12}};
  }
  pass_at(0);
  ASSERT_EQ(salad().groups.size(), 1u);
  EXPECT_EQ(salad().groups[0].hashrate, 0.0);
  pass_at(1499);
  EXPECT_TRUE(standin_.stops().empty());
  pass_at(1500);
  EXPECT_EQ(standin_.stops(), std::vector<std::string>{"zorv-g1"});
  pass_at(1530);
  EXPECT_EQ(standin_.stops(), std::vector<std::string>{"zorv-g1"});
  EXPECT_TRUE(
      has_event("Salad group zorv-g1 STOPPED by ZORV: never any hash at Kryptex (the "
                "miner never started) from worker 'g1' after 25 min. RTX 4090 (batch); "
                "that GPU class is skipped for 6 h."))
      << events();
  EXPECT_TRUE(salad().blocked.contains(test::kSaladClassId));
}

TEST_F(SaladPass, AnUnreadableWorkerListNeverStopsForHash) {
  env_set("SALAD_AUTORENT", "0");
  standin_.add(test::SaladStandin::own_group("g1"));
  server_.route("GET", "/" + std::string(kKryptexPoolApiHost) + "/prl/api/v3/miner/workers/",
                [](const test::ScriptedServer::Request&) {
                  return test::ScriptedServer::Response{503, "down", "text/plain"};
                });
  for (int t = 0; t <= 3000; t += 150) pass_at(t);
  EXPECT_TRUE(standin_.stops().empty()) << status();
  EXPECT_FALSE(salad().groups.at(0).hashrate);
}

TEST_F(SaladPass, TwoPayChecksUnderTheFloorStopTheGroup) {
  env_set("SALAD_AUTORENT", "0");
  standin_.add(test::SaladStandin::own_group("g1"));
  {
    auto guard = standin_.lock();
    // 0.05e12 H/s of a card whose 1e12 earns 8 $/day: far under its price.
    standin_.prl_workers = {{"g1", 0.05e12}};
  }
  for (int t = 0; t < 2400; t += 300) pass_at(t);
  EXPECT_EQ(salad().groups.at(0).pay_fails, 0u);
  pass_at(2400);
  EXPECT_EQ(salad().groups.at(0).pay_fails, 1u);
  EXPECT_TRUE(
      has_event("MEASURED on Salad: group zorv-g1 (1x RTX 4090, batch) with "
                "SRBMiner-MULTI 3.9.0: 0.05 TH/s"))
      << events();
  EXPECT_TRUE(standin_.stops().empty());
  pass_at(2530);
  EXPECT_EQ(standin_.stops(), std::vector<std::string>{"zorv-g1"});
  EXPECT_TRUE(
      has_event("Kryptex really paid -91.0% on its price, under your +1.0% floor "
                "(SALAD_LEARN_PAY_FLOOR_PCT)"))
      << events();
}

TEST_F(SaladPass, TheDailyCapStopsEveryGroupAndThePending) {
  env_set("SALAD_AUTORENT", "0");
  env_set("SALAD_LEARN_DAYS", "0");
  for (const char* tag : {"g1", "g2"}) standin_.add(test::SaladStandin::own_group(tag));
  pass_at(0);
  salad().books.cost_usd = 30.0;
  salad().read_at = 0;
  pass_at(30);
  EXPECT_EQ(standin_.stops(), (std::vector<std::string>{"zorv-g2", "zorv-g1"}));
  EXPECT_TRUE(
      has_event("today's Salad charges $30.00 (ZORV's measure) reached your $30.00 daily "
                "cap (SALAD_MAX_USD_DAY)"))
      << events();
  EXPECT_EQ(salad().books.cap_stop_day, (kT0 + 30) / 86'400);
}

TEST_F(SaladPass, OneGuardStopAPassAndAFailingStopIsToldOncePerTenMinutes) {
  env_set("SALAD_AUTORENT", "0");
  for (const char* tag : {"g1", "g2"}) standin_.add(test::SaladStandin::own_group(tag));
  {
    auto guard = standin_.lock();
    standin_.prl_workers = {{"someone", 5e12}};
    standin_.fault =
        [](const test::SaladStandin::Sent& s) -> std::optional<test::SaladStandin::Fault> {
      if (!s.path.ends_with("zorv-g1/stop")) return std::nullopt;
      return test::SaladStandin::Fault{{503, R"({"detail":"later"})"}, false};
    };
  }
  pass_at(0);
  pass_at(1500);
  EXPECT_EQ(standin_.stops(), std::vector<std::string>{"zorv-g1"});  // only the first
  for (int t = 1530; t <= 2200; t += 30) pass_at(t);
  size_t told = 0;
  for (const auto& e : salad().events.recent)
    if (e.text.find("ZORV tried to stop it") != std::string::npos) ++told;
  EXPECT_GE(standin_.stops().size(), 10u);
  EXPECT_EQ(told, 2u) << events();  // at 1500 s and again 10 minutes later
  for (const std::string& name : standin_.stops()) EXPECT_EQ(name, "zorv-g1");
}

TEST_F(SaladPass, ReadsAreThirtySecondsApartAndAFailedListHoldsEverything) {
  standin_.add(test::SaladStandin::own_group("g1"));
  pass_at(0);
  const size_t after_first = salad_requests();
  pass_at(29);
  EXPECT_EQ(salad_requests(), after_first);
  {
    auto guard = standin_.lock();
    standin_.list_fails = true;
  }
  rec_.kill_reason->set("loss cap");
  pass_at(60);
  EXPECT_EQ(status(), kSaladCantReadGroups);
  EXPECT_TRUE(standin_.stops().empty());
}

TEST_F(SaladPass, KillSwitchStopsAnsweredBadlyAreCheckedAgainstTheNextList) {
  using F = test::SaladStandin::Fault;
  struct Case {
    const char* name;
    F fault;
    size_t stops;  // the stops sent in all
  } cases[] = {
      {"no answer", F{test::SaladStandin::no_answer(), false}, 2},
      {"stopped, answered 503", F{{503, "<html>busy</html>", "text/html"}, true}, 1},
      {"stopped, answer lost", F{test::SaladStandin::no_answer(), true}, 1},
      {"garbled 200", F{{200, "<html>ok</html>", "text/html"}, true}, 1},
  };
  env_set("SALAD_AUTORENT", "0");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fresh_watch();
    standin_.add(test::SaladStandin::own_group("g1"));
    int faults = 0;
    {
      auto guard = standin_.lock();
      standin_.fault =
          [&faults,
           k](const test::SaladStandin::Sent& s) -> std::optional<test::SaladStandin::Fault> {
        if (!s.path.ends_with("/stop") || faults++ > 0) return std::nullopt;
        return k.fault;
      };
    }
    pass_at(0);
    rec_.kill_reason->set("loss cap");
    pass_at(10);
    EXPECT_EQ(standin_.stops().size(), 1u);
    // Within the minute nothing is sent again; after it, only while the list still runs it.
    pass_at(40);
    pass_at(75);
    pass_at(140);
    pass_at(200);
    EXPECT_EQ(standin_.stops().size(), k.stops) << events();
    EXPECT_EQ(status(), "paused: kill switch tripped - no new rentals") << events();
    EXPECT_TRUE(salad().stops.kill_done);
    auto guard = standin_.lock();
    EXPECT_TRUE(standin_.groups.empty());  // deleted once it showed as stopped
  }
}

TEST_F(SaladPass, AFailedDeleteIsTriedAgainWhenTheListShowsTheGroupAgain) {
  env_set("SALAD_AUTORENT", "0");
  standin_.add(test::SaladStandin::own_group("g1", "stopped"), false);
  Json theirs = test::SaladStandin::own_group("g2", "stopped");
  theirs["container"]["environment_variables"]["ZORV_RENTAL"] = "zorv-salad-other";
  standin_.add(theirs, false);
  int faults = 0;
  {
    auto guard = standin_.lock();
    standin_.fault =
        [&faults](const test::SaladStandin::Sent& s) -> std::optional<test::SaladStandin::Fault> {
      if (s.method != "DELETE" || faults++ > 0) return std::nullopt;
      return test::SaladStandin::Fault{{500, R"({"detail":"boom"})"}, false};
    };
  }
  pass_at(0);
  EXPECT_TRUE(
      has_event("Salad group zorv-g1: ZORV tried to delete it (it had stopped) but Salad "
                "answered HTTP 500 boom; it costs nothing while stopped"))
      << events();
  pass_at(10);  // no read: nothing more
  EXPECT_EQ(standin_.count("DELETE", "zorv-g1"), 1u);
  pass_at(40);
  EXPECT_EQ(standin_.count("DELETE", "zorv-g1"), 2u);
  EXPECT_TRUE(
      has_event("Salad group zorv-g1 DELETED by ZORV: it had stopped, so nothing of it "
                "was running or billed."));
  EXPECT_EQ(standin_.count("DELETE", "zorv-g2"), 0u);  // not one of ours
  // Each delete that went out followed its record.
  EXPECT_EQ(intents("delete"), 2u);
}

TEST_F(SaladPass, AGroupSaladNeverPlacedIsStoppedHalfAnHourAfterItsCreate) {
  env_set("SALAD_AUTORENT", "0");
  standin_.add(test::SaladStandin::own_group("g1", "pending", "2027-01-15T08:00:00Z"), false);
  pass_at(0);
  EXPECT_EQ(salad().groups.at(0).status, "starting");
  pass_at(1799);
  EXPECT_TRUE(standin_.stops().empty());
  pass_at(1800);
  EXPECT_EQ(standin_.stops(), std::vector<std::string>{"zorv-g1"});
  EXPECT_TRUE(
      has_event("no running instance 30 min after it was created (Salad never placed "
                "it)"))
      << events();
  EXPECT_TRUE(salad().blocked.contains(test::kSaladClassId));
}

TEST_F(SaladPass, LearningModeEndsOnceWithTheNormalValues) {
  env_set("SALAD_LEARN_DAYS", "0.01");  // 864 s
  arm_and_rent();
  EXPECT_EQ(salad().learning_start, kT0 + 120);
  pass_at(983);
  EXPECT_FALSE(has_event("LEARNING MODE ENDED"));
  pass_at(984);
  pass_at(1100);
  size_t ended = 0;
  for (const auto& e : salad().events.recent)
    if (e.text ==
        "Salad LEARNING MODE ENDED: from now ZORV rents only at +10% or better, stops "
        "under +3% real pay, at most 5 GPUs and $30 a day.")
      ++ended;
  EXPECT_EQ(ended, 1u) << events();
  EXPECT_TRUE(salad().learning_end_noted);
  EXPECT_NE(test::read_text_or_empty(kSaladStateFile).find("\"end_noted\":true"),
            std::string::npos);
  EXPECT_FALSE(status().starts_with("LEARNING")) << status();
}

}  // namespace
}  // namespace zorv
