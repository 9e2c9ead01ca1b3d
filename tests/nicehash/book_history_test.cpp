#include "nicehash/book_recordings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "nicehash/orderbook.hpp"
#include "nicehash/snapshot_lowest.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::TempDir;
using test::write_text;

constexpr int64_t kT = 20454LL * 86400;  // 2026-01-01 00:00 UTC
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SnapshotLowest, LevelsThatQualify) {
  struct Case {
    const char* lv;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {R"([[0.47,0.002,0,9],[0.45,0.002,0,5],[0.46,0.01,0,50]])", 0.45},
      {R"([[0.44,0.002,0,4],[0.46,0.002,0,5]])", 0.46},        // too few miners
      {R"([[0.44,0.0009,0,9],[0.46,0.001,0,5]])", 0.46},       // too little speed
      {R"([[0.44,0.00095,0,9]])", 0.44},                       // rounds up to 0.0010
      {R"([[0.44,0.00094,0,9]])", std::nullopt},               // rounds down to 0.0009
      {R"([[0.44," 0.002 ",0,9]])", 0.44},                     // speed as a text
      {R"([["0.43","0.002",0,9]])", 0.43},                     // price as a text
      {R"([[0.44,"fast",0,9]])", std::nullopt},                // no number in the text
      {R"([[0.44,0.002,0,-9]])", std::nullopt},                // negative miners count 0
      {R"([[0.44,0.002,0,9.0]])", std::nullopt},               // miners must be an integer
      {R"([[0.44,0.002,0]])", std::nullopt},                   // no miner count
      {R"([[0.44,0.002],{"a":1},7,[0.45,0.002,0,5]])", 0.45},  // short and odd items
      {R"([[1e27,0.002,0,5],[0.5,0.002,0,5]])", 0.0},          // huge price counts 0
      {R"([[0.44,1e27,0,5]])", std::nullopt},                  // huge speed counts 0
      {R"([[0.44,"inf",0,5]])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"0":[0.44,0.002,0,5]})", std::nullopt},
      {R"("x")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto lv = parse_json(c.lv);
    ASSERT_TRUE(lv) << c.lv;
    EXPECT_EQ(snapshot_lowest_supported(*lv, 0.001, 5), c.expected) << c.lv;
  }
  // With no miner minimum a level with no miners qualifies.
  EXPECT_EQ(snapshot_lowest_supported(*parse_json(R"([[0.44,0.002,0,0]])"), 0.001, 0), 0.44);
}

TEST(SnapshotLowest, TradingLimitsOverload) {
  const auto lv = parse_json(R"([[0.44,0.002,0,5],[0.42,0.5,0,500],[0.40,0.0,0,0]])");
  const TradingLimits& limits = trading_limits();
  EXPECT_EQ(snapshot_lowest_supported(*lv),
            snapshot_lowest_supported(*lv, limits.min_speed_ehs, limits.min_miners));
}

// ---- Market history ----

TEST(MarketHistory, LoadsSevenDaysOfRecordings) {
  TempDir dir;
  const int64_t now = kT + 86400;
  const int64_t cutoff = now - 604800;
  const std::string lv_45 = R"([[0.45,0.002,0,5]])";
  const std::string lv_50 = R"([[0.50,0.002,0,5]])";
  // A day file wholly before the window is not opened, whatever its lines say.
  write_text(dir.file("zorv_book_20251225.jsonl"),
             fmt::format("{{\"t\":{},\"lv\":{}}}\n{{\"t\":{},\"lv\":{}}}\n", cutoff - 1, lv_45,
                         cutoff, lv_45));
  // The window's first day: one line before the cutoff, one on it.
  write_text(dir.file("zorv_book_20251226.jsonl"),
             fmt::format("{{\"t\":{},\"lv\":{}}}\n{{\"t\":{},\"lv\":{}}}\n", cutoff - 1, lv_45,
                         cutoff, lv_50));
  write_text(dir.file("zorv_book_20260101.jsonl"),
             fmt::format("{{\"t\":{},\"inc\":1,\"lv\":{}}}\r\n"  // CRLF
                         "{{\"t\":{}, \"lv\":[[0,0.4\n"          // broken line
                         "{{\"t\":{}.5,\"lv\":{}}}\n"            // fraction: time 0
                         "{{\"t\":\"{}\",\"lv\":{}}}\n"          // text: time 0
                         "{{\"t\":{}}}\n"                        // no levels
                         "{{\"t\":{},\"lv\":5}}   \n"            // levels not an array
                         "{{\"t\":{},\"lv\":{}}} {{}}\n"         // two values
                         "\n"
                         "{{\"t\":{},\"lv\":{}}}",  // last line without a line feed
                         kT + 600, lv_45, kT + 700, kT + 800, lv_45, kT + 900, lv_45, kT + 1000,
                         kT + 1100, kT + 1200, lv_45, kT + 300, lv_50));
  write_text(dir.file("zorv_book_20260102.jsonl"),
             fmt::format("{{\"t\":{},\"lv\":{}}}\n{{\"t\":{},\"lv\":{}}}\n", kT + 600, lv_50,
                         kT + 200, lv_45));
  // Names that are not recordings, and a folder with a recording's name.
  write_text(dir.file("zorv_book_20260103.json"), fmt::format("{{\"t\":{}}}\n", kT + 5));
  write_text(dir.file("book_20260103.jsonl"), fmt::format("{{\"t\":{}}}\n", kT + 5));
  std::filesystem::create_directory(dir.file("zorv_book_dir.jsonl"));

  const MarketHistory h = load_market_history(now, dir.path(), 0.001, 5);
  EXPECT_EQ(h.band, 0.03);
  EXPECT_FALSE(h.exact_fill);
  const std::vector<MarketSample> expected = {
      {cutoff, 0.50},
      {kT + 200, 0.45},
      {kT + 300, 0.50},
      {kT + 600, 0.45},
      {kT + 600, 0.50},  // equal times keep their file order
      {kT + 1000, std::nullopt},
      {kT + 1100, std::nullopt}};
  EXPECT_EQ(std::vector<MarketSample>(h.samples.begin(), h.samples.end()), expected);
}

TEST(MarketHistory, MissingFolderGivesNoSamples) {
  TempDir dir;
  const MarketHistory h = load_market_history(kT, dir.file("absent"), 0.001, 5);
  EXPECT_TRUE(h.samples.empty());
}

TEST(MarketHistory, TimesBefore1970AndLargeIntegers) {
  TempDir dir;
  write_text(dir.file("zorv_book_19691231.jsonl"),
             "{\"t\":-100,\"lv\":[]}\n{\"t\":9223372036854775808}\n{\"t\":-604900}\n");
  const MarketHistory h = load_market_history(-50, dir.path(), 0.001, 5);
  // A time past the signed range counts as 0, which is not too old here.
  const std::vector<MarketSample> expected = {{-100, std::nullopt}, {0, std::nullopt}};
  EXPECT_EQ(std::vector<MarketSample>(h.samples.begin(), h.samples.end()), expected);
}

// What the engine records must read back as the same lowest supported price at start.
TEST(SnapshotLowest, ReadsTheEnginesOwnRecordingLine) {
  TradingLimits limits;
  limits.min_speed_ehs = 0.001;
  limits.min_miners = 5;
  const std::vector<BookLevel> levels = {
      {0.4400, 0.0005, 9, 0.0005, 0.0005, 0, 1},  // too little speed
      {0.4450, 0.0020, 3, 0.0020, 0.0020, 0, 1},  // too few miners
      {0.4500, 0.0020, 7, 0.0020, 0.0030, 0, 2},
      {0.4600, 0.0100, 50, 0.0100, 0.0100, 0, 4},
  };
  const auto line = parse_json(book_history_line(levels, 0.5, 1767225600, limits));
  ASSERT_TRUE(line);
  const auto lowest =
      snapshot_lowest_supported((*line)["lv"], limits.min_speed_ehs, limits.min_miners);
  ASSERT_TRUE(lowest);
  EXPECT_DOUBLE_EQ(*lowest, 0.45);
}

}  // namespace
}  // namespace zorv
