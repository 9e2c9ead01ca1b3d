// The built zorv against the stand-in market: the screen copy it leaves, and the snapshot file
// it writes only in the first fifteen seconds of a minute and only while the dashboard is on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
        "today_hist", "last_credit_ts", "order_fee_sats", "today_since"}},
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
      {"salad", {"mode", "auto", "today", "limits"}},
      {"quant", {"bocpd", "clearing", "forecast", "kalman", "measured", "ou", "samples", "sd_now"}},
      {"radar", {"sources", "packet"}},
      {"btc", {"usd", "change_24h_pct", "alert_pct"}},
  };
  for (const auto& [block, keys] : block_keys)
    for (const std::string& key : keys)
      EXPECT_TRUE((*parsed)[block].contains(key)) << block << "." << key;
  EXPECT_TRUE((*parsed)["book"].is_array());
  EXPECT_FALSE((*parsed)["book"].empty());
  EXPECT_TRUE((*parsed)["salad"]["auto"].contains("learning"));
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
  // The farm step booked the stored rate's last 600 s, then found no BTC price to value the
  // farm with, so nothing is counted from there on.
  EXPECT_EQ(farm["rate_sats_day"].get<double>(), 0) << farm;
  EXPECT_EQ(farm["note"], "waiting for a fresh BTC price to value the farm") << farm;
  EXPECT_EQ(farm["today_sats"].get<double>(), 310) << farm;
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

// Every ".tmp" file under the folder.
std::vector<std::string> side_files(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.path().string().ends_with(".tmp")) out.push_back(entry.path().string());
  return out;
}

// The QUANT DESK section of a screen copy, its folded lines joined again.
std::string quant_desk_text(const std::string& copy) {
  const size_t from = copy.find("QUANT DESK");
  const size_t to = copy.find("MARKETS", from);
  if (from == std::string::npos || to == std::string::npos) return {};
  return std::regex_replace(copy.substr(from, to - from), std::regex("\r\n {16}"), " ");
}

TEST(ScreenRun, TheSnapshotQuantDeskHoldsTheFiguresTheScreenShows) {
  test::TempDir dir;
  const int64_t start = demo::kBookHistoryStartUnix;
  // The recorded day with a three-hour hole in it: the week series keeps the samples from
  // before the hole, which the model's own counter starts again after.
  ASSERT_TRUE(demo::write_book_history(dir.path(), start).has_value());
  const std::string history_file = dir.file(std::string(demo::kBookHistoryFileName));
  std::string kept;
  for (const std::string& line : test::lines_of(test::read_text(history_file))) {
    auto parsed = parse_json(line);
    ASSERT_TRUE(parsed) << line;
    const int64_t t = (*parsed)["t"].get<int64_t>();
    if (t < start - 15 * 3600 || t >= start - 12 * 3600) kept += line + "\n";
  }
  test::write_text(dir.file("zorv_book_20270115.jsonl"), kept);
  std::filesystem::remove(history_file);
  // Forty hours of pool credits for the delivery filter: 1000 sats billed an hour, 95% credited.
  std::string snaps;
  for (int h = 40; h >= 0; --h) {
    const double billed = (40 - h) * 0.00001;
    snaps += fmt::format("{}[{},{},{}]", snaps.empty() ? "" : ",", start - 3600 * h,
                         billed * (0.95 + 0.01 * (h % 3)), billed);
  }
  test::write_text(dir.file("zorv_brain.json"), "{\"calib_snaps\":[" + snaps + "]}");

  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  auto env = screen_env(rig, start, 3, "1");
  env["TZ"] = "UTC";
  auto r = test::run_zorv({}, dir.path(), env, 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string copy = test::read_text(dir.file("zorv_screen.txt"));
  auto parsed = parse_json(test::read_text(dir.file("zorv_pelkat_snapshot.json")));
  ASSERT_TRUE(parsed && parsed->is_object());
  // The same cycle: the copy's header time is the snapshot's time.
  const int64_t ts = (*parsed)["ts"].get<int64_t>();
  std::string stamp = rfc3339_utc(UtcTime{ts, 0}).substr(0, 19);  // "YYYY-MM-DDTHH:MM:SS"
  stamp[10] = ' ';
  ASSERT_NE(copy.find("· " + stamp + " ·"), std::string::npos) << ts << "\n" << copy.substr(0, 80);

  const Json& q = (*parsed)["quant"];
  const std::string desk = quant_desk_text(copy);
  ASSERT_FALSE(desk.empty()) << copy;
  auto shows = [&](const std::string& piece) {
    EXPECT_NE(desk.find(piece), std::string::npos) << piece << "\n" << desk;
  };
  auto num = [](const Json& j, const char* key) { return j.at(key).get<double>(); };

  const Json& bocpd = q["bocpd"];
  ASSERT_TRUE(bocpd.is_object()) << q;
  shows(fmt::format("current regime {:.1f} h", num(bocpd, "run_h")));
  shows(fmt::format("level {:.4f}", num(bocpd, "level")));
  shows(fmt::format("last 80 min) {:.0f}%", num(bocpd, "p1h") * 100));

  const Json& ou = q["ou"];
  ASSERT_TRUE(ou.is_object()) << q;
  const double half = num(ou, "half_life_h");
  shows(half < 1 ? fmt::format("half-life {:.0f} min", half * 60)
                 : fmt::format("half-life {:.1f} h", half));
  shows(fmt::format("mean {:.4f} ± {:.4f}", num(ou, "mu"), num(ou, "s")));
  shows(fmt::format("DF t {:.1f} {}", num(ou, "df_t"),
                    ou["sig"].get<bool>() ? "(significant)" : "(random walk)"));

  const Json& forecast = q["forecast"];
  ASSERT_TRUE(forecast.is_object()) << q;
  shows(fmt::format("30 min ahead {:.4f}  80% band {:.4f} .. {:.4f}", num(forecast, "mid"),
                    num(forecast, "lo"), num(forecast, "hi")));

  const Json& kalman = q["kalman"];
  ASSERT_TRUE(kalman.is_object()) << q;
  shows(fmt::format("Kalman · {:.3f} ± {:.3f} from {} h of credits", num(kalman, "x"),
                    num(kalman, "sd"), kalman["hours"].get<int64_t>()));
  EXPECT_GE(kalman["hours"].get<int64_t>(), 12) << q;
  EXPECT_EQ(q["measured"], true) << q;
  EXPECT_EQ(num(q, "sd_now"), num(kalman, "sd")) << q;
  shows(fmt::format("error band now MEASURED ({:.1f}%)", num(q, "sd_now") * 100));
  EXPECT_EQ(desk.find("MEASURED (0.0%)"), std::string::npos) << desk;

  // The week series counts every ten-minute sample of the recordings, the quant report's count.
  auto report = test::run_zorv({"--quant-report"}, dir.path(), {});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report.out, m, std::regex(R"(\n   (\d+) ten-minute samples)")))
      << report.out;
  const int64_t replayed = std::stoll(m[1]);
  EXPECT_GT(replayed, 12 * 6);  // more than the stretch after the hole
  const int64_t samples = q["samples"].get<int64_t>();
  EXPECT_GE(samples, replayed) << q;
  EXPECT_LE(samples, replayed + 1) << q;  // the run's own cycles may add one

  EXPECT_EQ(side_files(dir.path()), std::vector<std::string>());
}

TEST(ScreenRun, NoSideFileIsLeftAfterEveryCycleOrAtTheEnd) {
  for (int cycles : {1, 2, 5}) {
    test::TempDir dir;
    ASSERT_TRUE(demo::write_book_history(dir.path(), demo::kBookHistoryStartUnix).has_value());
    StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
    auto r = test::run_zorv({}, dir.path(),
                            screen_env(rig, demo::kBookHistoryStartUnix, cycles, "1"), 120s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(file_exists(dir.file("zorv_screen.txt")));
    EXPECT_TRUE(file_exists(dir.file("zorv_pelkat_snapshot.json")));
    EXPECT_EQ(side_files(dir.path()), std::vector<std::string>()) << cycles << " cycle(s)";
  }
}

}  // namespace
}  // namespace zorv
