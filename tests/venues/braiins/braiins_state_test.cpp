/*
 * Checks how saved bidding state, environment settings and market JSON turn into typed values, and
 * what happens when each is missing, malformed or damaged. The fixture tests run in a temporary
 * directory with six environment variables cleared and the simulated clock held at noon of one
 * day, because loading depends on all three. Most of them write a state file or save a struct,
 * call load(), and compare the resulting settings. Later tests use no fixture: they feed literal
 * text to the bid, integer and spot-rule parsers, which need neither files nor the clock.
 */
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

// Days since the Unix epoch: 20454 * 86400 = 1767225600, which is midnight UTC on that date.
constexpr int64_t kDay = 20454;  // 2026-01-01
// Seconds, not milliseconds. Noon leaves twelve hours on either side, so the day number cannot tip
// over during a test.
constexpr int64_t kNoon = kDay * 86400 + 43200;

class BraiinsStateTest : public ::testing::Test {
 protected:
  // The directory change has to come before any load or save, since load() is given no path and
  // finds the state file through the working directory. The clock takes milliseconds, hence the
  // factor of 1000.
  void SetUp() override {
    cwd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    for (const char* name : kNames) env_unset(name);
    set_sim_clock_ms(kNoon * 1000);
  }
  // Leaves the temporary directory before dir_ is destroyed. The clock setting outlives the
  // fixture object, so it has to be put back by hand.
  void TearDown() override {
    set_sim_clock_ms(0);
    cwd_.reset();
  }
  // The two arguments are the fallback pool URL and worker, visible in the settings when the
  // matching variables are unset or blank.
  BraiinsSettings load() { return load_braiins_settings("stratum+tcp://pool:3333", "acct.W"); }
  void state_file(const std::string& text) { test::write_text(dir_.file(kBraiinsStateFile), text); }

  static constexpr const char* kNames[] = {"ZORV_BRAIINS_KEY",           "ZORV_BRAIINS_POOL_URL",
                                           "ZORV_BRAIINS_WORKER",        "ZORV_BRAIINS_BUDGET_SAT",
                                           "ZORV_BRAIINS_DAILY_CAP_SAT", "ZORV_BRAIINS_SPEED_PH"};
  // The 6 must equal the length of kNames. A seventh name added there without changing it would be
  // unset by SetUp but not covered by the guard.
  test::EnvGuard env_{{kNames, kNames + 6}};
  test::TempDir dir_;
  // Declared after dir_, so even without TearDown it would be destroyed first.
  std::unique_ptr<test::ScopedChdir> cwd_;
};

// Each row sets one variable and checks what it yields. Numbers are forgiving here: a negative
// budget becomes 0, underscores may separate digits, and a speed of 0.5 is lifted to 1.
TEST_F(BraiinsStateTest, Settings) {
  struct Case {
    const char* name;
    const char* value;
    void (*check)(const BraiinsSettings&);
  };
  const Case cases[] = {
      {"ZORV_BRAIINS_KEY", "   ",
       [](const BraiinsSettings& s) {
         // A key of nothing but spaces counts as no key, while the next row shows that spaces
         // around a real key are trimmed.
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
         // The fraction is cut off, not rounded: 25000.9 gives 25000. The daily cap has no
         // variable of its own in this row and comes out equal to the budget.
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
    // Clears what the previous row set; otherwise a budget left over from one row could shape the
    // daily cap of another.
    for (const char* name : kNames) env_unset(name);
    env_set(c.name, c.value);
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    c.check(load());
  }
}

TEST_F(BraiinsStateTest, DefaultWorkerAndPool) {
  // The account part before the dot is kept and the rig name replaced. A name with no dot comes
  // back unchanged.
  EXPECT_EQ(braiins_default_worker("pooluser.rig7"), "pooluser.BraiinsWorker1");
  EXPECT_EQ(braiins_default_worker("pooluser"), "pooluser");
  TradingLimits limits;
  // Limits without a pool host give an empty URL rather than a scheme with nothing behind it.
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
  // Counters hold only for the day they were written. Yesterday's file gives zeros, and so does a
  // day stored as a string, even with the right digits. Within today's file each bad value is
  // dropped alone: raises keeps 100 and -7 but loses "x" and 2.5, last_cut -3 becomes 0, and
  // spent_sat 1.5 becomes 0 instead of 1.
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
    // The day comes from the clock, so it is today even when the file names yesterday.
    EXPECT_EQ(s.day, kDay) << c.text;
    EXPECT_EQ(s.placed, c.placed) << c.text;
    EXPECT_EQ(s.raises, c.raises) << c.text;
    EXPECT_EQ(s.last_cut, c.last_cut) << c.text;
    EXPECT_EQ(s.spent_sat, c.spent) << c.text;
    // With no pending bid in these files, the committed amount is exactly what was spent.
    EXPECT_EQ(s.committed_sat, c.spent) << c.text;
    EXPECT_FALSE(s.halted.has_value()) << c.text;
  }
}

// Pins the exact text, including key order. An absent pending bid is left out altogether, not
// written as null.
TEST_F(BraiinsStateTest, ASaveOfANewDayIsItsFiveKeys) {
  BraiinsSettings s;
  s.day = 20000;
  EXPECT_EQ(braiins_state_text(s),
            R"({"day":20000,"last_cut":0,"placed":0,"raises":[],"spent_sat":0})");
  ASSERT_TRUE(save_braiins_state(s).has_value());
  EXPECT_EQ(test::read_text(dir_.file(kBraiinsStateFile)), braiins_state_text(s));
  // No temporary file may remain beside the state file once a save has succeeded.
  EXPECT_FALSE(file_exists(dir_.file("zorv_braiins_state.json.tmp")));
}

// Daily counters reset at the day change, but a pending bid may still be unanswered, so it must be
// carried over. Here placed drops from 4 to 0 while the path, send time and client id come back
// intact.
TEST_F(BraiinsStateTest, APendingPlacementSurvivesTheDayChange) {
  BraiinsSettings s;
  s.day = kDay - 1;
  s.placed = 4;
  s.pending = PendingBid{"/spot/bid", kNoon - 86400, Json{{"memo", "zorv"}, {"cl_order_id", "c-1"}},
                         std::nullopt};
  ASSERT_TRUE(save_braiins_state(s).has_value());
  const BraiinsSettings loaded = load();
  EXPECT_EQ(loaded.placed, 0u);
  ASSERT_TRUE(loaded.pending.has_value());
  EXPECT_EQ(loaded.pending->path, "/spot/bid");
  EXPECT_EQ(loaded.pending->sent_at, kNoon - 86400);
  EXPECT_EQ(loaded.pending->body["cl_order_id"], "c-1");
  EXPECT_FALSE(loaded.pending->bid_id.has_value());
  EXPECT_FALSE(loaded.halted.has_value());

  // Once the bid id is known it has to survive a save and load too.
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
  // This record answers the intent above, so the pair counts as one placement of 5000 sat.
  ASSERT_TRUE(append_audit_record(
      "ORDER_CREATE", Json{{"venue", "braiins"}, {"amount_sat", 5000}, {"bid", "b1"}}, false));
  reset_audit_state_for_tests();  // the chain of an earlier run
  // Two kinds of damage: text that breaks off and does not parse, and valid JSON that is not an
  // object.
  for (const std::string text : {std::string("{\"day\":"), std::string("[1]")}) {
    state_file(text);
    const BraiinsSettings s = load();
    EXPECT_FALSE(s.memory_hold.has_value()) << text;
    EXPECT_EQ(s.placed, 1u) << text;
    EXPECT_EQ(s.spent_sat, 5000) << text;
    // The damaged text is kept in a separate copy even though the rebuild succeeded.
    EXPECT_EQ(test::read_text(test::newest_damaged_copy(dir_.file(kBraiinsStateFile))), text);
  }
  // A second intent with no matching create leaves the outcome of that bid unknown, so the rebuild
  // must end in a hold instead of a count.
  ASSERT_TRUE(append_audit_record(
      "ORDER_INTENT", Json{{"venue", "braiins"}, {"action", "bid"}, {"amount_sat", 5000}}, false));
  reset_audit_state_for_tests();
  state_file("[1]");
  const BraiinsSettings s = load();
  ASSERT_TRUE(s.memory_hold.has_value());
  EXPECT_NE(s.memory_hold->rebuild_problem.value_or("").find("has no answer"), std::string::npos);
  // Under a hold the damaged file stays in place unchanged.
  EXPECT_EQ(test::read_text(dir_.file(kBraiinsStateFile)), "[1]");
  // The audit state belongs to the process, not the fixture, so later tests would otherwise
  // inherit it.
  reset_audit_state_for_tests();
}

// The JSON parses and the day is right, but the pending entry cannot be used. Dropping it silently
// could hide a bid that was sent, so loading halts as well. The first text has a good client id
// and fails on its path; the next two have a plain path but a missing or empty client id.
TEST_F(BraiinsStateTest, AStateFileThatCannotBeTrustedHaltsNewBids) {
  const std::string today = std::to_string(kDay);
  for (
      const std::string text :
      {R"({"day":)" + today +
           R"(,"pending":{"path":"/../x","sent_at":1,"body":{"cl_order_id":"c"}}})",
       R"({"day":)" + today + R"(,"pending":{"path":"/spot/bid","sent_at":1,"body":{}}})",
       R"({"day":)" + today +
           R"(,"pending":{"path":"/spot/bid","sent_at":1,"body":{"cl_order_id":""}}})",
       // A placement of the earlier form names no client id to look for.
       R"({"day":)" + today +
           R"(,"pending":{"path":"/spot/accounts/a/bids","sent_at":1,"body":{"request_id":"r"}}})"}) {
    state_file(text);
    const BraiinsSettings s = load();
    ASSERT_TRUE(s.halted.has_value()) << text;
    EXPECT_TRUE(s.halted->starts_with("zorv_braiins_state.json ")) << *s.halted;
    EXPECT_FALSE(s.pending.has_value()) << text;
  }
}

TEST(BraiinsBid, ReadsOneListingItem) {
  const auto b = parse_braiins_bid(
      parse_json(R"({"bid":{"id":"B1","price_sat":45678000,"amount_sat":50000.0}})").value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->id, "B1");
  // Prices arrive in satoshis and are stored divided by 100,000,000: 45678000 becomes 0.45678.
  // Fields absent from the item read as zero or an empty string.
  EXPECT_DOUBLE_EQ(b->price, 0.45678);
  EXPECT_EQ(b->amount_sat, 50000);
  EXPECT_EQ(b->remaining_sat, 0);
  EXPECT_EQ(b->state, "");
  EXPECT_EQ(b->speed_ph, 0);
  EXPECT_EQ(b->created_at, 0);
  // An item is a bid only if it holds a "bid" object with a string id. A numeric id such as 7 is
  // refused, not converted.
  for (const char* no_bid : {R"({"price_sat":45678000})", R"({"bid":{"price_sat":1}})",
                             R"({"bid":{"id":7}})", R"({"bid":"B1"})", R"([1])"})
    EXPECT_FALSE(parse_braiins_bid(parse_json(no_bid).value()).has_value()) << no_bid;
  const auto full =
      parse_braiins_bid(parse_json(R"({"bid":{"id":"B2","price_sat":"+100","amount_sat":100.5,
                   "status":"BID_STATUS_ACTIVE","cl_order_id":"c-9","memo":"zorv",
                   "created":"2026-01-01T00:00:10Z"},
                   "counters_estimate":{"amount_consumed_sat":105.0,"fee_paid_sat":0},
                   "state_estimate":{"avg_speed_ph":1.25,"progress_pct":1,
                   "amount_remaining_sat":-5.0}})")
                            .value());
  ASSERT_TRUE(full.has_value());
  EXPECT_DOUBLE_EQ(full->price, 0.000001);
  // Amounts round here, 100.5 to 101, unlike the budget setting, which truncates.
  EXPECT_EQ(full->amount_sat, 101);
  // A negative remainder is passed through, not clamped to zero.
  EXPECT_EQ(full->remaining_sat, -5);
  EXPECT_EQ(full->state, "BID_STATUS_ACTIVE");
  EXPECT_EQ(full->cl_order_id, "c-9");
  // Ten seconds past midnight: 1767225600 + 10.
  EXPECT_EQ(full->created_at, 1767225610);
  EXPECT_EQ(full->speed_ph, 1.25);
}

// The whole string must be an optional sign followed by digits, so a leading space, a fraction or
// a lone sign gives no value.
TEST(BraiinsBid, DecimalIntegers) {
  EXPECT_EQ(decimal_i64("1500"), 1500);
  EXPECT_EQ(decimal_i64("-7"), -7);
  EXPECT_EQ(decimal_i64("+7"), 7);
  EXPECT_EQ(decimal_i64("1500.5"), std::nullopt);
  EXPECT_EQ(decimal_i64(" 1"), std::nullopt);
  EXPECT_EQ(decimal_i64("-"), std::nullopt);
  // One past the int64 maximum is refused, yet the same digits with a minus sign are exactly
  // INT64_MIN and must parse. Reading the digits as a positive int64 and negating afterwards would
  // lose that case.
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
    int64_t tick, decrease, least, grace;
    // Optional because there is no built-in duration: a missing or fractional one stays empty,
    // while the other four figures have fallbacks.
    std::optional<int64_t> duration;
  };
  // Fallback works field by field. In the third row the zero tick, the text period and the
  // negative amount each take the built-in figure, yet the duration of 120 is kept. A float is
  // accepted if it is whole: 5000.0 passes, but 2500.5 gives way to 1000.
  const Case cases[] = {
      {R"({})", 1000, 600, 10000, 0, std::nullopt},
      {R"({"tick_size_sat":5000.0,"min_bid_price_decrease_period_s":900,
           "min_limited_bid_amount_sat":20000.0,"bid_grace_period_s":60,
           "min_limited_bid_duration_s":3600})",
       5000, 900, 20000, 60, 3600},
      {R"({"tick_size_sat":0,"min_bid_price_decrease_period_s":"x",
           "min_limited_bid_amount_sat":-1,"min_limited_bid_duration_s":120})",
       1000, 600, 10000, 0, 120},
      {R"({"tick_size_sat":2500.5,"min_bid_price_decrease_period_s":-5,
           "min_limited_bid_duration_s":1.5})",
       1000, 600, 10000, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = parse_braiins_spot_rules(parse_json(c.answer).value());
    ASSERT_TRUE(r.has_value()) << c.answer;
    EXPECT_EQ(r->tick_sat, c.tick) << c.answer;
    EXPECT_EQ(r->decrease_secs, c.decrease) << c.answer;
    EXPECT_EQ(r->min_amount_sat, c.least) << c.answer;
    EXPECT_EQ(r->grace_secs, c.grace) << c.answer;
    EXPECT_EQ(r->min_duration_secs, c.duration) << c.answer;
  }
  // An answer that is not an object yields no rules at all, whereas an empty object yields the
  // built-in ones.
  EXPECT_FALSE(parse_braiins_spot_rules(Json::array()).has_value());
  const auto all = parse_braiins_spot_rules(
      parse_json(R"({"status":"SPOT_INSTRUMENT_STATUS_ACTIVE","hr_multiplier_log10":17,
                   "hr_unit":"100PH/day","min_bid_price_sat":1000.0,"max_bid_price_sat":5e7,
                   "max_limited_bid_amount_sat":1e6,"min_bid_speed_limit_ph":0.5,
                   "max_bid_speed_limit_ph":50})")
          .value());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->status, "SPOT_INSTRUMENT_STATUS_ACTIVE");
  EXPECT_EQ(all->hr_multiplier_log10, 17);
  EXPECT_EQ(all->hr_unit, "100PH/day");
  EXPECT_EQ(all->min_price_sat, 1000);
  // Exponent notation still ends up as a whole number of satoshis, while the speed limits below
  // keep their fractions.
  EXPECT_EQ(all->max_price_sat, 50'000'000);
  EXPECT_EQ(all->max_amount_sat, 1'000'000);
  EXPECT_EQ(all->min_speed_ph, 0.5);
  EXPECT_EQ(all->max_speed_ph, 50.0);
}

}  // namespace
}  // namespace zorv
