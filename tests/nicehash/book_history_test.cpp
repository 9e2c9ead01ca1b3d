#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "nicehash/book_recordings.hpp"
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

TEST(MarketHistoryLoad, LoadsSevenDaysOfRecordings) {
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

TEST(MarketHistoryLoad, MissingFolderGivesNoSamples) {
  TempDir dir;
  const MarketHistory h = load_market_history(kT, dir.file("absent"), 0.001, 5);
  EXPECT_TRUE(h.samples.empty());
}

TEST(MarketHistoryLoad, TimesBefore1970AndLargeIntegers) {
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

// The one-pass reading of a recording line gives what the document reading gives, on the
// shapes recorders write and on the ones that send it back to the document reading.
TEST(RecordingLines, OnePassReadingMatchesTheDocumentReading) {
  const std::vector<std::string> lines = {
      R"({"inc":0.47,"lv":[[0.45,0.002,0,5],[0.44,0.002,0,4],[0.46,0.01,0,50]],"t":1767225600})",
      R"({"t":1767225600,"lv":[["0.43"," 0.002 ",0,9],[0.42,"fast",0,9]],"inc":1})",
      R"({"t":-5,"lv":[[0.44,0.00095,0,9],[0.40,0.5,0,-9],[0.41,0.5,0,18446744073709551615]]})",
      R"({"t":1.5e9,"inc":"0.4","lv":{"a":1}})",
      R"({"t":18446744073709551615,"inc":null,"lv":[[[1],0.5,0,9],[0.3,[0.5],0,9],[0.2,0.5,0,9.0]]})",
      R"({"lv":[[0.5,0.5,0],0.4,"x",{"p":0.1},[0.6,0.5,0,9,"extra"],[1e30,0.5,0,9]],"t":7})",
      R"({"lv":[[0.5,0.5,0,9]],"lv":[[0.1,0.5,0,9]],"t":1})",  // a key twice: the last one
      R"({"t":1,"t":2,"x":{"t":3,"lv":[[0.1,0.5,0,9]]}})",
      R"({"t":1,"lv":[[0.3,0.5,0,9]],"note":"caf\u00e9"})",  // an escape
      R"({"t":1,"lv":[[0.3,0.5,true,9]],"deep":[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]})",
      R"([{"t":1}])",
      R"({"t":1} trailing)",
      R"({"t":1,"lv":[[0.3,0.5,0,9]])",
      R"(  {"t" : 9 , "lv" : [ [ 0.3 , 0.5 , 0 , 9 ] ] }  )",
  };
  TempDir dir;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_text(dir.file("zorv_book_20260101.jsonl"), text);
  std::vector<RecordingLine> read;
  ASSERT_TRUE(read_recording_lines(dir.file("zorv_book_20260101.jsonl"), 0.001, 5,
                                   [&](const RecordingLine& l) { read.push_back(l); }));
  std::vector<RecordingLine> expected;
  for (const std::string& line : lines) {
    const std::optional<Json> value = parse_json(line);
    if (!value || !value->is_object()) continue;
    RecordingLine l;
    l.t = json_as_int(json_get(*value, "t")).value_or(0);
    if (const Json* inc = json_get(*value, "inc"); inc && inc->is_number())
      l.inc = inc->get<double>();
    if (const Json* lv = json_get(*value, "lv"))
      l.lowest = snapshot_lowest_supported(*lv, 0.001, 5);
    expected.push_back(l);
  }
  ASSERT_EQ(read.size(), expected.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].t, expected[i].t) << i;
    EXPECT_EQ(read[i].inc, expected[i].inc) << i;
    EXPECT_EQ(read[i].lowest, expected[i].lowest) << i;
  }
}

// A recording's text in memory reads line for line as its file does, the file being read in
// pieces of 64 KiB: lines across a piece's edge, "\r\n" endings, blank lines, a last line
// without a line feed.
TEST(RecordingLines, TheTextReadsAsItsFileReads) {
  const std::string line = R"({"t":7,"inc":0.5,"lv":[[0.45,0.002,0,5]]})";
  const std::string across = "{\"t\":8,\"pad\":\"" + std::string(70000, 'x') + "\"}";
  const std::vector<std::string> texts = {
      "",
      line,
      line + "\n" + line + "\r\n\n\r\n" + line,
      std::string(65530, ' ') + line + "\n" + line + "\n",
      across + "\n" + line + "\n" + across,
      "junk\n" + line + "\r" + "\n{\"t\":",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    TempDir dir;
    write_text(dir.file("zorv_book_20260101.jsonl"), texts[i]);
    std::vector<RecordingLine> from_file;
    std::vector<RecordingLine> from_text;
    ASSERT_TRUE(read_recording_lines(dir.file("zorv_book_20260101.jsonl"), 0.001, 5,
                                     [&](const RecordingLine& l) { from_file.push_back(l); }));
    take_recording_text(texts[i], 0.001, 5,
                        [&](const RecordingLine& l) { from_text.push_back(l); });
    ASSERT_EQ(from_text.size(), from_file.size()) << i;
    for (size_t k = 0; k < from_text.size(); ++k) {
      EXPECT_EQ(from_text[k].t, from_file[k].t) << i << " " << k;
      EXPECT_EQ(from_text[k].inc, from_file[k].inc) << i << " " << k;
      EXPECT_EQ(from_text[k].lowest, from_file[k].lowest) << i << " " << k;
    }
    EXPECT_FALSE(from_file.empty() && !texts[i].empty()) << i;
  }
}

}  // namespace
}  // namespace zorv
