// The built zorv against the stand-in market: the screen copy it leaves, and the snapshot file
// it writes only in the first fifteen seconds of a minute and only while the dashboard is on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/run_binary.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using demo::test::StandinMarks;
using demo::test::StandinRig;

std::map<std::string, std::string> screen_env(const StandinRig& rig, int64_t start, int cycles,
                                              std::string pelkat) {
  auto env = test::trading_run_env(rig.handle.base_url, start, cycles);
  env["ZORV_PELKAT"] = std::move(pelkat);
  env["ZORV_PELKAT_PORT"] = "0";
  return env;
}

size_t display_columns(const std::string& line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < line.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    n += cp > 0x1F2FF ? 2 : 1;
    i += len;
  }
  return n;
}

TEST(ScreenRun, LeavesAPlainScreenCopyAndSnapshotsInTheFirstFifteenSeconds) {
  test::TempDir dir;
  ASSERT_TRUE(demo::write_book_history(dir.path(), demo::kBookHistoryStartUnix).has_value());
  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  auto r =
      test::run_zorv({}, dir.path(), screen_env(rig, demo::kBookHistoryStartUnix, 12, "1"), 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string copy = test::read_text(dir.file("zorv_screen.txt"));
  ASSERT_FALSE(copy.empty());
  if (std::getenv("SCREEN_DUMP")) test::write_text(std::getenv("SCREEN_DUMP"), copy);
  EXPECT_FALSE(copy.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(copy.find('\x1b'), std::string::npos);
  EXPECT_EQ(copy.find("PELKAT"), std::string::npos);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < copy.size()) {
    const size_t end = copy.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a line without CRLF at byte " << start;
    lines.push_back(copy.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(ZORV screen copy · \d{4}-\d\d-\d\d \d\d:\d\d:\d\d · refreshes every cycle)")))
      << lines[0];
  EXPECT_EQ(lines[1], "");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_FALSE(!line.empty() && (line.back() == ' ' || line.back() == '\t')) << line;
    EXPECT_LE(display_columns(line), 120u) << line;
  }
  for (std::string_view section : {"NICEHASH MARKET", "PROFIT & FORECAST", "ORDER BOOK", "DECISION",
                                   "POSITIONS", "EVENT LOG", "LAST ACTION"})
    EXPECT_NE(copy.find(section), std::string::npos) << section;
  // The phone line goes to the console only.
  EXPECT_NE(r.out.find("PELKAT"), std::string::npos);

  const std::string snapshot = test::read_text(dir.file("zorv_pelkat_snapshot.json"));
  auto parsed = parse_json(snapshot);
  ASSERT_TRUE(parsed && parsed->is_object()) << snapshot;
  EXPECT_EQ(parsed->size(), 34u);
  const int64_t ts = parsed->value("ts", int64_t{-1});
  EXPECT_LE(floor_mod(ts, 60), 14) << ts;
  EXPECT_TRUE((*parsed)["pnl"].contains("today_pnl"));
  EXPECT_TRUE((*parsed)["pnl"].contains("loss_cap"));
  const std::map<std::string, std::vector<std::string>> block_keys = {
      {"pnl",
       {"today_spent", "today_pnl", "spend_cap", "loss_cap", "running_pnl", "running_spent",
        "charged", "fee_sats", "fee_share_pct", "credited", "verified", "audit", "pool_ths",
        "today_hist", "last_credit_ts"}},
      {"safety",
       {"kill", "frozen", "raises", "raise_sum", "max_raises", "creates", "max_creates",
        "chases_24h", "frozen_mins"}},
      {"brain", {"polls", "regime", "adaptive_park", "learn_hours", "learn_need", "depth_ths"}},
      {"market", {"hashrate", "miners", "orders", "paying", "change"}},
      {"profit",
       {"income", "max_safe", "breakeven", "target", "margin_now", "retarget_hours", "retarget_pct",
        "guard", "park", "hold", "ladder"}},
      {"braiins", {"mode", "trading", "mkt", "max_profitable", "hot_mins"}},
      {"mrr", {"mode", "auto", "books", "rentals", "top", "min_rig_ph"}},
      {"clore", {"mode", "auto", "books", "intel", "offers", "orders", "delivery"}},
      {"sell", {"gpu", "host_fee", "vast_fee", "pools", "fees"}},
      {"vast", {"mode", "live", "offers"}},
      {"octa", {"mode", "auto", "today", "limits"}},
      {"salad", {"mode", "learning"}},
      {"quant", {"bocpd", "clearing", "forecast", "kalman", "measured", "ou", "samples", "sd_now"}},
      {"radar", {"sources", "packet"}},
      {"btc", {"usd", "change_24h_pct", "alert_pct"}},
  };
  for (const auto& [block, keys] : block_keys)
    for (const std::string& key : keys)
      EXPECT_TRUE((*parsed)[block].contains(key)) << block << "." << key;
  EXPECT_TRUE((*parsed)["book"].is_array());
  EXPECT_FALSE((*parsed)["book"].empty());
}

TEST(ScreenRun, FarmWorkersAddTheWholeFarmCardAndTheFarmBlock) {
  test::TempDir dir;
  const int64_t start = demo::kBookHistoryStartUnix;
  ASSERT_TRUE(demo::write_book_history(dir.path(), start).has_value());
  const int64_t today = floor_div(start, 86400);
  test::write_text(dir.file("zorv_farm.json"), "{\"credit_at\":" + std::to_string(start - 1000) +
                                                   ",\"days\":[[" + std::to_string(today - 1) +
                                                   ",700],[" + std::to_string(today) +
                                                   ",300]],\"rate_sats_day\":1440}");
  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  auto env = screen_env(rig, start, 12, "1");
  env["ZORV_FARM_WORKERS"] = "btc:rig-01";
  env["ZORV_FARM_BEFORE_SATS"] = "5000";
  auto r = test::run_zorv({}, dir.path(), env, 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::vector<std::string> lines =
      test::lines_of(test::read_text(dir.file("zorv_screen.txt")));
  size_t labels = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(" INCOME")) labels = i;
  ASSERT_LT(labels + 1, lines.size());
  const std::string& label_line = lines[labels];
  EXPECT_TRUE(label_line.starts_with(" INCOME/EH·day│")) << label_line;
  size_t bars = 0;
  for (size_t at = label_line.find("│"); at != std::string::npos; at = label_line.find("│", at + 1))
    ++bars;
  EXPECT_EQ(bars, 7u) << label_line;  // eight cards
  EXPECT_TRUE(label_line.ends_with("WHOLE FARM\r")) << label_line;
  const std::string copy = test::read_text(dir.file("zorv_screen.txt"));
  EXPECT_NE(copy.find("   WHOLE FARM   today "), std::string::npos);
  EXPECT_NE(copy.find("FARM · TRAVOSKA"), std::string::npos);

  auto parsed = parse_json(test::read_text(dir.file("zorv_pelkat_snapshot.json")));
  ASSERT_TRUE(parsed && parsed->is_object());
  const Json& farm = (*parsed)["farm"];
  EXPECT_EQ(farm["on"], true) << farm;
  EXPECT_EQ(farm["rate_sats_day"].get<double>(), 1440) << farm;
  EXPECT_EQ(farm["since_day"], today - 1) << farm;
  EXPECT_EQ(farm["before_sats"].get<double>(), 5000) << farm;
  EXPECT_GE(farm["today_sats"].get<double>(), 300) << farm;
  EXPECT_GE(farm["total_sats"].get<double>(), 6000) << farm;
  EXPECT_EQ(farm.size(), 13u) << farm;
}

TEST(ScreenRun, CyclesInSecondsSixteenToFiftyEightWriteNoSnapshotFile) {
  test::TempDir dir;
  ASSERT_TRUE(demo::write_book_history(dir.path(), demo::kBookHistoryStartUnix).has_value());
  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  auto r = test::run_zorv({}, dir.path(), screen_env(rig, demo::kBookHistoryStartUnix + 16, 6, "1"),
                          120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(file_exists(dir.file("zorv_screen.txt")));
  EXPECT_FALSE(file_exists(dir.file("zorv_pelkat_snapshot.json")));
}

TEST(ScreenRun, DashboardOffNeverWritesTheSnapshotFile) {
  test::TempDir dir;
  ASSERT_TRUE(demo::write_book_history(dir.path(), demo::kBookHistoryStartUnix).has_value());
  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  auto r =
      test::run_zorv({}, dir.path(), screen_env(rig, demo::kBookHistoryStartUnix, 6, "0"), 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(file_exists(dir.file("zorv_screen.txt")));
  EXPECT_FALSE(file_exists(dir.file("zorv_pelkat_snapshot.json")));
  EXPECT_EQ(r.out.find("PELKAT "), std::string::npos);
}

}  // namespace
}  // namespace zorv
