#include "venues/braiins/braiins_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kDay = 20454;  // 2026-01-01
constexpr int64_t kNoon = kDay * 86400 + 43200;

class BraiinsStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    for (const char* name : kNames) env_unset(name);
    set_sim_clock_ms(kNoon * 1000);
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    cwd_.reset();
  }
  BraiinsSettings load() { return load_braiins_settings("stratum+tcp://pool:3333", "acct.W"); }
  void state_file(const std::string& text) { test::write_text(dir_.file(kBraiinsStateFile), text); }

  static constexpr const char* kNames[] = {"ZORV_BRAIINS_KEY",           "ZORV_BRAIINS_POOL_URL",
                                           "ZORV_BRAIINS_WORKER",        "ZORV_BRAIINS_BUDGET_SAT",
                                           "ZORV_BRAIINS_DAILY_CAP_SAT", "ZORV_BRAIINS_SPEED_PH"};
  test::EnvGuard env_{{kNames, kNames + 6}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
};

TEST_F(BraiinsStateTest, Settings) {
  struct Case {
    const char* name;
    const char* value;
    void (*check)(const BraiinsSettings&);
  };
  const Case cases[] = {
      {"ZORV_BRAIINS_KEY", "   ",
       [](const BraiinsSettings& s) {
         EXPECT_FALSE(s.api_key.has_value());
         EXPECT_FALSE(s.has_key);
       }},
      {"ZORV_BRAIINS_KEY", " k1 ",
       [](const BraiinsSettings& s) {
         EXPECT_EQ(s.api_key, "k1");
         EXPECT_TRUE(s.has_key);
       }},
      {"ZORV_BRAIINS_BUDGET_SAT", "-5",
       [](const BraiinsSettings& s) { EXPECT_EQ(s.budget_sat, 0); }},
      {"ZORV_BRAIINS_BUDGET_SAT", "25000.9",
       [](const BraiinsSettings& s) {
         EXPECT_EQ(s.budget_sat, 25000);
         EXPECT_EQ(s.daily_cap_sat, 25000);
       }},
      {"ZORV_BRAIINS_DAILY_CAP_SAT", "1_000_000",
       [](const BraiinsSettings& s) { EXPECT_EQ(s.daily_cap_sat, 1000000); }},
      {"ZORV_BRAIINS_SPEED_PH", "0.5",
       [](const BraiinsSettings& s) { EXPECT_EQ(s.speed_limit_ph, 1); }},
      {"ZORV_BRAIINS_SPEED_PH", "3",
       [](const BraiinsSettings& s) { EXPECT_EQ(s.speed_limit_ph, 3); }},
      {"ZORV_BRAIINS_POOL_URL", "  ",
       [](const BraiinsSettings& s) {
         EXPECT_EQ(s.pool_url, "stratum+tcp://pool:3333");
         EXPECT_EQ(s.worker, "acct.W");
       }},
      {"ZORV_BRAIINS_WORKER", " me.rig ",
       [](const BraiinsSettings& s) { EXPECT_EQ(s.worker, "me.rig"); }},
  };
  for (const Case& c : cases) {
    for (const char* name : kNames) env_unset(name);
    env_set(c.name, c.value);
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    c.check(load());
  }
}

TEST_F(BraiinsStateTest, DefaultWorkerAndPool) {
  EXPECT_EQ(braiins_default_worker("pooluser.rig7"), "pooluser.BraiinsWorker1");
  EXPECT_EQ(braiins_default_worker("pooluser"), "pooluser");
  TradingLimits limits;
  EXPECT_EQ(braiins_default_pool_url(limits), "");
  limits.pool_host = "btc.example";
  limits.pool_port = 3333;
  EXPECT_EQ(braiins_default_pool_url(limits), "stratum+tcp://btc.example:3333");
}

TEST_F(BraiinsStateTest, StateFiles) {
  struct Case {
    std::string text;
    uint32_t placed;
    std::vector<int64_t> raises;
    int64_t last_cut;
    int64_t spent;
  };
  const std::string today = std::to_string(kDay);
  const Case cases[] = {
      {R"({"day":)" + std::to_string(kDay - 1) + R"(,"placed":3,"spent_sat":5})", 0, {}, 0, 0},
      {R"({"day":)" + today +
           R"(,"placed":3,"spent_sat":5,"raises":[100,"x",2.5,-7],"last_cut":-3})",
       3,
       {100, -7},
       0,
       5},
      {R"({"day":)" + today + R"(,"placed":2,"last_cut":99,"spent_sat":1.5})", 2, {}, 99, 0},
      {R"({"day":")" + today + R"(","placed":2})", 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    state_file(c.text);
    const BraiinsSettings s = load();
    EXPECT_EQ(s.day, kDay) << c.text;
    EXPECT_EQ(s.placed, c.placed) << c.text;
    EXPECT_EQ(s.raises, c.raises) << c.text;
    EXPECT_EQ(s.last_cut, c.last_cut) << c.text;
    EXPECT_EQ(s.spent_sat, c.spent) << c.text;
    EXPECT_EQ(s.committed_sat, c.spent) << c.text;
    EXPECT_FALSE(s.halted.has_value()) << c.text;
  }
}

TEST_F(BraiinsStateTest, ASaveOfANewDayIsItsFiveKeys) {
  BraiinsSettings s;
  s.day = 20000;
  EXPECT_EQ(braiins_state_text(s),
            R"({"day":20000,"last_cut":0,"placed":0,"raises":[],"spent_sat":0})");
  ASSERT_TRUE(save_braiins_state(s).has_value());
  EXPECT_EQ(test::read_text(dir_.file(kBraiinsStateFile)), braiins_state_text(s));
  EXPECT_FALSE(file_exists(dir_.file("zorv_braiins_state.json.tmp")));
}

TEST_F(BraiinsStateTest, APendingPlacementSurvivesTheDayChange) {
  BraiinsSettings s;
  s.day = kDay - 1;
  s.placed = 4;
  s.pending = PendingBid{"/spot/accounts/acc-1/bids", kNoon - 86400,
                         Json{{"memo", "zorv"}, {"request_id", "rq-1"}}, std::nullopt};
  ASSERT_TRUE(save_braiins_state(s).has_value());
  const BraiinsSettings loaded = load();
  EXPECT_EQ(loaded.placed, 0u);
  ASSERT_TRUE(loaded.pending.has_value());
  EXPECT_EQ(loaded.pending->path, "/spot/accounts/acc-1/bids");
  EXPECT_EQ(loaded.pending->sent_at, kNoon - 86400);
  EXPECT_EQ(loaded.pending->body["request_id"], "rq-1");
  EXPECT_FALSE(loaded.pending->bid_id.has_value());
  EXPECT_FALSE(loaded.halted.has_value());

  s.pending->bid_id = "b7";
  ASSERT_TRUE(save_braiins_state(s).has_value());
  EXPECT_EQ(load().pending->bid_id, "b7");
}

// A damaged file is never taken as empty: today's placements come back from the audit chain,
// and a placement the chain shows without an answer holds new bids.
TEST_F(BraiinsStateTest, ADamagedStateFileIsRebuiltFromTheChainOrHeld) {
  reset_audit_state_for_tests();
  ASSERT_TRUE(append_audit_record(
      "ORDER_INTENT", Json{{"venue", "braiins"}, {"action", "bid"}, {"amount_sat", 5000}}, false));
  ASSERT_TRUE(append_audit_record(
      "ORDER_CREATE", Json{{"venue", "braiins"}, {"amount_sat", 5000}, {"bid", "b1"}}, false));
  for (const std::string text : {std::string("{\"day\":"), std::string("[1]")}) {
    state_file(text);
    const BraiinsSettings s = load();
    EXPECT_FALSE(s.memory_hold.has_value()) << text;
    EXPECT_EQ(s.placed, 1u) << text;
    EXPECT_EQ(s.spent_sat, 5000) << text;
    EXPECT_EQ(test::read_text(dir_.file(kBraiinsStateFile) + ".bad"), text);
  }
  ASSERT_TRUE(append_audit_record(
      "ORDER_INTENT", Json{{"venue", "braiins"}, {"action", "bid"}, {"amount_sat", 5000}}, false));
  state_file("[1]");
  const BraiinsSettings s = load();
  ASSERT_TRUE(s.memory_hold.has_value());
  EXPECT_NE(s.memory_hold->rebuild_problem.value_or("").find("has no answer"), std::string::npos);
  EXPECT_EQ(test::read_text(dir_.file(kBraiinsStateFile)), "[1]");
  reset_audit_state_for_tests();
}

TEST_F(BraiinsStateTest, AStateFileThatCannotBeTrustedHaltsNewBids) {
  const std::string today = std::to_string(kDay);
  for (const std::string text :
       {R"({"day":)" + today +
            R"(,"pending":{"path":"/../x","sent_at":1,"body":{"request_id":"r"}}})",
        R"({"day":)" + today +
            R"(,"pending":{"path":"/spot/accounts/a/bids","sent_at":1,"body":{}}})"}) {
    state_file(text);
    const BraiinsSettings s = load();
    ASSERT_TRUE(s.halted.has_value()) << text;
    EXPECT_TRUE(s.halted->starts_with("zorv_braiins_state.json ")) << *s.halted;
    EXPECT_FALSE(s.pending.has_value()) << text;
  }
}

TEST(BraiinsBid, ReadsOneBidObject) {
  const auto b = parse_braiins_bid(
      parse_json(R"({"bid_id": "b1", "price_sat": "45678000", "amount_sat": 50000})").value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->id, "b1");
  EXPECT_DOUBLE_EQ(b->price, 0.45678);
  EXPECT_EQ(b->amount_sat, 50000);
  EXPECT_EQ(b->remaining_sat, 0);
  EXPECT_EQ(b->state, "");
  EXPECT_EQ(b->speed_ph, 0);
  EXPECT_FALSE(parse_braiins_bid(parse_json(R"({"price_sat": 45678000})").value()).has_value());
  EXPECT_EQ(
      parse_braiins_bid(parse_json(R"({"bid_id":"b","price_sat":45678000.0})").value())->price, 0);
  const auto full = parse_braiins_bid(
      parse_json(
          R"({"bid_id":"b2","price_sat":"+100","amount_remaining_sat":"-5","state":"S","avg_speed_ph":1.25})")
          .value());
  EXPECT_DOUBLE_EQ(full->price, 0.000001);
  EXPECT_EQ(full->remaining_sat, -5);
  EXPECT_EQ(full->state, "S");
  EXPECT_EQ(full->speed_ph, 1.25);
}

TEST(BraiinsBid, DecimalIntegers) {
  EXPECT_EQ(decimal_i64("1500"), 1500);
  EXPECT_EQ(decimal_i64("-7"), -7);
  EXPECT_EQ(decimal_i64("+7"), 7);
  EXPECT_EQ(decimal_i64("1500.5"), std::nullopt);
  EXPECT_EQ(decimal_i64(" 1"), std::nullopt);
  EXPECT_EQ(decimal_i64("-"), std::nullopt);
  EXPECT_EQ(decimal_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(decimal_i64("-9223372036854775808"), INT64_MIN);
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(BraiinsSpotRules, TheMarketsFiguresOrTheBuiltInOnes) {
  struct Case {
    const char* answer;
    int64_t tick, decrease, least;
    std::optional<int64_t> duration;
  };
  const Case cases[] = {
      {R"({})", 1000, 600, 10000, std::nullopt},
      {R"({"tick_size_sat":"5000","price_decrease_interval":"900s","min_limited_amount_sat":20000,
           "min_limited_duration":"3600.5s"})",
       5000, 900, 20000, 3601},
      {R"({"tick_size_sat":0,"price_decrease_interval":"x","min_limited_amount_sat":-1,
           "min_limited_duration":120})",
       1000, 600, 10000, 120},
      {R"({"tick_size_sat":2500.5,"price_decrease_interval":"-5s"})", 1000, 600, 10000,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = parse_braiins_spot_rules(parse_json(c.answer).value());
    ASSERT_TRUE(r.has_value()) << c.answer;
    EXPECT_EQ(r->tick_sat, c.tick) << c.answer;
    EXPECT_EQ(r->decrease_secs, c.decrease) << c.answer;
    EXPECT_EQ(r->min_amount_sat, c.least) << c.answer;
    EXPECT_EQ(r->min_duration_secs, c.duration) << c.answer;
  }
  EXPECT_FALSE(parse_braiins_spot_rules(Json::array()).has_value());
}

}  // namespace
}  // namespace zorv
