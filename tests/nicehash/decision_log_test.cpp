// The decision log: number forms, the regime word, rows and the header.
#include "nicehash/decision_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "platform/time.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

struct NumberCase {
  std::optional<double> value;
  int decimals;
  const char* text;
};

TEST(DecisionLog, NumbersAreCorrectlyRoundedWithFixedDecimals) {
  const NumberCase cases[] = {
      {0.0321, 4, "0.0321"},
      {2.0, 4, "2.0000"},
      {0.03215, 4, "0.0321"},  // stored just below the decimal
      {12.345, 2, "12.35"},    // stored just above
      {-3.0, 2, "-3.00"},
      {0.45125, 4, "0.4512"},  // also just below
      {0.00005, 4, "0.0001"},
      {std::nullopt, 4, ""},
      {std::numeric_limits<double>::quiet_NaN(), 4, "NaN"},
      {std::numeric_limits<double>::infinity(), 2, "inf"},
      {-std::numeric_limits<double>::infinity(), 2, "-inf"},
      {1e20, 4, "100000000000000000000.0000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decision_number_text(c.value, c.decimals), c.text)
        << (c.value ? *c.value : -1.0) << " / " << c.decimals;
}

TEST(DecisionLog, RegimeWord) {
  struct Case {
    double fast, slow;
    const char* word;
  };
  const Case cases[] = {
      {0.003, 0.001, "CHOPPY"},
      {0.0003, 0.001, "CALM"},
      {0.001, 0.001, "NORMAL"},
      {5.0, 0.0, "NORMAL"},
      {0.0025, 0.001, "NORMAL"},   // exactly 2.5 times is not above
      {0.0004, 0.001, "NORMAL"},   // exactly 0.4 times is not above
      {1.0, 0.0000001, "NORMAL"},  // slow not above the floor
      {0.0, std::numeric_limits<double>::quiet_NaN(), "NORMAL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decision_regime(c.fast, c.slow), c.word) << c.fast << " " << c.slow;
}

TEST(DecisionLog, RowWithNothingKeepsEveryComma) {
  DecisionRow row;
  row.timestamp = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(decision_row_line(row), "2026-01-01T00:00:00+00:00,,,,,,,NORMAL,false,false");
  row.lowest_supported = 0.4512;
  row.chosen = 0.4513;
  row.confirmed = 0.45;
  row.bid = 0.4514;
  row.max_safe_bid = 0.5;
  row.margin_pct = 12.345;
  row.regime = "CALM";
  row.frozen = true;
  row.tripped = true;
  EXPECT_EQ(decision_row_line(row),
            "2026-01-01T00:00:00+00:00,0.4512,0.4513,0.4500,0.4514,0.5000,12.35,CALM,true,true");
}

TEST(DecisionLog, TimestampsKeepAFractionOnlyWhenThereIsOne) {
  EXPECT_EQ(rfc3339_utc(UtcTime{1767225600, 0}), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(UtcTime{1767225600, 250000000}), "2026-01-01T00:00:00.250+00:00");
}

TEST(DecisionLog, HeaderOnceThenOneRowPerCallAndAFreshHeaderAfterDeletion) {
  test::TempDir dir;
  const std::string path = dir.file("zorv_log_v12.csv");
  DecisionRow row;
  row.timestamp = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(append_decision_log(row, path));
  row.timestamp = "2026-01-01T00:00:02+00:00";
  ASSERT_TRUE(append_decision_log(row, path));
  const std::string header = std::string(kDecisionLogHeader) + "\n";
  EXPECT_EQ(test::read_text(path), header +
                                       "2026-01-01T00:00:00+00:00,,,,,,,NORMAL,false,false\n"
                                       "2026-01-01T00:00:02+00:00,,,,,,,NORMAL,false,false\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(append_decision_log(row, path));
  EXPECT_EQ(test::read_text(path), header + "2026-01-01T00:00:02+00:00,,,,,,,NORMAL,false,false\n");
}

TEST(DecisionLog, ExistingFileWithoutHeaderGetsRowsOnly) {
  test::TempDir dir;
  const std::string path = dir.file("zorv_log_v12.csv");
  test::write_text(path, "");
  DecisionRow row;
  row.timestamp = "t";
  ASSERT_TRUE(append_decision_log(row, path));
  EXPECT_EQ(test::read_text(path), "t,,,,,,,NORMAL,false,false\n");
}

TEST(DecisionLog, UnopenableFileIsAnErrorAndWritesNothing) {
  test::TempDir dir;
  const std::string path = dir.file("missing-folder/zorv_log_v12.csv");
  DecisionRow row;
  auto result = append_decision_log(row, path);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("zorv_log_v12.csv"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace zorv
