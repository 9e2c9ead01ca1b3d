#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "core/sim.hpp"
#include "gpu/octa/octa_choice.hpp"
#include "gpu/octa/octa_client.hpp"
#include "gpu/octa/octa_readers.hpp"
#include "gpu/octa/octa_state.hpp"
#include "gpu/watch/gpu_venue_state.hpp"
#include "gpu/xmr_income.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/rental_standin.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'800'000'000;

// ---- settings and memory file ----

class OctaStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZORV_OCTA_KEY", "ZORV_OCTA_AUTORENT", "ZORV_OCTA_MAX_GPUS"})
      env_unset(name);
  }
  OctaState load() {
    OctaState s;
    s.file = dir_.file("zorv_octa_state.json");
    load_octa_settings(s, kNow);
    return s;
  }
  test::EnvGuard env_{{"ZORV_OCTA_KEY", "ZORV_OCTA_AUTORENT", "ZORV_OCTA_MAX_GPUS"}};
  test::TempDir dir_;
};

TEST_F(OctaStateTest, Settings) {
  struct Case {
    std::string name, value;
    uint32_t max_gpus;
    bool autorent, key;
  };
  const Case cases[] = {
      {"ZORV_OCTA_MAX_GPUS", "40", 16, false, false},
      {"ZORV_OCTA_MAX_GPUS", "2.9", 2, false, false},
      {"ZORV_OCTA_MAX_GPUS", "word", 2, false, false},
      {"ZORV_OCTA_AUTORENT", " 1 ", 2, true, false},
      {"ZORV_OCTA_AUTORENT", "yes", 2, false, false},
      {"ZORV_OCTA_AUTORENT", "true", 2, false, false},
      {"ZORV_OCTA_KEY", " k-1 ", 2, false, true},
      {"ZORV_OCTA_KEY", "dpapi:00", 2, false, false},
      {"ZORV_OCTA_KEY", "cred:x", 2, false, false},
  };
  for (const Case& c : cases) {
    SetUp();
    env_set(c.name, c.value);
    const OctaState s = load();
    EXPECT_EQ(s.max_gpus, c.max_gpus) << c.name << "=" << c.value;
    EXPECT_EQ(s.autorent, c.autorent) << c.name << "=" << c.value;
    EXPECT_EQ(s.api_key.has_value(), c.key) << c.name << "=" << c.value;
    EXPECT_TRUE(s.loaded);
  }
  env_set("ZORV_OCTA_KEY", " k-1 ");
  EXPECT_EQ(load().api_key, "k-1");
  const OctaState d = load();
  EXPECT_EQ(d.max_rentals, 5u);
  EXPECT_DOUBLE_EQ(d.min_margin, 0.10);
  EXPECT_DOUBLE_EQ(d.pay_floor, 0.03);
  EXPECT_DOUBLE_EQ(d.min_credit_usd, 2);
}

TEST_F(OctaStateTest, MemoryFile) {
  test::write_text(
      dir_.file("zorv_octa_state.json"),
      R"({"blocked":[["n-1",5],["n 2",6],["n-3",1.5]],"books":{"at":99999999999,)"
      R"("cost_usd":1.5,"credit_usd":"x","day":20833},"charges":[["s-1","2.50"],["s-2",-1]],)"
      R"("creates":[4,"5",6],"pending":[["os-1",1799990000],["os-2",1700000000],["o s",1]],)"
      R"("balance":{"day":20833,"latest":7.5,"total":9.25},"next_rental_at":1800000060})");
  const OctaState s = load();
  EXPECT_EQ(s.blocked, (std::map<std::string, int64_t>{{"n-1", 5}}));
  EXPECT_EQ(s.charges, (std::map<std::string, double>{{"s-1", 2.5}}));
  EXPECT_EQ(s.creates, (std::vector<int64_t>{4, 6}));
  EXPECT_EQ(s.books, (VenueDayBooks{20833, 1.5, 0, kNow, 0}));
  // A rental asked for within the day is still pending; an older one is let go.
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].id, "os-1");
  EXPECT_EQ(s.pending[0].at, 1799990000);
  // The day's balance figures and the wait an unclear answer set outlast a restart.
  EXPECT_EQ(s.balance_day, 20833);
  EXPECT_EQ(s.balance_latest, 7.5);
  EXPECT_EQ(s.balance_day_total, 9.25);
  EXPECT_EQ(s.next_rental_at, 1800000060);
  save_octa_state(s);
  EXPECT_EQ(test::read_text_or_empty(s.file),
            R"({"balance":{"day":20833,"latest":7.5,"total":9.25},"blocked":[["n-1",5]],)"
            R"("books":{"at":1800000000,"cap_stop_day":0,"cost_usd":1.5,)"
            R"("credit_usd":0.0,"day":20833},"charges":[["s-1",2.5]],"creates":[4,6],)"
            R"("next_rental_at":1800000060,"pending":[["os-1",1799990000]]})");
  // A wait past what an unclear answer sets is cut to it; a balance with a part missing or out of
  // range is not taken.
  for (const char* balance :
       {R"({"day":20833,"latest":7.5})", R"({"day":20833,"latest":-1,"total":2})",
        R"({"day":"x","latest":1,"total":2})", R"("7.5")"}) {
    test::write_text(s.file,
                     std::string(R"({"next_rental_at":1900000000,"balance":)") + balance + "}");
    const OctaState again = load();
    EXPECT_EQ(again.next_rental_at, kNow + kOctaConfirmSecs) << balance;
    EXPECT_FALSE(again.balance_latest.has_value()) << balance;
  }
}

TEST_F(OctaStateTest, AnEmptyObjectEmptiesTheListsAndKeepsTheBooks) {
  OctaState s;
  s.file = dir_.file("zorv_octa_state.json");
  s.creates = {1};
  s.blocked["n-1"] = 1;
  s.charges["s-1"] = 1;
  s.books.cost_usd = 3;
  test::write_text(s.file, "{}");
  load_octa_settings(s, kNow);
  EXPECT_TRUE(s.creates.empty());
  EXPECT_TRUE(s.blocked.empty());
  EXPECT_TRUE(s.charges.empty());
  EXPECT_EQ(s.books.cost_usd, 3);
}

TEST(OctaEvents, ListsKeepFortyAndTwenty) {
  OctaState s;
  for (int i = 1; i <= 41; ++i) octa_note_event(s, i, "e" + std::to_string(i), false);
  EXPECT_EQ(s.events.recent.size(), 40u);
  EXPECT_EQ(s.events.recent.front().text, "e2");
  EXPECT_EQ(s.events.timed.size(), 20u);
  EXPECT_EQ(s.events.timed.front().text, "e22");
}

// ---- readers ----

Json session(Json extra) {
  Json s{{"uuid", "sess-1"}, {"envs", {{"ZORV_RENTAL", "zorv-octa-w1"}}}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

TEST(OctaReaders, SessionsAnswerShapes) {
  EXPECT_EQ(parse_octa_sessions(Json{{"sessions", Json::array()}}).value().size(), 0u);
  EXPECT_FALSE(parse_octa_sessions(Json::object()));
  EXPECT_FALSE(parse_octa_sessions(Json()));
  EXPECT_EQ(parse_octa_sessions(Json::array({session({})})).value().size(), 1u);
}

TEST(OctaReaders, SessionTags) {
  const std::pair<std::string, bool> cases[] = {
      {"zorv-octa-", false},
      {"zorv-octa-" + std::string(64, 'w'), true},
      {"zorv-octa-" + std::string(65, 'w'), false},
      {"zorv-octa-w_1", false},
      {"zorv-salad-w1", false},
  };
  for (const auto& [tag, kept] : cases) {
    Json s = session({});
    s["envs"]["ZORV_RENTAL"] = tag;
    EXPECT_EQ(parse_octa_sessions(Json::array({s}))->size(), kept ? 1u : 0u) << tag;
  }
  Json bad_id = session({{"uuid", "a_b"}});
  EXPECT_TRUE(parse_octa_sessions(Json::array({bad_id}))->empty());
}

TEST(OctaReaders, SessionMembers) {
  auto one = [](Json extra) { return parse_octa_sessions(Json::array({session(extra)}))->at(0); };
  const OctaSession bare = one({});
  EXPECT_EQ(bare.node, "");
  EXPECT_EQ(bare.worker, "w1");
  EXPECT_EQ(bare.gpus, 1u);
  EXPECT_EQ(bare.status, "starting");
  EXPECT_EQ(bare.usd_hour, kOctaUnknownUsdHour);
  EXPECT_EQ(bare.charged_usd, 0);
  const OctaSession three =
      one(Json::parse(R"({"node_hw":{"gpus":[{"model":"RTX 4090"},{"model":"RTX 4090"},{}]}})"));
  EXPECT_EQ(three.gpus, 3u);
  EXPECT_TRUE(three.models.empty());
  EXPECT_EQ(three.model, "");
  const std::pair<Json, int64_t> started[] = {
      {1999, 1}, {"1999", 1}, {-1999, -1}, {"x", 0}, {1e25, INT64_MAX}};
  for (const auto& [value, secs] : started)
    EXPECT_EQ(one({{"started_at", value}}).started_at, secs) << value;
  for (Json charge : {Json(-5), Json("lots")})
    EXPECT_EQ(one({{"charge_amount", charge}}).charged_usd, 0);
  EXPECT_DOUBLE_EQ(one({{"charge_amount", "2500000"}}).charged_usd, 2.5);
}

TEST(OctaReaders, PricesModelsAndBalance) {
  struct Price {
    Json base, storage, traffic;
    std::optional<double> usd;
  };
  const Price prices[] = {
      {1'000'000, 500, 0, 1.01},           {0, 0, 0, std::nullopt},
      {1'600'000'001, 0, 0, std::nullopt}, {1'000'000, -1, 0, std::nullopt},
      {"1000000", " 0 ", 0, 1.0},
  };
  for (const Price& p : prices) {
    auto got = octa_node_price(
        Json{{"base_price", p.base}, {"storage_price", p.storage}, {"traffic_price", p.traffic}});
    EXPECT_EQ(got.has_value(), p.usd.has_value()) << p.base;
    if (got && p.usd) {
      EXPECT_NEAR(*got, *p.usd, 1e-12);
    }
  }
  EXPECT_FALSE(octa_node_price(Json{{"base_price", 1}, {"storage_price", 1}}));

  auto models = [](std::vector<std::string> names) {
    Json gpus = Json::array();
    for (const std::string& n : names) gpus.push_back({{"model", n}});
    return parse_gpu_models(gpus);
  };
  EXPECT_EQ(models({"RTX 4090", "RTX 3090", "RTX 3090"}),
            (std::vector<GpuModelGroup>{{"RTX 3090", 2}, {"RTX 4090", 1}}));
  EXPECT_EQ(models({"RTX 4090", "RTX 3090"}),
            (std::vector<GpuModelGroup>{{"RTX 4090", 1}, {"RTX 3090", 1}}));
  EXPECT_EQ(models({"NVIDIA GeForce RTX 4090"}), (std::vector<GpuModelGroup>{{"RTX 4090", 1}}));
  EXPECT_FALSE(models(std::vector<std::string>(17, "RTX 4090")));
  EXPECT_FALSE(models({" " + std::string(81, 'a') + " "}));
  EXPECT_TRUE(models({" " + std::string(80, 'a') + " "}));
  EXPECT_FALSE(models({"RTX\n4090"}));
  EXPECT_FALSE(models({}));

  const std::pair<Json, std::optional<double>> balances[] = {
      {-2'000'000, -2.0}, {1e14, std::nullopt}, {"3000000", 3.0}, {"x", std::nullopt}};
  for (const auto& [value, usd] : balances)
    EXPECT_EQ(parse_octa_balance(Json{{"balance", value}}), usd) << value;
  EXPECT_FALSE(parse_octa_balance(Json::object()));
}

GpuVenueState rated_state() {
  GpuVenueState state;
  state.rent.coin = "PRL";
  state.rent.hold_hours = 6;
  state.card_rates["nvidia-geforce-rtx-3090"] =
      KryptexCardRates{kNow, {KryptexAlgoRow{"PRL", "x", 2e12, 300, 1.0}}};
  return state;
}

TEST(OctaReaders, NodeOffersAndTheirRule) {
  const GpuVenueState state = rated_state();
  auto offer = [&](Json extra) {
    Json node{{"node_number", " n-9 "},
              {"gpus", Json::array({{{"model", "RTX 3090"}}, {{"model", "RTX 3090"}}})},
              {"base_price", 50'000},
              {"storage_price", 0},
              {"traffic_price", 0}};
    for (auto& [k, v] : extra.items()) node[k] = v;
    return parse_octa_node_offer(node, state, kNow);
  };
  auto base = offer({});
  ASSERT_TRUE(base);
  EXPECT_EQ(base->node, "n-9");
  EXPECT_EQ(base->gpus, 2u);
  EXPECT_EQ(base->model, "RTX 3090");
  EXPECT_EQ(base->min_rent_minutes, 0);
  // The pool's revenue for two cards x 0.98 a day against 0.05 an hour with the 6-hour share.
  const double revenue = *card_mining_usd_day(
      CardValueInputs{state.card_rates, state.delivery, state.rent.coin, kNow}, "RTX 3090", 2);
  ASSERT_TRUE(base->margin);
  EXPECT_NEAR(*base->margin, revenue * 0.98 / (0.05 * 24 * (1 + 0.13333333333333333 / 6)) - 1,
              1e-12);
  EXPECT_FALSE(offer({{"node_number", "n 9"}}));
  EXPECT_FALSE(offer({{"gpus", Json::array()}}));
  EXPECT_FALSE(offer({{"base_price", nullptr}}));
  EXPECT_FALSE(offer({{"gpus", Json::array({{{"model", "RTX 4090"}}})}})->margin);

  // The node rule on offers as read: the shortest rental of 60 minutes passes, 61 does not.
  GpuVenueState rules = rated_state();
  EXPECT_TRUE(octa_node_allowed(rules, *offer({{"min_rent_minutes", 60}}), kNow));
  EXPECT_FALSE(octa_node_allowed(rules, *offer({{"min_rent_minutes", 61}}), kNow));
  // A session without a node blocks no offer.
  rules.market.octa.sessions.push_back(OctaSession{});
  EXPECT_TRUE(octa_node_allowed(rules, *base, kNow));
}

TEST(OctaReaders, CardHashValue) {
  const GpuVenueState state = rated_state();
  EXPECT_NEAR(*card_usd_per_hash_day(state, "RTX 3090"), 1.0 / 2e12 * 0.97, 1e-24);
  EXPECT_FALSE(card_usd_per_hash_day(state, "RTX 4090"));
  EXPECT_FALSE(card_usd_per_hash_day(state, "no such card"));
}

TEST(OctaTexts, GpuSummaries) {
  const std::vector<GpuModelGroup> two{{"A", 2}, {"B", 1}};
  EXPECT_EQ(gpu_summary_text(3, two, "A"), "3 GPUs: 2x A + 1x B");
  EXPECT_EQ(gpu_summary_text(1, {{"A", 1}}, "A"), "1x A");
  EXPECT_EQ(gpu_groups_text({{"A", 1}}), "A");
  EXPECT_EQ(gpu_groups_text({}), "");
}

// ---- client and XMR income against the stand-in ----

class OctaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_set("ZORV_SIM_API", relay_.base_url());
    reset_sim_api_base_for_tests();
    client_ = *HttpClient::create();
    state_.api_key = "octa-key";
    state_.file = dir_.file("zorv_octa_state.json");
    // The stops' records go to the test's own chain.
    chdir_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
  }
  void TearDown() override {
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
    chdir_.reset();
    reset_audit_state_for_tests();
  }
  OctaCall call() { return OctaCall{*client_, state_}; }
  OctaAnswer get(std::string path) {
    return test::run_task(octa_request(call(), "GET", octa_api_base() + path, std::nullopt));
  }
  size_t requests_to(std::string_view host) const {
    size_t n = 0;
    for (const auto& r : relay_.requests()) n += r.path.starts_with("/" + std::string(host));
    return n;
  }

  test::EnvGuard env_{{"ZORV_SIM_API"}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> chdir_;
  test::MarketRelay relay_;
  test::RentalStandin standin_{relay_};
  std::shared_ptr<HttpClient> client_;
  OctaState state_;
};

TEST_F(OctaClientTest, RequestTable) {
  using Mode = test::RentalStandin::Mode;
  struct Case {
    Mode mode;
    uint16_t status;
    bool null_body;
  };
  const Case cases[] = {{Mode::kNormal, 200, false},
                        {Mode::kPlain500, 500, true},
                        {Mode::k429, 429, false},
                        {Mode::kSized, 200, false}};
  for (const Case& c : cases) {
    standin_.octa_mode(c.mode, 2'000'001);
    const OctaAnswer got = get("/sessions");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body.is_null(), c.null_body);
  }
  EXPECT_EQ(relay_.requests()[0].header("authorization"), "Bearer octa-key");
  relay_.route("GET", "/" + std::string(kOctaSpaceApiHost) + "/accounts",
               [](const test::ScriptedServer::Request&) {
                 return test::ScriptedServer::Response{200, R"({"balance":1} trailing)"};
               });
  EXPECT_TRUE(get("/accounts/balance")->body.is_null());
  state_.api_key.reset();
  const size_t before = requests_to(kOctaSpaceApiHost);
  EXPECT_EQ(get("/sessions").error(), "no ZORV_OCTA_KEY");
  EXPECT_EQ(requests_to(kOctaSpaceApiHost), before);
}

TEST_F(OctaClientTest, StandInAnswersRead) {
  auto sessions = parse_octa_sessions(get("/sessions")->body);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].id, "sess-1");
  EXPECT_NEAR((*sessions)[0].usd_hour, 1.01, 1e-12);
  EXPECT_EQ((*sessions)[0].model, "RTX 4090");
  EXPECT_EQ(parse_octa_balance(get("/accounts/balance")->body), -2.0);
  const OctaAnswer offers = get("/services/compute");
  ASSERT_TRUE(offers && offers->body.is_array());
  EXPECT_TRUE(parse_octa_node_offer(offers->body[0], rated_state(), kNow));
}

TEST_F(OctaClientTest, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"message":")" + std::string(150, 'm') + R"(\n)" + std::string(150, 'm') + R"("})",
       std::string(160, 'm')},
      {R"({"error":"bad key","message":"x"})", "bad key"},
      {R"({"detail":"later"})", "later"},
      {R"({"message":5})", ""},
  };
  for (const auto& [body, text] : cases)
    EXPECT_EQ(octa_error_text(Json::parse(body)), text) << body;
}

TEST_F(OctaClientTest, PendingStops) {
  using Mode = test::RentalStandin::Mode;
  standin_.gone("p-gone");
  state_.pending = {{"p_1", 1}, {std::string(65, 'p'), 2}, {"p-gone", 3}};
  test::run_task(octa_stop_session(call(), "kill switch", kNow));
  EXPECT_TRUE(state_.pending.empty());
  EXPECT_EQ(requests_to(kOctaSpaceApiHost), 1u);
  // Taken: told done once the session list no longer shows it.
  ASSERT_EQ(state_.events.recent.size(), 1u);
  EXPECT_EQ(state_.events.recent[0].text,
            "OctaSpace session p-gone: stop sent, waiting for OctaSpace to end it (kill switch)");
  ASSERT_TRUE(state_.stops.sent.contains("p-gone"));
  octa_stop_done(state_, "p-gone", nullptr, state_.stops.sent.at("p-gone"), kNow);
  EXPECT_EQ(state_.events.recent.back().text,
            "OctaSpace session p-gone STOPPED by ZORV: kill switch.");

  standin_.octa_mode(Mode::k400);
  state_.pending = {{"p-1", 1}, {"p-2", 2}};
  test::run_task(octa_stop_session(call(), "daily cap", kNow));
  ASSERT_EQ(state_.pending.size(), 2u);
  EXPECT_EQ(state_.pending[0].id, "p-1");
  EXPECT_EQ(state_.pending[0].at, kNow);
  EXPECT_EQ(state_.pending[1].id, "p-2");
  EXPECT_EQ(state_.pending[1].at, kNow);
  EXPECT_EQ(state_.events.recent.back().text,
            "OctaSpace session p-2: ZORV tried to stop it (daily cap) but OctaSpace answered HTTP "
            "400 bad request - stop it at " +
                std::string(kOctaConsoleHost));
}

TEST_F(OctaClientTest, MachineStops) {
  using Mode = test::RentalStandin::Mode;
  OctaSession s;
  s.id = "sess-1";
  s.gpus = 3;
  s.models = {{"A", 2}, {"B", 1}};
  s.model = "A";
  s.charged_usd = 2;
  s.credited_usd = 2.5;
  state_.sessions = {s};
  state_.sessions_read_at = state_.sessions_tried_at = kNow - 1;

  test::run_task(octa_stop_machine(call(), 3, "no hash", true, kNow));
  EXPECT_EQ(requests_to(kOctaSpaceApiHost), 0u);
  EXPECT_TRUE(state_.events.recent.empty());
  EXPECT_TRUE(test::read_text_or_empty(state_.file).empty());

  standin_.octa_mode(Mode::kPlain500);
  test::run_task(octa_stop_machine(call(), 0, "no hash", true, kNow));
  EXPECT_EQ(state_.sessions.size(), 1u);
  EXPECT_TRUE(state_.blocked.empty());
  EXPECT_EQ(state_.sessions_read_at, 0);
  EXPECT_EQ(state_.sessions_tried_at, 0);
  EXPECT_FALSE(test::read_text_or_empty(state_.file).empty());

  standin_.octa_mode(Mode::kNormal);
  test::run_task(octa_stop_machine(call(), 0, "no hash", true, kNow));
  ASSERT_EQ(state_.sessions.size(), 1u);
  EXPECT_EQ(state_.events.recent.back().text,
            "OctaSpace machine  (3 GPUs: 2x A + 1x B): stop sent, waiting for OctaSpace to end it "
            "(no hash)");
  octa_stop_done(state_, "sess-1", &state_.sessions[0], state_.stops.sent.at("sess-1"), kNow);
  EXPECT_EQ(state_.events.recent.back().text,
            "OctaSpace machine  (3 GPUs: 2x A + 1x B) STOPPED by ZORV: no hash. That machine is "
            "skipped for 6 h. Charged $2.000 so far; Kryptex credited about $2.500 (net +0.500).");
}

TEST_F(OctaClientTest, AStopGoesOutAfterItsIntentEvenWhileTheChainFails) {
  OctaSession s;
  s.id = "sess-1";
  s.node = "n-7";
  s.gpus = 1;
  s.usd_hour = 0.5;
  state_.sessions = {s};
  test::run_task(octa_stop_machine(call(), 0, "no hash", false, kNow));
  EXPECT_TRUE(state_.stops.sent.contains("sess-1"));
  const std::vector<Json> intents =
      test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["venue"], "octa");
  EXPECT_EQ(intents[0]["action"], "stop");
  EXPECT_EQ(intents[0]["id"], "sess-1");
  EXPECT_EQ(intents[0]["machine"], "n-7");
  EXPECT_EQ(intents[0]["usd_hour"], "0.5");
  // With the chain unwritable both stops still go, their intents kept in the pending backlog,
  // and the events say the log is failing.
  reset_audit_state_for_tests();
  std::filesystem::remove(dir_.file("zorv_audit.jsonl"));
  std::filesystem::create_directory(dir_.file("zorv_audit.jsonl"));
  state_.sessions = {s};
  state_.pending = {{"p-1", 1}};
  const size_t sent = requests_to(kOctaSpaceApiHost);
  test::run_task(octa_stop_machine(call(), 0, "no hash", false, kNow));
  test::run_task(octa_stop_session(call(), "kill switch", kNow));
  EXPECT_EQ(requests_to(kOctaSpaceApiHost), sent + 2);
  EXPECT_NE(state_.events.recent.back().text.find("ZORV's audit log is failing ("),
            std::string::npos)
      << state_.events.recent.back().text;
  std::vector<std::string> kept;
  for (const Json& line : test::json_lines(dir_.file("zorv_audit.pending.jsonl")))
    if (line["event_type"] == "ORDER_INTENT") kept.push_back(line["fields"]["id"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"sess-1", "p-1"}));
  reset_audit_state_for_tests();
}

TEST(XmrReaders, PriceAndYield) {
  const std::pair<std::string, std::optional<double>> prices[] = {
      {R"({"error":["EQuery:Unknown"],"result":{"XXMRZUSD":{"c":[150]}}})", std::nullopt},
      {R"({"error":[],"result":{"XXMRZUSD":{"c":[" 150.5 "]}}})", 150.5},
      {R"({"result":{"XXMRZUSD":{"c":[0.5]}}})", std::nullopt},
      {R"({"result":{"XXMRZUSD":{"c":[200000]}}})", std::nullopt},
      {R"({"result":{"XXMRZUSD":{"c":[]}}})", std::nullopt},
  };
  for (const auto& [body, price] : prices)
    EXPECT_EQ(xmr_usd_price(Json::parse(body)), price) << body;
  const std::pair<std::string, std::optional<double>> fees[] = {
      {R"({"ticker":"XMR","estimated_profit_day":1e-7})", std::nullopt},
      {R"({"ticker":"xmr","estimated_profit_day":1e-7,"fee":1})", 0.03},
      {R"({"ticker":"xmr","estimated_profit_day":1e-7,"fee":0.01})", 0.01},
      {R"({"ticker":"xmr","estimated_profit_day":"1e-7"})", 0.03},
      {R"({"ticker":"xmr","estimated_profit_day":0.001})", std::nullopt},
  };
  for (const auto& [body, fee] : fees) {
    auto got = xmr_pool_yield(Json::parse(body));
    EXPECT_EQ(got ? std::optional(got->fee) : std::nullopt, fee) << body;
  }
}

TEST_F(OctaClientTest, XmrSideIncome) {
  using Mode = test::RentalStandin::Mode;
  test::run_task(xmr_side_income(state_, *client_, kNow));
  ASSERT_TRUE(state_.xmr_usd_per_hash_day);
  EXPECT_NEAR(*state_.xmr_usd_per_hash_day, 0.00001485, 1e-15);
  EXPECT_EQ(state_.xmr_at, kNow);
  EXPECT_EQ(requests_to(kXmrTickerHost), 1u);
  EXPECT_EQ(relay_.requests().back().path,
            "/" + std::string(kKryptexPoolApiHost) + "/xmr/api/v1/pool/info");

  // A failed fetch keeps the value and waits 600 s like a good one.
  standin_.xmr_mode(Mode::kPlain500);
  test::run_task(xmr_side_income(state_, *client_, kNow + 600));
  EXPECT_EQ(state_.xmr_at, kNow);
  test::run_task(xmr_side_income(state_, *client_, kNow + 700));
  EXPECT_EQ(requests_to(kXmrTickerHost), 2u);

  EXPECT_TRUE(xmr_value_usable(state_, kNow + 1800));
  EXPECT_FALSE(xmr_value_usable(state_, kNow + 1801));
}

}  // namespace
}  // namespace zorv
