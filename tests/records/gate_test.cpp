#include "records/gate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::ScopedChdir;
using test::TempDir;
using test::write_text;

const std::string kAuditHoldNoLoss =
    "the audit record can't be written (disk full), so no new orders, rentals, raises, re-bids, "
    "dip orders, top-ups or refills on any market until it can; nothing is cancelled";

AuditHealth failing(std::string error, uint64_t lost) {
  AuditHealth h;
  h.last_error = std::move(error);
  h.failing_since = 1767225600;
  h.lost = lost;
  return h;
}

TEST(GateBlockReason, AnswersInOrderWatchOnlyKillAudit) {
  struct Case {
    const char* name;
    bool watch_only;
    std::optional<std::string> kill;
    std::optional<AuditHealth> health;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"all three: watch-only wins", true, "daily loss", failing("disk full", 3),
       "watch-only (DRY_RUN=1)"},
      {"watch-only alone", true, std::nullopt, std::nullopt, "watch-only (DRY_RUN=1)"},
      {"kill and audit: kill wins", false, "daily loss 0.1 BTC passed the 0.05 cap",
       failing("disk full", 0), "kill switch tripped (daily loss 0.1 BTC passed the 0.05 cap)"},
      {"audit, none lost", false, std::nullopt, failing("disk full", 0), kAuditHoldNoLoss},
      {"audit, 4 lost", false, std::nullopt, failing("disk full", 4),
       "the audit record can't be written (disk full; 4 record(s) could not be kept), so no new "
       "orders, rentals, raises, re-bids, dip orders, top-ups or refills on any market until it "
       "can; nothing is cancelled"},
      {"nothing blocks", false, std::nullopt, std::nullopt, std::nullopt},
      {"empty kill reason still blocks", false, "", std::nullopt, "kill switch tripped ()"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(new_action_block_reason(c.watch_only, c.kill, c.health), c.want) << c.name;
  }
}

TEST(GateBlockReason, ShortCircuitsBeforeAskingTheAuditWriter) {
  EXPECT_EQ(new_action_block_reason(true, "x"), "watch-only (DRY_RUN=1)");
  EXPECT_EQ(new_action_block_reason(false, "x"), "kill switch tripped (x)");
}

TEST(GateAuditHoldText, SuffixOnlyWithLostRecords) {
  EXPECT_EQ(audit_hold_text("disk full", 0), kAuditHoldNoLoss);
  EXPECT_NE(audit_hold_text("e", 1).find("(e; 1 record(s) could not be kept)"), std::string::npos);
}

TEST(GateMarketMayAct, OnlyLiveAndUnblocked) {
  struct Case {
    bool live, watch_only, killed, ready, want;
  };
  const Case cases[] = {
      {false, false, false, true, false},  // watch or off mode
      {true, false, false, true, true},   {true, false, false, false, false},
      {true, false, true, true, false},   {true, true, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(market_may_act(c.live, c.watch_only, c.killed, c.ready), c.want)
        << c.live << c.watch_only << c.killed << c.ready;
  }
}

TEST(GatePoolCreditAlarm, RulesInOrder) {
  const std::string tail =
      "so no raises and no new dip orders until it is back; nothing is cancelled";
  struct Case {
    const char* name;
    PoolCreditFigures figures;
    double needed;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"zero-credit rule first",
       {3, 0.5, 0.01, 2000, 3},
       0.95,
       "the pool (Kryptex) has credited nothing to ZORV's workers for 3 reads in a row while "
       "NiceHash bills steady hash (check the pool address and worker name), " +
           tail},
      {"unread 1800 s",
       {3, 0.5, 0.01, 1800, 2},
       0.95,
       "ZORV has not been able to read what the pool (Kryptex) credits for 30 min while NiceHash "
       "bills, " +
           tail},
      {"unread 1799 s tries the share",
       {3, 0.937, 0.001, 1799, 0},
       0.95,
       "the pool (Kryptex) credits only 93% of the hash NiceHash bills (needs 95%), " + tail},
      {"two samples", {2, 0.5, 0.001, 0, 0}, 0.95, std::nullopt},
      {"paid below minimum", {3, 0.5, 0.000019, 0, 0}, 0.95, std::nullopt},
      {"share equal to needed", {3, 0.95, 0.001, 0, 0}, 0.95, std::nullopt},
      {"share not finite", {3, std::nan(""), 0.001, 0, 0}, 0.95, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pool_credit_alarm_text(c.figures, 0.00002, c.needed), c.want) << c.name;
  }
}

TEST(GatePoolCreditAlarm, NeededShareHeldTo80To100) {
  EXPECT_DOUBLE_EQ(pool_health_needed_share(std::nullopt), 0.95);
  EXPECT_DOUBLE_EQ(pool_health_needed_share(60), 0.80);
  EXPECT_DOUBLE_EQ(pool_health_needed_share(120), 1.00);
  EXPECT_DOUBLE_EQ(pool_health_needed_share(90), 0.90);
  EXPECT_DOUBLE_EQ(pool_health_needed_share(std::nan("")), 0.95);
}

class GateManualKill : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
};

TEST_F(GateManualKill, ReasonFromTheFlag) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no flag file
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no flag", std::nullopt, std::nullopt},
      {"blank flag names the file", " \n\t ", "kill switch pulled by hand (zorv_KILLED.flag)"},
      {"trimmed text", "  stop now \r\n", "kill switch pulled by hand (stop now)"},
      {"invalid UTF-8 is decoded lossily, never ignored", "bad \xff byte",
       "kill switch pulled by hand (bad \xEF\xBF\xBD byte)"},
  };
  for (const auto& c : cases) {
    ::unlink("zorv_KILLED.flag");
    if (c.content) write_text("zorv_KILLED.flag", *c.content);
    EXPECT_EQ(manual_kill_reason(), c.want) << c.name;
  }
}

TEST_F(GateManualKill, ReplaceFileViaTmpReplacesWhole) {
  write_text("f.json", "old");
  ASSERT_TRUE(replace_file_via_tmp("f.json", "new"));
  EXPECT_EQ(test::read_text("f.json"), "new");
  EXPECT_FALSE(file_exists("f.json.tmp"));
}

}  // namespace
}  // namespace zorv
