#include "records/dip_results.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

constexpr int64_t kDay = 20454LL * 86400;  // 2026-01-01 00:00 UTC
constexpr int64_t kHour = 3600;
constexpr int64_t kMin = 60;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Recorded {
  std::string type;
  Json fields;
};

// An audit append that keeps every record and answers with `ok`.
struct FakeAudit {
  std::vector<Recorded> records;
  bool ok = true;
  AuditCallback callback() {
    return [this](std::string_view type, Json fields) {
      records.push_back({std::string(type), std::move(fields)});
      return ok;
    };
  }
};

// Drives one cycle with totals in sats.
void cycle(DipResults& r, FakeAudit& audit, int64_t now, bool open, int64_t paid_sats,
           int64_t credit_sats, bool pool_ok = true) {
  dip_result_event(r, now, open, paid_sats / 1e8, credit_sats / 1e8, pool_ok, audit.callback());
}

TEST(DipResults, WindowIsMeasuredTwoHoursAfterItCloses) {
  DipResults r;
  FakeAudit audit;
  const int64_t open_at = kDay + 10 * kHour;
  cycle(r, audit, open_at, true, 100000, 200000);
  ASSERT_EQ(r.dips.size(), 1u);
  EXPECT_TRUE(r.dirty);
  cycle(r, audit, open_at + 15 * kMin, true, 120000, 210000);
  cycle(r, audit, open_at + 30 * kMin, false, 130000, 220000);
  ASSERT_EQ(r.dips[0].closed, open_at + 30 * kMin);
  cycle(r, audit, open_at + 150 * kMin - 1, false, 140000, 250000);
  EXPECT_FALSE(r.dips[0].ended);
  EXPECT_TRUE(audit.records.empty());

  cycle(r, audit, open_at + 150 * kMin, false, 150000, 265000);
  ASSERT_EQ(audit.records.size(), 1u);
  const Recorded& rec = audit.records[0];
  EXPECT_EQ(rec.type, "DIP_RESULT");
  const Json& f = rec.fields;
  EXPECT_EQ(f["venue"], "nicehash");
  EXPECT_EQ(f["dip_id"], open_at);
  EXPECT_EQ(f["window_opened"], "2026-01-01T10:00:00+00:00");
  EXPECT_EQ(f["window_closed"], "2026-01-01T10:30:00+00:00");
  EXPECT_EQ(f["measured_until"], "2026-01-01T12:30:00+00:00");
  EXPECT_EQ(f["minutes_open"], 30);
  EXPECT_EQ(f["nicehash_charged_sats"], 50000);
  EXPECT_EQ(f["pool_credited_sats"], 65000);
  EXPECT_EQ(f["net_sats"], 15000);
  EXPECT_EQ(f["nicehash_charged_btc"], "0.00050000");
  EXPECT_EQ(f["pool_credited_btc"], "0.00065000");
  EXPECT_EQ(f["pool_data_gap"], false);
  EXPECT_EQ(f["interrupted"], false);
  EXPECT_EQ(f["status"], "estimated");
  EXPECT_EQ(
      f["message"],
      "dip result (estimated): profit window 10:00\u201310:30 UTC (30 min), measured to "
      "12:30: NiceHash charged 50,000 sats, the pool credited 65,000 sats, net +15,000 sats - "
      "estimated until the day's ledger closes");
  EXPECT_TRUE(r.dips[0].written);

  // Written once only.
  cycle(r, audit, open_at + 160 * kMin, false, 150000, 265000);
  EXPECT_EQ(audit.records.size(), 1u);
}

TEST(DipResults, NewWindowMeasuresTheWaitingOne) {
  DipResults r;
  FakeAudit audit;
  const int64_t t0 = kDay + 10 * kHour;
  cycle(r, audit, t0, true, 0, 0);
  cycle(r, audit, t0 + 10 * kMin, false, 1000, 2000);
  cycle(r, audit, t0 + 40 * kMin, true, 3000, 1000);
  ASSERT_EQ(r.dips.size(), 2u);
  EXPECT_EQ(r.dips[0].ended, t0 + 40 * kMin);
  EXPECT_EQ(r.dips[0].paid1, 3000);
  EXPECT_EQ(r.dips[0].credit1, 1000);
  EXPECT_EQ(r.dips[1].opened, t0 + 40 * kMin);
  EXPECT_EQ(r.dips[1].paid0, 3000);
  EXPECT_FALSE(r.dips[1].closed);
  ASSERT_EQ(audit.records.size(), 1u);
  EXPECT_EQ(audit.records[0].fields["net_sats"], -2000);
  EXPECT_NE(audit.records[0].fields["message"].get<std::string>().find("net -2,000 sats"),
            std::string::npos);
}

TEST(DipResults, NoSecondWindowWhileOneIsOpenOrInTheSameSecond) {
  DipResults r;
  FakeAudit audit;
  const int64_t t0 = kDay + kHour;
  cycle(r, audit, t0, true, 0, 0);
  cycle(r, audit, t0 + 60, true, 0, 0);
  EXPECT_EQ(r.dips.size(), 1u);
  // A window that opened in this very second blocks a new one: the opening time is its identity.
  DipResults same;
  cycle(same, audit, t0, true, 0, 0);
  cycle(same, audit, t0, false, 0, 0);
  cycle(same, audit, t0, true, 0, 0);
  EXPECT_EQ(same.dips.size(), 1u);
}

TEST(DipResults, CounterResetGivesNoFigures) {
  DipResults r;
  FakeAudit audit;
  const int64_t t0 = kDay + 10 * kHour;
  cycle(r, audit, t0, true, 500000, 500000);
  cycle(r, audit, t0 + 30 * kMin, false, 500000, 500000);
  cycle(r, audit, t0 + 150 * kMin, false, 100, 600000);
  ASSERT_EQ(audit.records.size(), 1u);
  const Json& f = audit.records[0].fields;
  EXPECT_EQ(f["status"], "not measurable (counter reset)");
  for (const char* key : {"nicehash_charged_sats", "pool_credited_sats", "net_sats",
                          "nicehash_charged_btc", "pool_credited_btc"})
    EXPECT_TRUE(f[key].is_null()) << key;
  EXPECT_EQ(f["message"],
            "dip result (not measurable (counter reset)): profit window 10:00\u201310:30 UTC (30 "
            "min), measured to 12:30: ZORV's running totals went backwards during it, so no "
            "figures are given - estimated until the day's ledger closes");
}

TEST(DipResults, MissingPoolFigureMarksTheGap) {
  DipResults r;
  FakeAudit audit;
  const int64_t t0 = kDay + 10 * kHour;
  cycle(r, audit, t0, true, 0, 0);
  cycle(r, audit, t0 + 60, true, 0, 0, /*pool_ok=*/false);
  cycle(r, audit, t0 + 120, false, 0, 0);
  cycle(r, audit, t0 + 120 + 7200, false, 10, 20);
  ASSERT_EQ(audit.records.size(), 1u);
  const Json& f = audit.records[0].fields;
  EXPECT_EQ(f["pool_data_gap"], true);
  EXPECT_EQ(f["minutes_open"], 2);
  const std::string message = f["message"];
  EXPECT_NE(message.find("net +10 sats (the pool's figures were unreadable for part of this "
                         "time) - estimated"),
            std::string::npos);
}

TEST(DipResults, FailedAppendIsTriedAgain) {
  DipResults r;
  FakeAudit audit;
  audit.ok = false;
  const int64_t t0 = kDay + 10 * kHour;
  cycle(r, audit, t0, true, 0, 0);
  cycle(r, audit, t0 + 60, false, 0, 0);
  cycle(r, audit, t0 + 60 + 7200, false, 5, 5);
  EXPECT_EQ(audit.records.size(), 1u);
  EXPECT_FALSE(r.dips[0].written);
  audit.ok = true;
  cycle(r, audit, t0 + 60 + 7300, false, 9, 9);
  ASSERT_EQ(audit.records.size(), 2u);
  EXPECT_TRUE(r.dips[0].written);
  // The measurement does not move on the retry.
  EXPECT_EQ(audit.records[1].fields["nicehash_charged_sats"], 5);
}

TEST(DipResults, UnusableTotalsSkipTheCycle) {
  const std::vector<std::pair<double, double>> cases = {
      {kNaN, 0.0}, {0.0, kNaN}, {-0.1, 0.0}, {0.0, -1e-9}, {21e6, 0.0}, {0.0, kInf}, {-kInf, 0}};
  for (const auto& [paid, credit] : cases) {
    DipResults r;
    FakeAudit audit;
    dip_result_event(r, kDay, true, paid, credit, false, audit.callback());
    EXPECT_TRUE(r.dips.empty()) << paid << " " << credit;
    EXPECT_FALSE(r.dirty);
  }
  DipResults r;
  FakeAudit audit;
  dip_result_event(r, kDay, true, 20999999.5, 0.00000001, true, audit.callback());
  ASSERT_EQ(r.dips.size(), 1u);
  EXPECT_EQ(r.dips[0].paid0, 2099999950000000);
  EXPECT_EQ(r.dips[0].credit0, 1);
}

TEST(DipResults, KeepsTheLastFiftyWindows) {
  DipResults r;
  FakeAudit audit;
  for (int i = 0; i < 53; ++i) {
    const int64_t t = kDay + i * 100;
    cycle(r, audit, t, true, 0, 0);
    cycle(r, audit, t + 10, false, 0, 0);
  }
  ASSERT_EQ(r.dips.size(), 50u);
  EXPECT_EQ(r.dips.front().opened, kDay + 300);
  EXPECT_EQ(r.dips.back().opened, kDay + 5200);
}

TEST(DipResults, SameSecondWindowHasZeroMinutes) {
  DipWindow w;
  w.opened = kDay + 5 * kHour;
  w.closed = w.opened;
  w.ended = w.opened + 7200;
  const Json f = dip_result_fields(w, "estimated");
  EXPECT_EQ(f["minutes_open"], 0);
  EXPECT_EQ(
      f["message"],
      "dip result (estimated): profit window 05:00\u201305:00 UTC (0 min), measured to 07:00: "
      "NiceHash charged 0 sats, the pool credited 0 sats, net 0 sats - estimated until the "
      "day's ledger closes");
}

TEST(DipResults, OpenWindowTextsShowEmptyTimes) {
  DipWindow w;
  w.opened = kDay + 5 * kHour + 7 * kMin;
  const Json f = dip_result_fields(w, "estimated");
  EXPECT_TRUE(f["window_closed"].is_null());
  EXPECT_TRUE(f["measured_until"].is_null());
  EXPECT_EQ(f["minutes_open"], 0);
  EXPECT_EQ(dip_result_text(w, "estimated"),
            "dip result (estimated): profit window 05:07\u2013 UTC (0 min), measured to : NiceHash "
            "charged 0 sats, the pool credited 0 sats, net 0 sats");
}

// ---- Confirmation ----

DipWindow measured_window(int64_t ended) {
  DipWindow w;
  w.opened = ended - 3 * kHour;
  w.closed = ended - 2 * kHour;
  w.ended = ended;
  w.paid0 = 1000;
  w.paid1 = 4000;
  w.credit0 = 0;
  w.credit1 = 5000;
  w.written = true;
  return w;
}

TEST(DipResults, ConfirmsWindowsMeasuredBeforeTheDayStart) {
  DipResults r;
  r.dips = {measured_window(kDay - 10 * kMin), measured_window(kDay + 10 * kMin)};
  DipWindow unwritten = measured_window(kDay - 20 * kMin);
  unwritten.opened -= 1;
  unwritten.written = false;
  r.dips.push_back(unwritten);
  FakeAudit audit;
  LedgerRow day;
  day.date = "2025-12-31";
  day.billed_btc = 0.00012345;
  day.credited_btc = 0.0002;
  confirm_dip_results(r, kDay + 5, day, audit.callback());

  ASSERT_EQ(audit.records.size(), 1u);
  EXPECT_EQ(audit.records[0].type, "DIP_RESULT_CONFIRMED");
  const Json& f = audit.records[0].fields;
  EXPECT_EQ(f["ledger_date"], "2025-12-31");
  EXPECT_EQ(f["day_billed_sats"], 12345);
  EXPECT_EQ(f["day_credited_sats"], 20000);
  EXPECT_EQ(f["status"], "confirmed by the daily ledger");
  EXPECT_EQ(f["nicehash_charged_sats"], 3000);
  EXPECT_EQ(f["message"],
            "dip result (confirmed): profit window 20:50\u201321:50 UTC (60 min), measured to "
            "23:50: NiceHash charged 3,000 sats, the pool credited 5,000 sats, net +2,000 sats - "
            "confirmed: the ledger for 2025-12-31 closed with NiceHash billed 12,345 sats and the "
            "pool credited 20,000 sats that day");
  ASSERT_EQ(r.dips.size(), 2u);
  EXPECT_EQ(r.dips[0].ended, kDay + 10 * kMin);
  EXPECT_FALSE(r.dips[1].written);
  EXPECT_TRUE(r.dirty);

  // The window measured at 00:10 waits for the next day's close.
  r.dips[1].written = true;
  confirm_dip_results(r, kDay + 86400 + 5, day, audit.callback());
  EXPECT_TRUE(r.dips.empty());
}

TEST(DipResults, FailedConfirmationStays) {
  DipResults r;
  r.dips = {measured_window(kDay - 10 * kMin)};
  FakeAudit audit;
  audit.ok = false;
  confirm_dip_results(r, kDay + 5, LedgerRow{}, audit.callback());
  EXPECT_EQ(audit.records.size(), 1u);
  EXPECT_EQ(r.dips.size(), 1u);
  EXPECT_FALSE(r.dirty);
}

TEST(DipResults, InterruptedStatusInConfirmation) {
  DipWindow w = measured_window(kDay);
  w.interrupted = true;
  LedgerRow day;
  day.date = "2026-01-01";
  EXPECT_EQ(dip_confirmed_fields(w, day)["status"],
            "confirmed by the daily ledger (interrupted: ZORV stopped during the window)");
}

TEST(DipResults, LedgerAmountsToSats) {
  const std::vector<std::pair<double, int64_t>> cases = {
      {0.00012345, 12345}, {1.0, 100000000}, {0.000000014, 1}, {-1.0, 0},
      {kNaN, 0},           {kInf, 0},        {21e6, 0},        {20999999.0, 2099999900000000}};
  for (const auto& [btc, sats] : cases) EXPECT_EQ(sats_rounded_or_zero(btc), sats) << btc;
}

// ---- Helpers ----

TEST(DipResults, SaturatingConversions) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  const std::vector<std::pair<double, int64_t>> cases = {{0.0, 0},
                                                         {1.9, 1},
                                                         {-1.9, -1},
                                                         {kNaN, 0},
                                                         {kInf, kMax},
                                                         {-kInf, kMin64},
                                                         {9.3e18, kMax},
                                                         {-9.3e18, kMin64},
                                                         {9223372036854775808.0, kMax},
                                                         {-9223372036854775808.0, kMin64}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(saturating_i64(value), expected) << value;
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
  EXPECT_EQ(saturating_sub(kMin64, 1), kMin64);
  EXPECT_EQ(saturating_sub(5, 7), -2);
}

TEST(DipResults, ClockTexts) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {kDay + 10 * kHour + 5 * kMin + 59, "10:05"},
      {-60, "23:59"},  // before 1970
      {-86400 * 365LL * 3 + 3 * kHour, "03:00"},
      {std::numeric_limits<int64_t>::max(), ""},
      {std::numeric_limits<int64_t>::min(), ""}};
  for (const auto& [t, text] : cases) EXPECT_EQ(utc_hh_mm(t), text) << t;
  EXPECT_EQ(utc_rfc3339_seconds(-1), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(utc_rfc3339_seconds(std::numeric_limits<int64_t>::max()), "");
  EXPECT_EQ(dip_btc_text(0), "0.00000000");
  EXPECT_EQ(dip_btc_text(123456789012), "1234.56789012");
}

// ---- File ----

class DipResultsFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("zorv_dip_results.json");
};

TEST_F(DipResultsFile, MissingFileStartsEmptyAndQuiet) {
  DipResults r = load_dip_results(kDay, path);
  EXPECT_TRUE(r.dips.empty());
  EXPECT_FALSE(r.load_problem);
  EXPECT_FALSE(r.dirty);
  EXPECT_FALSE(save_dip_results(r, path));
  EXPECT_FALSE(file_exists(path));
}

TEST_F(DipResultsFile, SaveAndLoadRoundTrip) {
  DipResults r;
  FakeAudit audit;
  const int64_t t0 = kDay + 10 * kHour;
  cycle(r, audit, t0, true, 100, 200, false);
  cycle(r, audit, t0 + 60, false, 100, 200);
  cycle(r, audit, t0 + 60 + 7200, false, 300, 400);
  cycle(r, audit, t0 + 8000, true, 300, 400);
  EXPECT_FALSE(save_dip_results(r, path));
  EXPECT_FALSE(r.dirty);
  EXPECT_FALSE(file_exists(path + ".tmp"));
  EXPECT_EQ(read_text(path),
            R"({"dips":[{"closed":1767261660,"credit0":200,"credit1":400,"ended":1767268860,)"
            R"("interrupted":false,"opened":1767261600,"paid0":100,"paid1":300,"pool_gap":true,)"
            R"("written":true},{"closed":null,"credit0":400,"credit1":0,"ended":null,)"
            R"("interrupted":false,"opened":1767269600,"paid0":300,"paid1":0,"pool_gap":false,)"
            R"("written":false}]})");

  DipResults back = load_dip_results(t0 + 9000, path);
  ASSERT_EQ(back.dips.size(), 2u);
  EXPECT_EQ(back.dips[0], r.dips[0]);
  // The window left open comes back closed at the start time and interrupted.
  EXPECT_EQ(back.dips[1].closed, t0 + 9000);
  EXPECT_TRUE(back.dips[1].interrupted);
  EXPECT_TRUE(back.dirty);
  EXPECT_FALSE(back.load_problem);
  FakeAudit later;
  cycle(back, later, t0 + 9000 + 7200, false, 500, 900);
  ASSERT_EQ(later.records.size(), 1u);
  EXPECT_EQ(later.records[0].fields["status"],
            "estimated (interrupted: ZORV stopped during the window)");
  EXPECT_EQ(later.records[0].fields["interrupted"], true);
}

TEST_F(DipResultsFile, OpenWindowFromTheFutureClosesAtItsOpening) {
  write_text(path, R"({"dips":[{"opened":1767261600,"paid0":1,"credit0":2}]})");
  DipResults r = load_dip_results(kDay, path);
  ASSERT_EQ(r.dips.size(), 1u);
  EXPECT_EQ(r.dips[0].closed, 1767261600);
  EXPECT_TRUE(r.dips[0].interrupted);
}

TEST_F(DipResultsFile, ElementsThatAreSkipped) {
  const std::string ok = R"("paid0":0,"credit0":0,"closed":1767261700)";
  write_text(
      path, std::string(R"({"dips":[)") + R"({"opened":999999999,)" + ok + "}," +  // too early
                R"({"opened":10000000000,)" + ok + "}," +                          // too late
                R"({"opened":1767261600.0,)" + ok + "}," +                         // fraction
                R"({"opened":1767261600,"paid0":-1,"credit0":0}, )" +              // negative
                R"({"opened":1767261600,"paid0":0,"credit0":2100000000000001},)" +
                R"({"opened":1767261600,)" + ok + R"(,"ended":1767261650},)" +  // < closed
                R"({"opened":1767261600,)" + ok + R"(,"ended":"x"},)" + R"({"opened":1767261600,)" +
                ok + R"(,"ended":1767269000,"paid1":1},)" +
                R"({"opened":1767261601,"paid0":0,"credit0":0,"ended":1767269000},)" +
                R"({"opened":1767261600,)" + ok +
                R"(,"ended":null,"paid1":7,"credit1":8,"written":1,"pool_gap":true},)" +
                R"({"opened":1767261600,)" + ok + "}," +  // same identity
                R"(7,)" + R"({"opened":1767262000,"paid0":0,"credit0":0,"closed":1767261999}]})");
  DipResults r = load_dip_results(kDay + 86400, path);
  ASSERT_EQ(r.dips.size(), 2u);
  EXPECT_EQ(r.dips[0].opened, 1767261600);
  EXPECT_EQ(r.dips[0].closed, 1767261700);
  EXPECT_FALSE(r.dips[0].ended);
  EXPECT_EQ(r.dips[0].paid1, 0);
  EXPECT_EQ(r.dips[0].credit1, 0);
  EXPECT_FALSE(r.dips[0].written);
  EXPECT_TRUE(r.dips[0].pool_gap);
  EXPECT_FALSE(r.dips[0].interrupted);
  // A closing time before the opening is unknown, so the window reads as left open.
  EXPECT_EQ(r.dips[1].opened, 1767262000);
  EXPECT_EQ(r.dips[1].closed, kDay + 86400);
  EXPECT_TRUE(r.dips[1].interrupted);
  EXPECT_FALSE(r.load_problem);
}

TEST_F(DipResultsFile, OnlyTheFirstFiftyElementsAreRead) {
  std::string text = R"({"dips":[)";
  for (int i = 0; i < 60; ++i) {
    if (i) text += ",";
    text += fmt::format(R"({{"opened":{},"paid0":0,"credit0":0,"closed":{}}})", 1767261600 + i,
                        1767261600 + i);
  }
  write_text(path, text + "]}");
  EXPECT_EQ(load_dip_results(kDay, path).dips.size(), 50u);
}

TEST_F(DipResultsFile, BadFilesAreMovedAside) {
  const std::vector<std::string> invalid = {"not json", R"({"dips":{}})", R"([1,2])", "{}",
                                            "\xff\xfe"};
  for (const std::string& text : invalid) {
    write_text(path, text);
    DipResults r = load_dip_results(kDay, path);
    EXPECT_TRUE(r.dips.empty());
    ASSERT_TRUE(r.load_problem) << text;
    // Each damaged file is kept under a name of its own.
    const std::string bad = test::newest_damaged_copy(path);
    ASSERT_TRUE(bad.starts_with(path + ".bad-")) << bad;
    EXPECT_EQ(*r.load_problem,
              fmt::format("{} isn't valid: it was moved to {} and ZORV starts a new one; "
                          "the dips it held won't get a result",
                          path, bad));
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(read_text(bad), text);
    const std::string problem = *r.load_problem;
    EXPECT_EQ(take_dip_load_problem(r), problem);
    EXPECT_FALSE(r.load_problem);
  }
  DipResults r = load_dip_results(kDay, path);
  EXPECT_FALSE(take_dip_load_problem(r));
}

TEST_F(DipResultsFile, UnreadableFileIsMovedAside) {
  std::filesystem::create_directory(path);
  DipResults r = load_dip_results(kDay, path);
  ASSERT_TRUE(r.load_problem);
  EXPECT_TRUE(r.load_problem->starts_with(path + " can't be read ("));
  const std::string bad = test::newest_damaged_copy(path);
  EXPECT_TRUE(r.load_problem->ends_with("): it was moved to " + bad +
                                        " and ZORV starts a new one; the dips it held won't get "
                                        "a result"))
      << *r.load_problem;
  EXPECT_TRUE(std::filesystem::is_directory(bad));
  EXPECT_EQ(take_dip_load_problem(r).has_value(), true);
  EXPECT_FALSE(r.load_problem);
}

// Each damaged copy has a name of its own, so what lies under the old single ".bad" name no
// longer stands in the way: the folder and what it holds stay, the file is moved beside it.
TEST_F(DipResultsFile, AnOldCopyDoesNotStandInTheWay) {
  write_text(path, "junk");
  std::filesystem::create_directory(path + ".bad");
  write_text(path + ".bad/keep", "x");
  DipResults r = load_dip_results(kDay, path);
  ASSERT_TRUE(r.load_problem);
  const std::string bad = test::newest_damaged_copy(path);
  EXPECT_EQ(*r.load_problem, path + " isn't valid: it was moved to " + bad +
                                 " and ZORV starts a new one; the dips it held won't get a result");
  EXPECT_EQ(read_text(bad), "junk");
  EXPECT_EQ(read_text(path + ".bad/keep"), "x");
}

TEST_F(DipResultsFile, FailedSaveReportsOncePerRun) {
  const std::string blocked = dir.file("missing/zorv_dip_results.json");
  DipResults r;
  FakeAudit audit;
  cycle(r, audit, kDay, true, 0, 0);
  const auto first = save_dip_results(r, blocked);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(blocked + " could not be saved ("));
  EXPECT_TRUE(first->ends_with("): a restart would lose the dips waiting for their result"));
  EXPECT_TRUE(r.dirty);
  EXPECT_FALSE(save_dip_results(r, blocked));
  EXPECT_TRUE(r.dirty);
  EXPECT_FALSE(save_dip_results(r, path));
  EXPECT_FALSE(r.dirty);
  EXPECT_TRUE(file_exists(path));
}

}  // namespace
}  // namespace zorv
