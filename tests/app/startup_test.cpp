// Black-box tests of the start-up sequence against a loopback stand-in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/envfile.hpp"
#include "platform/json.hpp"
#include "support/market_relay.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::lines_of;
using test::one_cycle_env;
using test::run_zorv;

TEST(StartupRun, FreshFolderWritesStartRecordAndNotice) {
  test::TempDir dir;
  auto r = run_zorv({}, dir.path(), one_cycle_env(), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const auto audit = lines_of(test::read_text(dir.file("zorv_audit.jsonl")));
  ASSERT_GE(audit.size(), 1u);
  auto start = parse_json(audit[0]);
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["event_type"], "START");
  EXPECT_EQ((*start)["seq"], 1);
  EXPECT_EQ((*start)["prev_hash"], std::string(64, '0'));
  EXPECT_EQ((*start)["version"], "1.10.2");
  EXPECT_EQ((*start)["mode"], "dry-run");
  EXPECT_EQ((*start)["ts"], "2026-01-01T00:00:00+00:00");

  const std::string events = test::read_text(dir.file("zorv_events.log"));
  EXPECT_NE(events.find("2026-01-01T00:00:00+00:00 started (dry run) \u00b7 ZORV 1.10.2\n"),
            std::string::npos)
      << events;

  auto verify = run_zorv({"--verify-audit"}, dir.path(), {{"ZORV_PELKAT", "0"}});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
  EXPECT_NE(verify.out.find("AUDIT OK \u00b7 zorv_audit.jsonl"), std::string::npos) << verify.out;
}

TEST(StartupRun, NiceHashRequestsInOrderAndBuyInfoFailureDoesNotStopTheStart) {
  test::ScriptedServer standin;
  standin.route("GET", "/api2.nicehash.com/api/v2/time", [](const auto&) {
    return test::ScriptedServer::Response{200, R"({"serverTime":1767225600500})"};
  });
  standin.route("GET", "/api2.nicehash.com/main/api/v2/mining/algorithms", [](const auto&) {
    return test::ScriptedServer::Response{
        200,
        R"({"miningAlgorithms":[{"algorithm":"SHA256ASICBOOST","marketFactor":"1000000000000000000","displayMarketFactor":"EH","priceDownStep":"-0.0001"}]})"};
  });
  test::TempDir dir;
  auto r = run_zorv({}, dir.path(), one_cycle_env({{"ZORV_SIM_API", standin.base_url()}}), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto reqs = standin.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api2.nicehash.com/api/v2/time");
  EXPECT_EQ(reqs[1].path, "/api2.nicehash.com/main/api/v2/mining/algorithms");
  EXPECT_EQ(reqs[2].path, "/api2.nicehash.com/main/api/v2/public/buy/info");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].header("User-Agent"), "zorv/1.10.2");
  EXPECT_TRUE(test::read_text(dir.file("zorv_audit.jsonl")).find("\"START\"") != std::string::npos);
}

TEST(StartupRun, LeavesNoLockBehindAndASecondStartWorks) {
  test::TempDir dir;
  for (int i = 0; i < 2; ++i) {
    auto r = run_zorv({}, dir.path(), one_cycle_env(), 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  const auto audit = lines_of(test::read_text(dir.file("zorv_audit.jsonl")));
  size_t starts = 0;
  for (const auto& line : audit)
    if (line.find("\"event_type\":\"START\"") != std::string::npos) ++starts;
  EXPECT_EQ(starts, 2u);
}

TEST(StartupRun, MissingKeysOrNonNumberSettingStartInWatchOnly) {
  test::TempDir dir;
  test::write_text(dir.file("zorv.env"), "ZORV_MAX_ORDERS=two\n");
  auto r = run_zorv(
      {}, dir.path(),
      one_cycle_env(
          {{"DRY_RUN", "0"}, {"NH_API_KEY", "k"}, {"NH_API_SECRET", "s"}, {"NH_ORG_ID", "o"}}),
      60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("WATCH-ONLY until fixed: ZORV_MAX_ORDERS in zorv.env is not a number."),
            std::string::npos)
      << r.out;
  EXPECT_NE(test::read_text(dir.file("zorv_audit.jsonl")).find("\"mode\":\"dry-run\""),
            std::string::npos);

  test::TempDir dir2;
  auto live = run_zorv(
      {}, dir2.path(),
      one_cycle_env(
          {{"DRY_RUN", "0"}, {"NH_API_KEY", "k"}, {"NH_API_SECRET", "s"}, {"NH_ORG_ID", ""}}),
      60s);
  ASSERT_EQ(live.exit_code, 0) << live.err;
  EXPECT_NE(test::read_text(dir2.file("zorv_audit.jsonl")).find("\"mode\":\"dry-run\""),
            std::string::npos);
}

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(StartupRun, AnEnvFileThatIsNotTextIsNamedOnceAndScannedForNothing) {
  test::TempDir dir;
  const std::string text =
      "NH_API_SECRET=plain-secret-value\nZORV_MAX_ORDRES=3\nZORV_MAX_ORDERS=two\nZT_NOTE=caf\xE9\n";
  test::write_text(dir.file("zorv.env"), text);
  auto r = run_zorv({}, dir.path(), one_cycle_env(), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string warning = std::string(kEnvNotTextWarning);
  EXPECT_EQ(count_of(r.out, "WARNING: " + warning + "\n"), 1u) << r.out;
  EXPECT_EQ(count_of(test::read_text(dir.file("zorv_events.log")), warning), 1u);
  // No setting taken, no name or number checked, nothing sealed or rewritten.
  EXPECT_EQ(r.out.find("setting(s) from zorv.env"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ZORV_MAX_ORDRES"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WATCH-ONLY until fixed"), std::string::npos) << r.out;
  EXPECT_EQ(test::read_text(dir.file("zorv.env")), text);
}

TEST(StartupRun, KillFlagFromAnEarlierRunIsKeptAsWritten) {
  test::TempDir dir;
  test::write_text(dir.file("zorv_KILLED.flag"), "  daily loss cap hit \n");
  auto r = run_zorv({}, dir.path(), one_cycle_env(), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::read_text(dir.file("zorv_KILLED.flag")), "  daily loss cap hit \n");
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// 2026-01-01 is UTC day 20454; the seeded files belong to it or to the day before.
constexpr int64_t kStartDay = 20454;

TEST(StartupLoaders, SeededStateFilesAreInEffect) {
  test::TempDir dir;
  // Yesterday's ledger with time booked: the first update closes it into the ledger.
  test::write_text(dir.file("zorv_ledger_state.json"),
                   fmt::format(R"({{"clear_secs":0,"clear_w":0,"cost":0.0001,"day":{},)"
                               R"("eh_days":0.0002,"hp_secs":0,"hp_w":0,"kills":0,"s_billed":0,)"
                               R"("s_credited":0,"s_model":0,"s_spent":0,"secs":3600}})",
                               kStartDay - 1));
  // Today's totals from an earlier run of the same day.
  test::write_text(dir.file("zorv_today.json"),
                   fmt::format(R"({{"creates":2,"day":{},"pnl":0.0,"spent":0.0005}})", kStartDay));
  test::write_text(dir.file("zorv_nh_placed.json"), R"({"orders":["abc-1"]})");
  test::MarketRelay relay;
  auto r = run_zorv({}, dir.path(), test::run_env(relay, 1), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const auto csv = lines_of(test::read_text(dir.file("zorv_ledger.csv")));
  ASSERT_EQ(csv.size(), 2u);
  EXPECT_EQ(csv[0],
            "date,hours,spent_btc,billed_btc,credited_btc,verified_pnl_btc,model_pnl_btc,eh_days,"
            "avg_paid_price,avg_clearing_price,avg_hashprice,kill_events");
  EXPECT_TRUE(csv[1].starts_with("2025-12-31,1.00,")) << csv[1];
  const std::string audit = test::read_text(dir.file("zorv_audit.jsonl"));
  EXPECT_NE(audit.find("\"event_type\":\"LEDGER_DAY\""), std::string::npos);
  EXPECT_NE(audit.find("\"venue\":\"nicehash\""), std::string::npos);

  auto today = parse_json(test::read_text(dir.file("zorv_today.json")));
  ASSERT_TRUE(today);
  EXPECT_EQ((*today)["creates"], 2);
  EXPECT_EQ((*today)["day"], kStartDay);
  EXPECT_EQ(test::read_text(dir.file("zorv_nh_placed.json")), R"({"orders":["abc-1"]})");
}

TEST(StartupLoaders, BrokenStateFilesNeverStopTheStart) {
  test::TempDir dir;
  for (const char* name : {"zorv_today.json", "zorv_nh_placed.json", "zorv_ledger_state.json",
                           "zorv_nh_books.json", "zorv_btc_watch.json", "zorv_dip_results.json",
                           "zorv_markets.json", "zorv_brain.json", "zorv_kill_cancel_due.json"})
    test::write_text(dir.file(name), "{ not json");
  test::MarketRelay relay;
  auto r = run_zorv({}, dir.path(), test::run_env(relay, 2), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(test::read_text(dir.file("zorv_audit.jsonl")).find("\"START\""), std::string::npos);
  // The damaged profit-window results are moved aside and named in one sentence.
  EXPECT_TRUE(test::read_text(dir.file("zorv_events.log")).find("zorv_dip_results.json") !=
              std::string::npos);
}

}  // namespace
}  // namespace zorv
