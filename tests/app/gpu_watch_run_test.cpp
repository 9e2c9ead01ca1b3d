// The built zorv with the GPU-venue watch task beside the engine: what the snapshot shows of the
// Clore settings, and a run's simulated time with the GPU markets on or off.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using demo::test::StandinMarks;
using demo::test::StandinRig;

// Used both as the setting and as the text searched for in the outputs, so it must be a string
// that appears there for no other reason.
constexpr const char* kCloreKey = "clore-secret-4711";

// Holds the folder together with the results, so a test can put files in before run_gpu and read
// what the run left afterwards.
struct GpuRun {
  test::TempDir dir;
  test::RunResult result;
  Json snapshot;
};

// Fills a caller's object and returns void because it uses ASSERT macros. A failed ASSERT leaves
// only this function; the test itself goes on with whatever was filled in. A null markets writes
// no markets file, and files the run should find must be in place before the call.
void run_gpu(GpuRun& run, const char* markets, std::map<std::string, std::string> extra = {}) {
  // The book history and the run share this start, so the recorded books fit the simulated time.
  const int64_t start = demo::kBookHistoryStartUnix;
  ASSERT_TRUE(demo::write_book_history(run.dir.path(), start).has_value());
  if (markets) test::write_text(run.dir.file("zorv_markets.json"), markets);
  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  auto env = test::trading_run_env(rig.handle.base_url, start, 12, std::move(extra));
  // Set after the extra settings are merged, so a test can't override these two by accident.
  env["ZORV_PELKAT"] = "1";
  env["ZORV_PELKAT_PORT"] = "0";
  run.result = test::run_zorv({}, run.dir.path(), env, 120s);
  ASSERT_EQ(run.result.exit_code, 0) << run.result.out << run.result.err;
  // A snapshot that doesn't parse becomes a null value, which the is_object check then turns into
  // a failure.
  run.snapshot =
      parse_json(test::read_text(run.dir.file("zorv_pelkat_snapshot.json"))).value_or(Json());
  ASSERT_TRUE(run.snapshot.is_object());
}

TEST(GpuWatchRun, SnapshotShowsTheCloreSettingsAndNoKey) {
  GpuRun run;
  run_gpu(run, R"({"clore":"watch"})",
          {{"ZORV_CLORE_KEY", std::string(" ") + kCloreKey + " "},
           {"ZORV_CLORE_MIN_RELIABILITY", "150"},
           {"ZORV_CLORE_AUTOBID", "false"},
           {"ZORV_CLORE_AUTOSTOP", "0"},
           {"ZORV_CLORE_HOLD_HOURS", "0.1"},
           {"ZORV_CLORE_COIN", " kas "},
           {"ZORV_CLORE_WORKER", "rig9"}});
  const Json& clore = run.snapshot["clore"];
  EXPECT_EQ(clore["has_key"], true) << clore;
  // 150 was asked for and 100 is shown: the value is capped. The hold time below is raised in the
  // same way, from 0.1 to the floor of 0.5.
  EXPECT_EQ(clore["min_rel"].get<double>(), 100) << clore;
  // The word "false" does not switch auto-bid off, while the "0" given for auto-stop does.
  EXPECT_EQ(clore["autobid"], true) << clore;
  EXPECT_EQ(clore["autostop"], false) << clore;
  EXPECT_EQ(clore["hold_hours"].get<double>(), 0.5) << clore;
  EXPECT_EQ(clore["coin"], "KAS") << clore;
  EXPECT_EQ(clore["worker"], "rig9") << clore;
  // This and the daily budget were not set, so the numbers are the defaults.
  EXPECT_EQ(clore["max_sats_day"].get<double>(), 150000) << clore;
  EXPECT_EQ(clore["budget_sats_day"].get<double>(), 500000) << clore;
  // The key was given with spaces around it, and the search is for the bare key, so it is found
  // whether or not it was trimmed before being written.
  for (const char* file : {"zorv_pelkat_snapshot.json", "zorv_screen.txt", "zorv_events.log"})
    EXPECT_EQ(test::read_text(run.dir.file(file)).find(kCloreKey), std::string::npos) << file;
  EXPECT_EQ(run.result.out.find(kCloreKey), std::string::npos);
}

// The screen line that starts with the label, or an empty text.
std::string screen_line(const GpuRun& run, std::string_view label) {
  // The label may stand anywhere in the line, and the first line that holds it is returned.
  for (const std::string& line : test::lines_of(test::read_text(run.dir.file("zorv_screen.txt"))))
    if (line.find(label) != std::string::npos) return line;
  return {};
}

TEST(GpuWatchRun, TheCloreMemoryShowsInTheSnapshotScreenAndLossCap) {
  GpuRun run;
  // Dates the stored books by the run's simulated day in whole UTC days, not by the real date.
  const int64_t today = demo::kBookHistoryStartUnix / 86'400;
  test::write_text(
      run.dir.file("zorv_clore_intel.json"),
      R"({"bandit":{"a":[1,5,1,1,1],"b":[1,2,1,1,1]},"books":{"charged":0.0001,"credited":0.00005,"day":)" +
          std::to_string(today) +
          R"(,"rentals":1},"delivery":{"RTX 4090":0.8},"quant":{"rivals":{"11":{"countered":2.5,"hi":0,"lo":2}}},"rivals":{"11":{"last_ts":1,"max_usd":2,"wars":3}},"worker_seen":true})");
  test::write_text(run.dir.file("zorv_clore_state.json"), "not json");
  run_gpu(run, R"({"clore":"watch"})", {{"ZORV_CLORE_KEY", kCloreKey}});
  const Json& clore = run.snapshot["clore"];
  // Stored in BTC, shown in sats: 0.0001 * 100,000,000 = 10000, and 0.00005 gives 5000.
  EXPECT_EQ(clore["books"]["charged_sats"].get<double>(), 10000) << clore;
  EXPECT_EQ(clore["books"]["credited_sats"].get<double>(), 5000) << clore;
  EXPECT_EQ(clore["books"]["rentals"], 1) << clore;
  EXPECT_EQ(clore["delivery"]["RTX 4090"].get<double>(), 80) << clore;
  // Each pair in the stored a and b lists starts at 1 and 1, so only the excess counts: the second
  // pair, 5 and 2, gives 4 + 1 = 5 trials and the others none. That pair is also the best step,
  // 0.04.
  EXPECT_EQ(clore["intel"]["war_trials"].get<double>(), 5) << clore;
  EXPECT_EQ(clore["intel"]["war_best_step"].get<double>(), 0.04) << clore;
  EXPECT_EQ(clore["intel"]["profiled"], 1) << clore;
  EXPECT_EQ(clore["intel"]["bots"], 1) << clore;
  EXPECT_EQ(clore["intel"]["bracketed"], 1) << clore;
  EXPECT_NE(screen_line(run, "WAR GAME").find("5 scored war moves · best step +4%"),
            std::string::npos)
      << screen_line(run, "WAR GAME");
  // Credited minus charged is 0.00005 - 0.0001 = -0.00005 BTC, so the stored Clore loss reaches
  // the total over all markets.
  EXPECT_NE(screen_line(run, "ALL MARKETS").find("-0.00005000 BTC"), std::string::npos)
      << screen_line(run, "ALL MARKETS");
  // The damaged state file is kept for the rebuild, and said so.
  EXPECT_EQ(test::read_text(run.dir.file("zorv_clore_state.json")), "not json");
  EXPECT_NE(test::read_text(run.dir.file("zorv_events.log"))
                .find("zorv_clore_state.json is damaged or from another version"),
            std::string::npos);
}

TEST(GpuWatchRun, AFreshCloreLearnerHasScoredNoWarMoves) {
  GpuRun run;
  run_gpu(run, R"({"clore":"watch"})", {{"ZORV_CLORE_KEY", kCloreKey}});
  EXPECT_NE(screen_line(run, "WAR GAME").find("no war moves scored yet"), std::string::npos)
      << screen_line(run, "WAR GAME");
  EXPECT_EQ(run.snapshot["clore"]["intel"]["war_trials"].get<double>(), 0);
  // Unlike the damaged file in the test above, there was no state file here, and a watch run must
  // not create one.
  EXPECT_FALSE(std::filesystem::exists(run.dir.file("zorv_clore_state.json")));
}

TEST(GpuWatchRun, TheRunEndsAtTheSameSimulatedTimeWithGpuMarketsOnOrOff) {
  GpuRun off;
  // No markets file at all, so the default modes apply.
  run_gpu(off, nullptr);
  GpuRun on;
  run_gpu(on, R"({"clore":"watch","octa":"watch","salad":"live","vast":"watch"})",
          {{"ZORV_FARM_WORKERS", "btc:rig-01"}});
  // Without this, two snapshots that both lack the time would compare equal and the test would
  // prove nothing.
  ASSERT_TRUE(off.snapshot["ts"].is_number());
  EXPECT_EQ(on.snapshot["ts"], off.snapshot["ts"]);
}

}  // namespace
}  // namespace zorv
