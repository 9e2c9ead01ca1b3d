#include "nicehash/nh_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "records/audit.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::ScopedChdir;
using test::TempDir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<Json> audit_lines() { return test::json_lines(std::string(kAuditFile)); }

TEST(OrderRecordForms, PriceText) {
  const std::pair<double, const char*> cases[] = {
      {0.0321, "0.0321"},    {0.05, "0.0500"}, {0.12345, "0.1235"}, {0.00005, "0.0001"},
      {2, "2.0000"},         {0, "0.0000"},    {0.51234, "0.5123"}, {-0.00005, "-0.0001"},
      {12.99999, "13.0000"}, {0.4, "0.4000"},
  };
  for (const auto& [price, text] : cases) EXPECT_EQ(price_text(price), text) << price;
}

TEST(OrderRecordForms, WholeThs) {
  const std::pair<double, int64_t> cases[] = {
      {0.0015, 1500},
      {0.00000049, 0},
      {0.0000005, 1},
      {kNaN, 0},
      {0.001, 1000},
      {-0.0000015, -2},
      {kInf, std::numeric_limits<int64_t>::max()},
      {-kInf, std::numeric_limits<int64_t>::min()},
      {1e20, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [limit, ths] : cases) EXPECT_EQ(whole_ths(limit), ths) << limit;
}

TEST(OrderRecordForms, IntentFieldsByAction) {
  struct Case {
    std::string_view action;
    std::optional<std::string> order;
    std::optional<int64_t> amount;
    const char* expected;
  };
  const Case cases[] = {
      {kActionCreate, std::nullopt, 150000,
       R"({"action":"create","amount_btc":"0.00150000","amount_sats":150000,"limit_ths":1500,"order":null,"price":"0.5123","venue":"nicehash"})"},
      {kActionSpeedRaise, "8f3a2c1d-aaaa", std::nullopt,
       R"({"action":"speed raise","amount_btc":null,"amount_sats":null,"limit_ths":1500,"order":"8f3a2c1d-aaaa","price":"0.5123","venue":"nicehash"})"},
      {kActionRaise, "8f3a2c1d-aaaa", std::nullopt,
       R"({"action":"raise","amount_btc":null,"amount_sats":null,"limit_ths":1500,"order":"8f3a2c1d-aaaa","price":"0.5123","venue":"nicehash"})"},
      {kActionTopUp, "o1", 5,
       R"({"action":"top-up","amount_btc":"0.00000005","amount_sats":5,"limit_ths":1500,"order":"o1","price":"0.5123","venue":"nicehash"})"},
      {kActionRefill, "o1", -5,
       R"({"action":"refill","amount_btc":"-0.00000005","amount_sats":-5,"limit_ths":1500,"order":"o1","price":"0.5123","venue":"nicehash"})"},
      {kActionCompound, "o1", 100000000,
       R"({"action":"compound","amount_btc":"1.00000000","amount_sats":100000000,"limit_ths":1500,"order":"o1","price":"0.5123","venue":"nicehash"})"},
      {kActionDipOrder, std::nullopt, 250000000,
       R"({"action":"dip order","amount_btc":"2.50000000","amount_sats":250000000,"limit_ths":1500,"order":null,"price":"0.5123","venue":"nicehash"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(order_intent_fields(c.action, c.order, 0.51234, c.amount, 0.0015)),
              c.expected)
        << c.action;
  }
}

TEST(OrderRecordForms, LimitAndPriceFields) {
  NhOwnOrder order;
  order.id = "8f3a2c1d-1111-2222";
  order.price = 0.5;
  order.limit = 0.001;
  const Json limit = order_limit_fields(order, 0.51234, 0.0015, kWhyAfterTopUp);
  EXPECT_EQ(
      write_json(limit),
      "{\"from_ths\":1000,\"message\":\"NiceHash order 8f3a2c1d speed 1.00 PH/s \u2192 1.50 "
      "PH/s (after a top-up)\",\"order\":\"8f3a2c1d-1111-2222\",\"price\":\"0.5123\",\"to_ths\":"
      "1500,\"venue\":\"nicehash\",\"why\":\"after a top-up\"}");

  const Json price = order_price_fields(order, 0.05);
  EXPECT_EQ(write_json(price),
            "{\"from\":\"0.5000\",\"limit_ths\":1000,\"message\":\"NiceHash order 8f3a2c1d price "
            "0.5000 BTC/EH/day \u2192 0.0500 BTC/EH/day\",\"order\":\"8f3a2c1d-1111-2222\",\"to\":"
            "\"0.0500\",\"venue\":"
            "\"nicehash\"}");

  NhOwnOrder short_order;
  short_order.id = "abc";
  EXPECT_EQ(json_text(order_price_fields(short_order, 1), "message"),
            "NiceHash order abc price 0.0000 BTC/EH/day \u2192 1.0000 BTC/EH/day");
}

TEST(OrderRecordForms, MarginWhy) {
  EXPECT_EQ(margin_limit_why(0.001, 0.002), kWhyMarginWide);
  EXPECT_EQ(margin_limit_why(0.002, 0.001), kWhyMarginThin);
  EXPECT_EQ(margin_limit_why(0.001, 0.001), kWhyMarginThin);
}

TEST(OrderRecordForms, CompoundAndCancelFields) {
  EXPECT_EQ(
      write_json(compound_fields("8f3a2c1d-xyz", 12000, 300000)),
      R"({"amount_sats":12000,"message":"compounded 12,000 sats of profit into order 8f3a2c1d","order":"8f3a2c1d-xyz","target_budget_sats":300000,"venue":"nicehash"})");
  EXPECT_EQ(
      write_json(order_cancel_fields("o-1", "acct.zorv1", "kill switch", true, false)),
      R"({"nicehash_mode":"live","ok":false,"order":"o-1","pool_user":"acct.zorv1","venue":"nicehash","why":"kill switch"})");
  EXPECT_EQ(json_text(order_cancel_fields("o-1", "", "kill switch", false, true), "nicehash_mode"),
            "watch");
}

// ---- Appends ----

class OrderRecordAppends : public ::testing::Test {
 protected:
  void SetUp() override { reset_audit_state_for_tests(); }
  void TearDown() override { reset_audit_state_for_tests(); }
  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
};

TEST_F(OrderRecordAppends, EachRecordLandsWithItsType) {
  NhOwnOrder order;
  order.id = "8f3a2c1d-1111";
  order.price = 0.5;
  order.limit = 0.001;
  ASSERT_TRUE(order_intent_record(kActionCreate, std::nullopt, 0.5, 205000, 0.001).has_value());
  order_limit_event(order, 0.5, 0.0015, kWhyAfterRefill);
  order_price_event(order, 0.51);
  compound_event(order.id, 1000, 200000);
  order_cancel_event(order.id, "acct.zorv1", "kill switch", true, true);

  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 5u);
  const char* types[] = {"ORDER_INTENT", "ORDER_LIMIT", "ORDER_PRICE", "COMPOUND", "ORDER_CANCEL"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(json_text(lines[i], "event_type"), types[i]);
    EXPECT_EQ(json_text(lines[i], "venue"), "nicehash");
  }
  EXPECT_EQ(json_text(lines[0], "amount_btc"), "0.00205000");
  EXPECT_EQ(json_int(lines[0], "amount_sats"), 205000);
  EXPECT_TRUE(lines[0]["order"].is_null());
  EXPECT_EQ(json_int(lines[1], "to_ths"), 1500);
  EXPECT_EQ(json_text(lines[2], "to"), "0.5100");
  EXPECT_EQ(json_text(lines[4], "why"), "kill switch");
}

TEST_F(OrderRecordAppends, IntentFailsAndIsNotKeptWhenTheLogCannotBeWritten) {
  // A folder where the log should be: every append fails.
  ASSERT_EQ(::mkdir(std::string(kAuditFile).c_str(), 0755), 0);
  auto intent = order_intent_record(kActionRefill, std::string("o1"), 0.5, 1000, 0.001);
  ASSERT_FALSE(intent.has_value());
  EXPECT_FALSE(intent.error().empty());
  auto health = audit_health();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->pending, 0u);  // nothing queued for later

  NhOwnOrder order;
  order.id = "o1";
  order_price_event(order, 0.6);  // kept for later
  health = audit_health();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->pending, 1u);
}

// The day's creates and dip orders counted from the chain, a line at a time within the
// verifier's bounds; what is no regular file at its name is named, and a link is not followed
// even when it leads to a chain that would count.
TEST_F(OrderRecordAppends, TodaysAttemptsComeFromTheChainAndNeverThroughALink) {
  set_sim_clock_ms(1'767'225'600'000);  // 2026-01-01T00:00:00Z
  const int64_t day = 1'767'225'600 / 86400;
  ASSERT_TRUE(order_intent_record(kActionCreate, std::nullopt, 0.5, 205000, 0.001).has_value());
  ASSERT_TRUE(order_intent_record(kActionDipOrder, std::nullopt, 0.4, 105000, 0.001).has_value());
  ASSERT_TRUE(order_intent_record(kActionCreate, std::nullopt, 0.5, 205000, 0.001).has_value());
  set_sim_clock_ms(0);
  const std::string chain = test::read_text(std::string(kAuditFile));
  TempDir outside;
  test::write_text(outside.file("chain.jsonl"), chain);

  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> error;  // none: 2 creates and 1 dip order
  };
  const std::vector<Case> cases = {
      {"the chain", [&] { test::write_text(std::string(kAuditFile), chain); }, std::nullopt},
      {"with a torn last line",
       [&] { test::write_text(std::string(kAuditFile), chain + R"({"event_type":"ORDER_INT)"); },
       std::nullopt},
      {"missing", [] {}, "zorv_audit.jsonl does not exist"},
      {"a link to the same chain outside",
       [&] {
         const std::string target = outside.file("chain.jsonl");
         ASSERT_EQ(::symlink(target.c_str(), std::string(kAuditFile).c_str()), 0);
       },
       "zorv_audit.jsonl is a symbolic link, which ZORV does not follow"},
      {"a FIFO", [] { ASSERT_EQ(::mkfifo(std::string(kAuditFile).c_str(), 0600), 0); },
       "zorv_audit.jsonl is not a regular file"},
      {"a line longer than the verifier reads",
       [&] {
         test::write_text(std::string(kAuditFile),
                          chain + std::string(kAuditLineMaxBytes + 1, ' ') + "\n" + chain);
       },
       "zorv_audit.jsonl could not be read (a line is longer than 16 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(std::string(kAuditFile));
    c.make();
    const auto counted = today_attempts_from_audit(day);
    if (c.error) {
      ASSERT_FALSE(counted);
      EXPECT_EQ(counted.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(counted->creates, 2u);
    EXPECT_EQ(counted->dips, 1u);
    EXPECT_EQ(counted->last_create_at, 1'767'225'600);
    EXPECT_EQ(today_attempts_from_audit(day + 1)->creates, 0u);
  }
}

// ---- New-order gates ----

TEST(SpeedForBudget, Table) {
  TradingLimits limits;  // 0.001 .. 0.005 EH/s
  struct Case {
    double budget, price, share, days;
    std::optional<double> speed;
  };
  const Case cases[] = {
      {0.05, 0.5, 1, 10, 0.005},  // 0.0098 capped at the top speed
      {0.05, 0.5, 0, 10, std::nullopt}, {0, 0.5, 1, 10, std::nullopt},
      {-1, 0.5, 1, 10, std::nullopt},   {kNaN, 0.5, 1, 10, std::nullopt},
      {0.01, 0.5, 1, 10, 0.002},     // 0.0019417 rounded up
      {0.001, 0.5, 1, 10, 0.001},    // raised to the base speed
      {0.001, 0.5, 1, kNaN, 0.005},  // 0.1 day: 0.0194 capped
      {0.001, 0.5, 1, 0, 0.005},        {0.05, -0.5, 1, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = speed_for_budget(c.budget, c.price, c.share, c.days, limits);
    ASSERT_EQ(got.has_value(), c.speed.has_value()) << c.budget << " " << c.share;
    if (got) {
      EXPECT_NEAR(*got, *c.speed, 1e-12) << c.budget << " " << c.days;
    }
  }
  TradingLimits wide = limits;
  wide.max_limit_ehs = 1;
  EXPECT_NEAR(*speed_for_budget(0.05, 0.5, 1, 10, wide), 0.0098, 1e-12);
  wide.order_limit_ehs = kNaN;
  wide.max_limit_ehs = kNaN;
  EXPECT_NEAR(*speed_for_budget(0.001, 0.5, 1, 10, wide), 0.0002, 1e-12);
}

TEST(MarginCheck, Table) {
  struct Case {
    std::optional<double> margin;
    std::optional<double> passes;
    const char* refusal;
  };
  const Case cases[] = {
      {3000, 3000, ""},
      {5000.5, 5000.5, ""},
      {2999.9, std::nullopt,
       "the expected margin over the order's life is 3000 sats, under 3x the 1000-sat order fee "
       "(3000 sats): not worth the fee"},
      {-12, std::nullopt,
       "the expected margin over the order's life is -12 sats, under 3x the 1000-sat order fee "
       "(3000 sats): not worth the fee"},
      {kInf, std::nullopt,
       "the expected margin over the order's life is unknown sats, under 3x the 1000-sat order "
       "fee (3000 sats): not worth the fee"},
      {kNaN, std::nullopt,
       "the expected margin over the order's life is unknown sats, under 3x the 1000-sat order "
       "fee (3000 sats): not worth the fee"},
      {std::nullopt, std::nullopt,
       "ZORV needs 24 hours of recorded market history to see how often an order would fill "
       "before it pays a 1000-sat order fee"},
  };
  for (const auto& c : cases) {
    auto got = order_margin_check(c.margin, kOrderFeeSats);
    if (c.passes) {
      ASSERT_TRUE(got.has_value()) << *c.margin;
      EXPECT_EQ(*got, *c.passes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace zorv
