#include "strategy/quant_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

std::vector<BookSample> recorded(size_t n) {
  std::vector<BookSample> s;
  for (size_t i = 0; i < n; ++i)
    s.push_back(BookSample{1767225600 + 30 * static_cast<int64_t>(i), 0.5,
                           0.45 + 0.002 * std::sin(static_cast<double>(i) * 0.05)});
  return s;
}

TEST(QuantReport, NeedsTwoHundredSnapshots) {
  const QuantReport few = quant_report(recorded(199), {"a"}, BrainState{}, 0.001);
  EXPECT_EQ(few.text,
            "ZORV quant report: 199 snapshots found - let ZORV record for a day first "
            "(zorv_book_*.jsonl).\n");
  EXPECT_FALSE(few.dump);
  const QuantReport full = quant_report(recorded(200), {"a", "b"}, BrainState{}, 0.001);
  EXPECT_TRUE(
      full.text.starts_with("ZORV QUANT REPORT · 200 order-book snapshots over 1.7 h · "
                            "files: a, b\n\n"))
      << full.text;
  for (const char* head : {"1  BAYESIAN ONLINE CHANGE-POINTS", "\n2  ORNSTEIN-UHLENBECK",
                           "\n3  CONFORMALISED QUANTILE FORECAST", "\n4  KALMAN-FILTERED DELIVERY"})
    EXPECT_NE(full.text.find(head), std::string::npos) << head;
  EXPECT_NE(full.text.find("   0 hourly credit observations so far - needs 6+.\n"),
            std::string::npos);
  EXPECT_NE(full.text.find("\n5  RIVALS AND WAR STEPS (Clore): see zorv_clore_intel.json - "
                           "posterior ceilings and Thompson arms are learned live.\n"),
            std::string::npos);
  EXPECT_NE(full.text.find("\n6  OVERFITTING: run  zorv --optimize  - every candidate setting is "
                           "checked by CSCV before it can be adopted.\n"),
            std::string::npos);
  EXPECT_NE(full.text.find("   fast (10-min, last 24 h): not enough data yet.\n"),
            std::string::npos);
  // One sample per 600 s: 200 snapshots 30 s apart give 10.
  EXPECT_NE(full.text.find("   10 ten-minute samples · "), std::string::npos) << full.text;
  ASSERT_TRUE(full.dump);
  EXPECT_EQ((*full.dump)["series"].size(), 10u);
  EXPECT_EQ((*full.dump)["trace"].size(), 10u);
  EXPECT_EQ((*full.dump)["trace"][0].size(), 8u);
  EXPECT_TRUE((*full.dump)["desk"]["kalman"].is_null());
  EXPECT_EQ((*full.dump)["trace_cols"].size(), 8u);
}

TEST(QuantReport, ADumpItCannotWriteIsLeftOutWithoutAWord) {
  test::TempDir dir;
  std::string day;
  for (int i = 0; i < 250; ++i)
    day += fmt::format("{{\"t\":{},\"inc\":0.5,\"lv\":[[0.45,0.01,0,9]]}}\n", 1767225600 + 30 * i);
  test::write_text(dir.file("zorv_book_20260101.jsonl"), day);
  ASSERT_EQ(::mkdir(dir.file("a_folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("elsewhere.json", dir.file("linked.json").c_str()), 0);
  auto plain = test::run_zorv({"--quant-report"}, dir.path(), {});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("ZORV QUANT REPORT · 250 order-book snapshots over "));
  for (const std::string& unwritable :
       {dir.file("absent/dump.json"), std::string("a_folder"), std::string("linked.json")}) {
    auto dumped = test::run_zorv({"--quant-report"}, dir.path(), {{"ZORV_QUANT_DUMP", unwritable}});
    EXPECT_EQ(dumped.exit_code, 0) << unwritable << ": " << dumped.err;
    EXPECT_EQ(dumped.out, plain.out) << unwritable;
    EXPECT_EQ(dumped.err, plain.err) << unwritable;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a_folder")));
  EXPECT_FALSE(file_exists(dir.file("elsewhere.json")));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();

  auto ok = test::run_zorv({"--quant-report"}, dir.path(), {{"ZORV_QUANT_DUMP", "dump.json"}});
  EXPECT_EQ(ok.err, "");
  auto dump = parse_json(test::read_text(dir.file("dump.json")));
  ASSERT_TRUE(dump && dump->is_object());
  EXPECT_EQ(dump->size(), 6u);
}

}  // namespace
}  // namespace zorv
