#include "records/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using zorv::test::lines_of;

using test::read_text;
using test::ScopedChdir;
using test::TempDir;
using test::write_text;

constexpr int64_t kToday = 20454;                // 2026-01-01
constexpr int64_t kNow = kToday * 86400 + 3600;  // 01:00 UTC
constexpr int64_t kStartMs = kNow * 1000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Yesterday with two hours booked, written as an earlier run would have left it.
constexpr const char* kYesterdayState =
    R"({"clear_secs":3600.0,"clear_w":1.8,"cost":0.0005,"day":20453,"eh_days":0.001,)"
    R"("hp_secs":7200.0,"hp_w":0.36,"kills":2,"s_billed":0.1,"s_credited":0.2,"s_model":0.05,)"
    R"("s_spent":0.3,"secs":7200.0})";

std::vector<Json> audit_records() {
  const std::string path(kAuditFile);
  std::vector<Json> out = test::json_lines(path);
  EXPECT_EQ(out.size(), test::file_lines(path).size()) << "a line of the audit file is not JSON";
  return out;
}

class LedgerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_audit_state_for_tests();
    set_sim_clock_ms(kStartMs);
  }
  void TearDown() override {
    reset_audit_state_for_tests();
    set_sim_clock_ms(0);
  }

  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
};

TEST_F(LedgerFiles, DayChangeWritesHeaderRowAndRecord) {
  write_text("zorv_ledger_state.json", kYesterdayState);
  const LedgerTotals totals{0.31, 0.04, 0.10012345, 0.2};
  LedgerState state = load_ledger_state(kNow, totals);
  ASSERT_EQ(state.day, kToday - 1);

  const auto row = update_ledger(state, kNow, 2, {{0.5, 0.002}}, 0.4, 0.05, totals, false);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->date, "2025-12-31");
  EXPECT_DOUBLE_EQ(row->hours, 2);
  EXPECT_EQ(row->kill_events, 2u);

  EXPECT_EQ(read_text("zorv_ledger.csv"),
            "date,hours,spent_btc,billed_btc,credited_btc,verified_pnl_btc,model_pnl_btc,eh_days,"
            "avg_paid_price,avg_clearing_price,avg_hashprice,kill_events\n"
            "2025-12-31,2.00,0.01000000,0.00012345,0.00000000,-0.00012345,-0.01000000,0.001000,"
            "0.500000,0.000500,0.000050,2\n");

  const auto records = audit_records();
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  EXPECT_EQ(r["event_type"], "LEDGER_DAY");
  EXPECT_EQ(r["venue"], "nicehash");
  EXPECT_EQ(r["date"], "2025-12-31");
  EXPECT_EQ(r["hours_x100"], 200);
  EXPECT_EQ(r["billed_sats"], 12345);
  EXPECT_EQ(r["credited_sats"], 0);
  EXPECT_EQ(r["verified_sats"], -12345);
  EXPECT_EQ(r["billed_btc"], "0.00012345");
  EXPECT_EQ(r["credited_btc"], "0.00000000");
  EXPECT_EQ(r["verified_btc"], "-0.00012345");
  EXPECT_EQ(r["kill_switch_trips"], 2);
  EXPECT_TRUE(r["hours_x100"].is_number_integer());

  // The cycle of the change counts wholly for the new day, which starts at the totals.
  EXPECT_EQ(state.day, kToday);
  EXPECT_DOUBLE_EQ(state.secs, 2);
  EXPECT_DOUBLE_EQ(state.eh_days, 0.002 * 2 / 86400);
  EXPECT_DOUBLE_EQ(state.clear_secs, 2);
  EXPECT_DOUBLE_EQ(state.s_billed, 0.10012345);
  EXPECT_EQ(state.kills, 0u);
  EXPECT_EQ(state.last_save, kNow);
  const auto saved = parse_json(read_text("zorv_ledger_state.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["day"], kToday);
  EXPECT_FALSE(file_exists("zorv_ledger_state.json.tmp"));
}

TEST_F(LedgerFiles, ExistingFileGetsRowsWithoutHeader) {
  write_text("zorv_ledger.csv", "");
  const LedgerTotals totals{};
  LedgerState state = load_ledger_state(kNow, totals);
  state.day = kToday - 2;
  state.secs = 36;
  ASSERT_TRUE(update_ledger(state, kNow - 86400, 0, {}, {}, {}, totals, false));
  state.secs = 72;
  ASSERT_TRUE(update_ledger(state, kNow, 0, {}, {}, {}, totals, true));
  EXPECT_EQ(
      read_text("zorv_ledger.csv"),
      "2025-12-30,0.01,0.00000000,0.00000000,0.00000000,0.00000000,0.00000000,0.000000,,,,0\n"
      "2025-12-31,0.02,0.00000000,0.00000000,0.00000000,0.00000000,0.00000000,0.000000,,,,0\n");
  EXPECT_EQ(state.kills, 1u);
  EXPECT_EQ(audit_records().size(), 2u);
}

TEST_F(LedgerFiles, DayWithoutRunningTimeMovesTheStartSilently) {
  LedgerState state = load_ledger_state(kNow - 86400, LedgerTotals{1, 1, 1, 1});
  state.eh_days = 0.5;  // hash without time still closes nothing
  const LedgerTotals later{2, 3, 4, 5};
  EXPECT_FALSE(update_ledger(state, kNow, 10, {}, {}, {}, later, false));
  EXPECT_FALSE(file_exists("zorv_ledger.csv"));
  EXPECT_TRUE(audit_records().empty());
  EXPECT_EQ(state.day, kToday);
  EXPECT_DOUBLE_EQ(state.s_spent, 2);
  EXPECT_DOUBLE_EQ(state.s_credited, 5);
  EXPECT_DOUBLE_EQ(state.eh_days, 0);
  EXPECT_DOUBLE_EQ(state.secs, 10);
  EXPECT_TRUE(file_exists("zorv_ledger_state.json"));
}

TEST_F(LedgerFiles, StopAcrossMidnightsGivesOneRowForTheStatesDay) {
  LedgerState state = load_ledger_state(kNow - 4 * 86400, LedgerTotals{0, 0, 0, 0});
  state.secs = 1800;
  const auto row = update_ledger(state, kNow, 1, {}, {}, {}, LedgerTotals{0.5, 0, 0.4, 0.3}, false);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->date, "2025-12-28");
  EXPECT_DOUBLE_EQ(row->hours, 0.5);
  EXPECT_DOUBLE_EQ(row->spent_btc, 0.5);
  EXPECT_EQ(lines_of(read_text("zorv_ledger.csv")).size(), 2u);
  EXPECT_EQ(state.day, kToday);
}

TEST_F(LedgerFiles, SameDaySavesOnFirstCallThenOncePerMinute) {
  const LedgerTotals totals{};
  LedgerState state = load_ledger_state(kNow, totals);
  EXPECT_FALSE(update_ledger(state, kNow, 2, {}, {}, {}, totals, false));
  EXPECT_TRUE(file_exists("zorv_ledger_state.json"));
  ASSERT_TRUE(remove_file("zorv_ledger_state.json"));
  EXPECT_FALSE(update_ledger(state, kNow + 59, 2, {}, {}, {}, totals, false));
  EXPECT_FALSE(file_exists("zorv_ledger_state.json"));
  EXPECT_FALSE(update_ledger(state, kNow + 60, 2, {}, {}, {}, totals, false));
  EXPECT_TRUE(file_exists("zorv_ledger_state.json"));
  EXPECT_FALSE(file_exists("zorv_ledger.csv"));
  EXPECT_TRUE(audit_records().empty());
}

TEST_F(LedgerFiles, RunningDaySurvivesRestart) {
  const LedgerTotals totals{0.1, -0.2, 0.3, 0.4};
  LedgerState state = load_ledger_state(kNow, totals);
  (void)update_ledger(state, kNow, 30, {{0.5, 0.01}, {0.6, 0.02}}, 0.45, 0.04, totals, true);
  (void)update_ledger(state, kNow + 60, 30, {{0.5, 0.01}}, {}, 0.05, totals, false);
  EXPECT_EQ(read_text("zorv_ledger_state.json").find(R"({"clear_secs":30.0,"clear_w":)"), 0u);

  const LedgerState back = load_ledger_state(kNow + 61, LedgerTotals{9, 9, 9, 9});
  EXPECT_EQ(back.day, state.day);
  EXPECT_DOUBLE_EQ(back.s_spent, 0.1);
  EXPECT_DOUBLE_EQ(back.s_model, -0.2);
  EXPECT_DOUBLE_EQ(back.s_billed, 0.3);
  EXPECT_DOUBLE_EQ(back.s_credited, 0.4);
  EXPECT_DOUBLE_EQ(back.secs, 60);
  EXPECT_DOUBLE_EQ(back.eh_days, state.eh_days);
  EXPECT_DOUBLE_EQ(back.cost, state.cost);
  EXPECT_DOUBLE_EQ(back.clear_w, 0.45 * 30);
  EXPECT_DOUBLE_EQ(back.clear_secs, 30);
  EXPECT_DOUBLE_EQ(back.hp_w, 0.04 * 30 + 0.05 * 30);
  EXPECT_DOUBLE_EQ(back.hp_secs, 60);
  EXPECT_EQ(back.kills, 1u);
  EXPECT_EQ(back.last_save, 0);
}

TEST_F(LedgerFiles, StateFileWritesNullForNotFinite) {
  LedgerState state = load_ledger_state(kNow, LedgerTotals{kNaN, 0, 0, 0});
  (void)update_ledger(state, kNow, 0, {}, {}, {}, LedgerTotals{}, false);
  EXPECT_EQ(read_text("zorv_ledger_state.json"),
            R"({"clear_secs":0.0,"clear_w":0.0,"cost":0.0,"day":20454,"eh_days":0.0,)"
            R"("hp_secs":0.0,"hp_w":0.0,"kills":0,"s_billed":0.0,"s_credited":0.0,"s_model":0.0,)"
            R"("s_spent":null,"secs":0.0})");
}

TEST(LedgerStep, TimeStepIsClampedAndBadSpeedsCountZero) {
  struct Case {
    const char* name;
    double dt;
    double speed;
    double secs;
    double eh_days;
  };
  const Case cases[] = {
      {"plain step", 30, 0.864, 30, 0.0003},
      {"long gap counts 120 s", 300, 0.864, 120, 0.0012},
      {"negative step counts nothing", -5, 0.864, 0, 0},
      {"not-a-number step counts nothing", kNaN, 0.864, 0, 0},
      {"negative speed counts 0", 30, -1, 30, 0},
      {"not-a-number speed counts 0", 30, kNaN, 30, 0},
  };
  TempDir dir;
  ScopedChdir cd(dir.path());
  for (const auto& c : cases) {
    LedgerState state;
    state.day = kToday;
    state.last_save = kNow;
    (void)update_ledger(state, kNow, c.dt, {{0.5, c.speed}}, 0.4, {}, LedgerTotals{}, false);
    EXPECT_DOUBLE_EQ(state.secs, c.secs) << c.name;
    EXPECT_NEAR(state.eh_days, c.eh_days, 1e-15) << c.name;
    EXPECT_NEAR(state.cost, 0.5 * c.eh_days, 1e-15) << c.name;
    EXPECT_DOUBLE_EQ(state.clear_secs, c.secs) << c.name;
    EXPECT_DOUBLE_EQ(state.hp_secs, 0) << c.name;
  }
}

TEST(LedgerLoad, BadFilesGiveAFreshStateForToday) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    int64_t day;
    double secs;
    uint32_t kills;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, kToday, 0, 0},
      {"not JSON", R"({"day":2045)", kToday, 0, 0},
      {"not an object", "[20453]", kToday, 0, 0},
      {"day in fraction form", R"({"day":20000.0,"secs":5})", kToday, 0, 0},
      {"day in exponent form", R"({"day":2e4,"secs":5})", kToday, 0, 0},
      {"day 0", R"({"day":0,"secs":5})", kToday, 0, 0},
      {"day as text", R"({"day":"20453","secs":5})", kToday, 0, 0},
      {"day beyond 64 bits", R"({"day":9223372036854775808,"secs":5})", kToday, 0, 0},
      {"old day is kept for the next close", R"({"day":20000,"secs":5})", 20000, 5, 0},
      {"negative day is a day", R"({"day":-3,"secs":5})", -3, 5, 0},
      {"missing and bad numbers read 0", R"({"day":20453,"secs":"5","kills":null})", 20453, 0, 0},
      {"kills truncated", R"({"day":20453,"kills":3.7})", 20453, 0, 3},
      {"kills negative", R"({"day":20453,"kills":-3})", 20453, 0, 0},
      {"kills saturate", R"({"day":20453,"kills":50000000000})", 20453, 0, 4294967295u},
  };
  TempDir dir;
  ScopedChdir cd(dir.path());
  for (const auto& c : cases) {
    (void)remove_file("zorv_ledger_state.json");
    if (c.file) write_text("zorv_ledger_state.json", *c.file);
    const LedgerState s = load_ledger_state(kNow, LedgerTotals{1, 2, 3, 4});
    EXPECT_EQ(s.day, c.day) << c.name;
    EXPECT_DOUBLE_EQ(s.secs, c.secs) << c.name;
    EXPECT_EQ(s.kills, c.kills) << c.name;
    EXPECT_EQ(s.last_save, 0) << c.name;
    if (c.day == kToday) {
      EXPECT_DOUBLE_EQ(s.s_spent, 1) << c.name;
      EXPECT_DOUBLE_EQ(s.s_credited, 4) << c.name;
    }
  }
}

// A command that only reads is told what is wrong with the file, and the folder stays as it was.
TEST(LedgerLoad, OnlyReadingADamagedFileNamesItAndKeepsNoCopy) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* said;
  };
  const std::string file = "zorv_ledger_state.json";
  const Case cases[] = {
      {"not JSON", [&] { write_text(file, R"({"day":2045)"); },
       "zorv_ledger_state.json is damaged (not valid JSON); the figures below leave it out"},
      {"not UTF-8", [&] { write_text(file, "\xff"); },
       "zorv_ledger_state.json is damaged (not UTF-8 text); the figures below leave it out"},
      {"a link", [&] { ASSERT_EQ(::symlink("elsewhere.json", file.c_str()), 0); },
       "zorv_ledger_state.json is damaged (a symbolic link, which ZORV does not follow); the "
       "figures below leave it out"},
      {"a folder", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0755), 0); },
       "zorv_ledger_state.json is damaged (not a regular file); the figures below leave it out"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedChdir cd(dir.path());
    c.plant();
    const auto before = test::folder_listing(dir.path());
    const LedgerState s = load_ledger_state(kNow, LedgerTotals{1, 2, 3, 4}, OnDamage::kOnlyRead);
    ASSERT_TRUE(s.damage) << c.name;
    EXPECT_EQ(s.damage->kept, std::nullopt) << c.name;
    EXPECT_EQ(read_only_damage_text(*s.damage), c.said) << c.name;
    EXPECT_EQ(s.day, kToday) << c.name;
    EXPECT_EQ(test::folder_listing(dir.path()), before) << c.name;
  }
}

TEST(LedgerRowBuild, ColumnsFromStateAndTotals) {
  LedgerState s;
  s.day = kToday;
  s.s_spent = 1;
  s.s_model = 1;
  s.s_billed = 1;
  s.s_credited = 1;
  s.secs = 5400;
  s.eh_days = 1e-12;
  s.cost = 1;
  const LedgerRow shrunk = build_ledger_row(s, LedgerTotals{0.5, 0.25, 0.5, kNaN});
  EXPECT_EQ(shrunk.date, "2026-01-01");
  EXPECT_DOUBLE_EQ(shrunk.hours, 1.5);
  EXPECT_EQ(shrunk.spent_btc, 0);
  EXPECT_EQ(shrunk.billed_btc, 0);
  EXPECT_EQ(shrunk.credited_btc, 0);
  EXPECT_EQ(shrunk.verified_pnl_btc, 0);
  EXPECT_DOUBLE_EQ(shrunk.model_pnl_btc, -0.75);
  EXPECT_FALSE(shrunk.avg_paid_price);
  EXPECT_FALSE(shrunk.avg_clearing_price);
  EXPECT_FALSE(shrunk.avg_hashprice);
  EXPECT_EQ(
      ledger_row_line(shrunk),
      "2026-01-01,1.50,0.00000000,0.00000000,0.00000000,0.00000000,-0.75000000,0.000000,,,,0");

  s.eh_days = 2e-12;
  EXPECT_TRUE(build_ledger_row(s, LedgerTotals{}).avg_paid_price);

  struct DateCase {
    int64_t day;
    const char* date;
  };
  const DateCase dates[] = {
      {0, "1970-01-01"},         {-1, "1969-12-31"},       {2932896, "9999-12-31"},
      {2932897, "+10000-01-01"}, {-719529, "-0001-12-31"}, {96000000, ""},
      {INT64_MAX, ""},           {INT64_MIN, ""},
  };
  for (const auto& d : dates) {
    LedgerState at;
    at.day = d.day;
    EXPECT_EQ(build_ledger_row(at, LedgerTotals{}).date, d.date) << d.day;
  }
}

TEST(LedgerRowBuild, WholeRoundsHalfAwayAndSaturates) {
  struct Case {
    double v;
    int64_t whole;
  };
  const Case cases[] = {
      {0.5, 1},
      {-0.5, -1},
      {2.5, 3},
      {-2.4, -2},
      {-0.00012345 * 100'000'000, -12345},
      {kNaN, 0},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {std::numeric_limits<double>::infinity(), INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(round_half_away_i64(c.v), c.whole) << c.v;
}

TEST(LedgerRowBuild, FixedDecimalsAreCorrectlyRounded) {
  LedgerRow row;
  row.date = "2026-01-01";
  row.hours = 0.125;            // exactly representable: ties go to even
  row.spent_btc = 0.000000015;  // just below the tie as a double
  row.model_pnl_btc = -1.5e-9;
  row.eh_days = 1234567.0000005;
  row.avg_hashprice = 0.0000005;  // just below the tie as a double
  row.kill_events = 4294967295u;
  EXPECT_EQ(ledger_row_line(row),
            "2026-01-01,0.12,0.00000001,0.00000000,0.00000000,0.00000000,-0.00000000,"
            "1234567.000000,,,0.000000,4294967295");
}

TEST(LedgerReader, ParseLineTable) {
  const std::string good =
      "2026-01-01,1.50,0.01000000,0.02000000,0.03000000,0.01000000,-0.00500000,0.250000,"
      "0.500000,,0.040000,3";
  struct Case {
    const char* name;
    std::string line;
    bool parses;
    uint32_t kills = 0;
  };
  const Case cases[] = {
      {"a written row", good, true, 3},
      {"header", std::string(kLedgerHeader), false},
      {"eleven fields", "2026-01-01,1,0,0,0,0,0,0,,,", false},
      {"hours not a number", "2026-01-01,abc,0,0,0,0,0,0,,,,1", false},
      {"empty hours", "2026-01-01,,0,0,0,0,0,0,,,,1", false},
      {"infinite money", "2026-01-01,1,inf,0,0,0,0,0,,,,1", false},
      {"not-a-number money", "2026-01-01,1,0,NaN,0,0,0,0,,,,1", false},
      {"overflowing money", "2026-01-01,1,0,0,1e400,0,0,0,,,,1", false},
      {"kill events not a number", "2026-01-01,1,0,0,0,0,0,0,,,,abc", true, 0},
      {"kill events with plus", "2026-01-01,1,0,0,0,0,0,0,,,, +7 ", true, 7},
      {"kill events beyond 32 bits", "2026-01-01,1,0,0,0,0,0,0,,,,4294967296", true, 0},
      {"kill events negative", "2026-01-01,1,0,0,0,0,0,0,,,,-1", true, 0},
      {"pieces after the twelfth ignored", "2026-01-01,1,0,0,0,0,0,0,,,,5,x,y", true, 5},
      {"trimmed numbers and signs", "2026-01-01, +1.5 ,-0,1e-3,.5,5.,0,0,,,,2", true, 2},
  };
  for (const auto& c : cases) {
    const auto row = parse_ledger_line(c.line);
    EXPECT_EQ(row.has_value(), c.parses) << c.name;
    if (row && c.parses) {
      EXPECT_EQ(row->kill_events, c.kills) << c.name;
    }
  }

  const auto row = parse_ledger_line(good);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->date, "2026-01-01");
  EXPECT_DOUBLE_EQ(row->hours, 1.5);
  EXPECT_DOUBLE_EQ(row->model_pnl_btc, -0.005);
  EXPECT_DOUBLE_EQ(row->eh_days, 0.25);
  ASSERT_TRUE(row->avg_paid_price);
  EXPECT_DOUBLE_EQ(*row->avg_paid_price, 0.5);
  EXPECT_FALSE(row->avg_clearing_price);
  ASSERT_TRUE(row->avg_hashprice);
  EXPECT_DOUBLE_EQ(*row->avg_hashprice, 0.04);

  const auto untrimmed = parse_ledger_line(" 2026-01-02,1,0,0,0,0,0,0, x ,inf, ,1");
  ASSERT_TRUE(untrimmed);
  EXPECT_EQ(untrimmed->date, " 2026-01-02");
  EXPECT_FALSE(untrimmed->avg_paid_price);
  EXPECT_FALSE(untrimmed->avg_clearing_price);
  EXPECT_FALSE(untrimmed->avg_hashprice);
}

TEST(LedgerReader, ReadsBackWhatWasWritten) {
  LedgerRow a;
  a.date = "2025-12-30";
  a.hours = 23.99;
  a.spent_btc = 0.0123;
  a.verified_pnl_btc = -0.00012345;
  a.model_pnl_btc = 0.001;
  a.eh_days = 0.75;
  a.avg_paid_price = 0.48;
  a.avg_hashprice = 0.051;
  a.kill_events = 1;
  LedgerRow b = a;
  b.date = "2025-12-31";
  b.avg_paid_price.reset();
  b.avg_clearing_price = 0.47;
  const std::string text = std::string(kLedgerHeader) + "\r\n" + ledger_row_line(a) + "\r\n" +
                           ledger_row_line(b) + "\n" + "2026-01-01,1.00,0.1";  // half-written
  const auto rows = read_ledger_rows(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].date, "2025-12-30");
  EXPECT_DOUBLE_EQ(rows[0].hours, 23.99);
  EXPECT_DOUBLE_EQ(rows[0].verified_pnl_btc, -0.00012345);
  EXPECT_DOUBLE_EQ(*rows[0].avg_paid_price, 0.48);
  EXPECT_FALSE(rows[0].avg_clearing_price);
  EXPECT_EQ(rows[0].kill_events, 1u);  // the carriage return is gone
  EXPECT_EQ(rows[1].date, "2025-12-31");
  EXPECT_FALSE(rows[1].avg_paid_price);
  EXPECT_DOUBLE_EQ(*rows[1].avg_clearing_price, 0.47);
  EXPECT_TRUE(read_ledger_rows("").empty());
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {
TEST(LedgerRowText, FiguresThatAreNotNumbersStayReadable) {
  LedgerRow row;
  row.date = "2026-01-01";
  row.hours = std::nan("");
  row.eh_days = std::numeric_limits<double>::infinity();
  const std::string line = ledger_row_line(row);
  EXPECT_EQ(line.find("nan"), std::string::npos) << line;
  EXPECT_EQ(line.find("inf"), std::string::npos) << line;
  EXPECT_TRUE(parse_ledger_line(line).has_value()) << line;
}
}  // namespace
}  // namespace zorv
