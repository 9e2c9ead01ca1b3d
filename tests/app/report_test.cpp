#include "app/report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::write_text;

const std::map<std::string, std::string> kDecember{{"ZORV_SIM_START_MS", "1797336000000"}};

LedgerRow day(std::string date, double verified, double billed = 0.01) {
  LedgerRow r;
  r.date = std::move(date);
  r.hours = 24;
  r.billed_btc = billed;
  r.verified_pnl_btc = verified;
  return r;
}

TEST(ReportMetrics, DrawdownSharpeAndEmptyRows) {
  const auto m = compute_report_metrics(
      {day("2026-12-01", 0.001), day("2026-12-02", -0.003), day("2026-12-03", 0.001)});
  EXPECT_NEAR(m.max_drawdown, 0.003, 1e-12);
  EXPECT_EQ(m.win_days, 2u);
  EXPECT_TRUE(m.sharpe);
  const auto same = compute_report_metrics({day("a", 0.001), day("b", 0.001)});
  EXPECT_FALSE(same.sharpe);  // variance 0
  const auto none = compute_report_metrics({});
  EXPECT_EQ(none.days, 0u);
  EXPECT_FALSE(none.avg_paid_price);
  const auto unbilled = compute_report_metrics({day("a", 0.001, 0), day("b", 0.002, 0)});
  EXPECT_EQ(unbilled.return_on_spend, 0);
  EXPECT_FALSE(unbilled.sharpe);
}

TEST(ReportMetrics, BaseNamesStayInTheFolder) {
  EXPECT_EQ(report_base_name("2026-12"), "zorv_report_2026-12");
  EXPECT_EQ(report_base_name("All time"), "zorv_report_all_time");
  EXPECT_EQ(report_base_name("../x"), "zorv_report_.._x");
  EXPECT_EQ(report_base_name("a/b\\c"), "zorv_report_a_b_c");
}

class ReportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_.file("zorv_ledger.csv"),
               "date,hours,spent_btc,billed_btc,credited_btc,verified_pnl_btc,model_pnl_btc,"
               "eh_days,avg_paid_price,avg_clearing_price,avg_hashprice,kill_events\n"
               "2026-11-30,24,0.01,0.01,0.011,0.001,0.0005,0.02,0.45,0.46,0.5,0\n"
               "2026-12-01,24,0.01,0.01,0.012,0.002,0.0005,0.02,0.45,,0.5,1\n");
  }
  test::TempDir dir_;
};

TEST_F(ReportRun, DecemberAloneWithOneRow) {
  auto r = test::run_zorv({"--report"}, dir_.path(), kDecember);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "2026-12 · 1 day(s) · verified P/L +200000 sats · return on spend +20.00% · max "
            "drawdown 0 sats\nWrote zorv_report_2026-12.html (open it in a browser; Print -> Save "
            "as PDF) and zorv_report_2026-12.json\n");
  const std::string html = read_text(dir_.file("zorv_report_2026-12.html"));
  EXPECT_NE(html.find("needs ≥ 2 days"), std::string::npos);
  EXPECT_NE(html.find("Short history: 1 day(s)."), std::string::npos);
  EXPECT_NE(html.find("not present in this installation"), std::string::npos);
  const auto json = parse_json(read_text(dir_.file("zorv_report_2026-12.json")));
  ASSERT_TRUE(json);
  EXPECT_TRUE((*json)["summary"]["sharpe_annualised"].is_null());
  EXPECT_EQ((*json)["summary"]["days"], 1);
  EXPECT_EQ((*json)["daily"][0]["date"], "2026-12-01");
  EXPECT_TRUE((*json)["daily"][0]["avg_clearing_price"].is_null());
}

TEST_F(ReportRun, LabelsAreEscapedAndFilesStayInTheFolder) {
  auto r = test::run_zorv({"--report", "<&"}, dir_.path(), kDecember);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string html = read_text(dir_.file("zorv_report___.html"));
  EXPECT_NE(html.find("<title>ZORV performance report · &lt;&amp;</title>"), std::string::npos);
  r = test::run_zorv({"--report", "../x"}, dir_.path(), kDecember);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(file_exists(dir_.file("zorv_report_.._x.html")));
  EXPECT_TRUE(file_exists(dir_.file("zorv_report_.._x.json")));
}

TEST_F(ReportRun, AnUnfinishedDayOfHalfAnHourIsListedSoFar) {
  write_text(dir_.file("zorv_ledger_state.json"), R"({"day":20802,"secs":1800})");
  auto r = test::run_zorv({"--report", "all"}, dir_.path(), kDecember);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto json = parse_json(read_text(dir_.file("zorv_report_all_time.json")));
  ASSERT_TRUE(json);
  ASSERT_EQ((*json)["daily"].size(), 3u);
  EXPECT_EQ((*json)["daily"][2]["date"], "2026-12-15 (so far)");
  EXPECT_EQ((*json)["daily"][2]["hours"], 0.5);
  EXPECT_EQ((*json)["period"], "All time");
}

// The command only reads: a damaged state file is named and left as it is, no copy made, and the
// unfinished day, which needs both files, is left out of the figures.
TEST_F(ReportRun, ADamagedStateFileIsNamedAndNoFileButTheReportIsWritten) {
  struct Case {
    const char* file;
    std::string_view bytes;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"zorv_ledger_state.json", R"({"day":)", "not valid JSON"},
      {"zorv_ledger_state.json", "[20802]", "not a JSON object"},
      {"zorv_ledger_state.json", R"({"day":20802,"day":20803})", "holds the key \"day\" twice"},
      {"zorv_brain.json", R"({"polls":)", "not valid JSON"},
      {"zorv_brain.json", "\xff\xfe{}", "not UTF-8 text"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.file) + " holding " + std::string(c.bytes);
    test::TempDir dir;
    write_text(dir.file("zorv_ledger.csv"), read_text(dir_.file("zorv_ledger.csv")));
    write_text(dir.file("zorv_ledger_state.json"), R"({"day":20802,"secs":1800})");
    write_text(dir.file(c.file), c.bytes);
    std::vector<std::string> expected = test::folder_listing(dir.path());
    expected.push_back("zorv_report_all_time.html");
    expected.push_back("zorv_report_all_time.json");
    std::sort(expected.begin(), expected.end());
    auto r = test::run_zorv({"--report", "all"}, dir.path(), kDecember);
    EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.err,
              std::string(c.file) + " is damaged (" + c.why + "); the figures below leave it out\n")
        << what;
    EXPECT_TRUE(r.out.starts_with("All time · 2 day(s) · verified P/L +300000 sats")) << r.out;
    EXPECT_EQ(test::folder_listing(dir.path()), expected) << what;
    EXPECT_EQ(read_text(dir.file(c.file)), c.bytes) << what;
    const auto json = parse_json(test::read_text_or_empty(dir.file("zorv_report_all_time.json")));
    ASSERT_TRUE(json) << what;
    EXPECT_EQ((*json)["daily"].size(), 2u) << what;
  }
}

TEST_F(ReportRun, AFileItCannotWriteIsNamedAndOnlyTheOtherIsSaidWritten) {
  struct Case {
    const char* what;
    const char* blocked;  // the report file something else stands in place of
    std::function<void(const std::string& path)> plant;
    const char* wrote;   // the "Wrote" line, or empty
    const char* reason;  // a piece of the stated reason
  };
  const std::string html = "zorv_report_2026-12.html", json = "zorv_report_2026-12.json";
  const std::vector<Case> cases = {
      {"a link in place of the page", "zorv_report_2026-12.html",
       [](const std::string& p) { ASSERT_EQ(::symlink("elsewhere", p.c_str()), 0); },
       "Wrote zorv_report_2026-12.json\n", "symbolic link"},
      {"a folder named as the figures", "zorv_report_2026-12.json",
       [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
       "Wrote zorv_report_2026-12.html (open it in a browser; Print -> Save as PDF)\n",
       "not a regular file"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    write_text(dir.file("zorv_ledger.csv"), read_text(dir_.file("zorv_ledger.csv")));
    c.plant(dir.file(c.blocked));
    auto r = test::run_zorv({"--report"}, dir.path(), kDecember);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.out.find(c.wrote), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.find(" and zorv_report_2026-12.json"), std::string::npos) << c.what;
    EXPECT_NE(r.err.find(std::string("Could not write ") + c.blocked + ": "), std::string::npos)
        << c.what << "\n"
        << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << "\n" << r.err;
    const std::string other = c.blocked == html ? json : html;
    EXPECT_TRUE(file_exists(dir.file(other))) << c.what;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << c.what << ": " << entry.path();
  }
  // A folder that takes no new files: neither is written and neither is said to be.
  test::TempDir dir;
  write_text(dir.file("zorv_ledger.csv"), read_text(dir_.file("zorv_ledger.csv")));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  auto r = test::run_zorv({"--report"}, dir.path(), kDecember);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("Wrote"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Could not write " + html + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Could not write " + json + ": "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zorv
