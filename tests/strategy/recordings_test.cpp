#include "strategy/recordings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nicehash/book_recordings.hpp"
#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

std::vector<std::string> lines(const std::string& text) { return test::lines_of(text); }

TEST(BookRecordings, FileDays) {
  EXPECT_EQ(recording_file_day("zorv_book_20260101.jsonl"), 20454);
  EXPECT_FALSE(recording_file_day("zorv_book_history.jsonl"));
  EXPECT_FALSE(recording_file_day("zorv_book_20260231.jsonl"));
  EXPECT_FALSE(recording_file_day("zorv_book_2026011.jsonl"));
  EXPECT_TRUE(is_recording_name("zorv_book_history.jsonl"));
  EXPECT_FALSE(is_recording_name("zorv_book_20260101.json"));
}

TEST(BookRecordings, LoaderReadsDayFilesAndTheHistoryFile) {
  test::TempDir dir;
  test::write_text(dir.file("zorv_book_20260101.jsonl"),
                   "{\"t\":1767225600,\"inc\":0.5,\"lv\":[[0.44,\"0.002\",0,5]]}\r\n"
                   "{\"t\":1767225630,\"lv\":[[0.44,0.002,0,5]]}\n"  // no income: skipped
                   "{\"t\":1767225660,\"inc\":0.5,\"lv\":[[0.44,0.00004,0,5]]}\n"
                   "garbage\n"
                   "{\"inc\":0.4}");  // no time: a sample at 0, last line without a break
  test::write_text(dir.file("zorv_book_history.jsonl"),
                   "{\"t\":1767225000,\"inc\":0.5,\"lv\":[[0.45,0.01,0,9]]}\n");
  test::write_text(dir.file("zorv_book_20260102.json"), "{\"t\":5,\"inc\":1}\n");
  std::vector<std::string> files;
  const auto samples = load_book_recordings(files, dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "zorv_book_20260101.jsonl");
  EXPECT_EQ(files[1], "zorv_book_history.jsonl");
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].t, 0);
  EXPECT_FALSE(samples[0].lowest);
  EXPECT_EQ(samples[1].t, 1767225000);
  EXPECT_EQ(samples[1].lowest, 0.45);
  EXPECT_EQ(samples[2].lowest, 0.44);
  EXPECT_FALSE(samples[3].lowest);  // 0.00004 rounds to 0.0000 EH/s
}

TEST(Backtest, TooFewSamples) {
  EXPECT_EQ(backtest_report({}, 0, 0.001),
            "No recordings yet. Let the bot run for a while: it saves zorv_book_YYYYMMDD.jsonl "
            "every 30 s.\n");
}

TEST(Backtest, MarketNeverUnderTheLadderPrints25EmptyRows) {
  std::vector<BookSample> s;
  for (int i = 0; i < 100; ++i) s.push_back(BookSample{1767225600 + 30 * i, 0.5, 0.48});
  const std::string text = backtest_report(s, 1, 0.001);
  const auto out = lines(text);
  EXPECT_EQ(out[0],
            "ZORV backtest: 100 snapshots over 0.8 h from 1 file(s) · avg income after pool fee "
            "0.5000");
  EXPECT_EQ(out[3], "    PARK  FILLED h   FILL %  SPENT sats      EARNED   P/L sats   MARGIN");
  int rows = 0;
  for (const auto& l : out)
    if (l.starts_with("  0.4")) {
      ++rows;
      EXPECT_EQ(l.substr(8), "       0.0     0.0%           0           0         +0    +0.0%")
          << l;
    }
  EXPECT_EQ(rows, 25);
  EXPECT_NE(text.find("0.4100"), std::string::npos);
  EXPECT_NE(text.find("0.4700"), std::string::npos);
  EXPECT_NE(
      text.find("\nNo park price would have been profitable in this history - keep holding.\n"),
      std::string::npos);
}

TEST(Backtest, BestPrice) {
  std::vector<BookSample> s;
  for (int i = 0; i < 100; ++i) s.push_back(BookSample{1767225600 + 30 * i, 0.5, 0.42});
  const std::string text = backtest_report(s, 2, 0.001);
  // Every price from 0.42 fills the whole time; the cheapest earns the most.
  EXPECT_NE(text.find("Best park price in this history: 0.4200 ("), std::string::npos) << text;
  EXPECT_NE(text.find("Set ZORV_PARK_PRICE=0.4200 to use it."), std::string::npos);
}

TEST(Backtest, ArgumentsAfterTheSwitch) {
  const Args args = {"zorv", "--x", "--backtest", "a.jsonl", "--quiet", "b.jsonl"};
  EXPECT_EQ(replay_file_args(args, "--backtest"), (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
}

TEST(Backtest, CommandReadsTheFolder) {
  test::TempDir dir;
  std::string day;
  for (int i = 0; i < 10; ++i)
    day += fmt::format("{{\"t\":{},\"inc\":0.5,\"lv\":[[0.43,0.01,0,9]]}}\n", 1767225600 + 30 * i);
  test::write_text(dir.file("zorv_book_20260101.jsonl"), day);
  test::write_text(dir.file("zorv_book_history.jsonl"),
                   "{\"t\":1767225000,\"inc\":0.5,\"lv\":[[0.45,0.01,0,9]]}\n");
  test::write_text(dir.file("zorv_book_x.json"), "{\"t\":1,\"inc\":0.5}\n");
  auto r = test::run_zorv({"--backtest", "--verbose"}, dir.path(), {{"ZORV_PELKAT", "0"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("ZORV backtest: 11 snapshots over "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" from 2 file(s) "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zorv
