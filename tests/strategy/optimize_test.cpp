#include "strategy/optimize.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/settings.hpp"
#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kT0 = 1767225600;

// n samples `gap` seconds apart, the market wobbling around 0.44.
std::vector<BookSample> recorded(size_t n, int64_t gap) {
  std::vector<BookSample> s;
  for (size_t i = 0; i < n; ++i)
    s.push_back(BookSample{kT0 + gap * static_cast<int64_t>(i), 0.47,
                           0.44 + 0.003 * std::sin(static_cast<double>(i) * 0.3)});
  return s;
}

TEST(Optimize, NeedsFortyEightHours) {
  const auto s = recorded(2, static_cast<int64_t>(47.9 * 3600));
  const OptimizeOutcome o = run_optimize(s, 0, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(o.text,
            "ZORV optimize: 48h of recordings, 48h needed. Let the bot keep recording and try "
            "again.\n");
  EXPECT_FALSE(o.tuned_file);
}

// The default row (by hour, span 3, prior 3 h) scores 100 overall, 50 in each half.
TEST(Optimize, WinnerBeatsTheDefaultInBothHalvesAndByTwentyOverall) {
  const TunedParams base{3, 10800.0, true};
  const TunedParams other{3, 10800.0, false};
  struct Case {
    const char* name;
    std::vector<TuningRow> rows;
    std::optional<size_t> winner;
  };
  const auto row = [](TunedParams p, double all, double first, double second) {
    return TuningRow{p, {all, 0}, {first, 0}, {second, 0}};
  };
  const std::vector<Case> cases = {
      {"exactly +20 with equal halves", {row(base, 100, 50, 50), row(other, 120, 50, 50)}, 1},
      {"+19.99 overall", {row(base, 100, 50, 50), row(other, 119.99, 50, 50)}, std::nullopt},
      {"+200 with a worse second half",
       {row(base, 100, 50, 50), row(other, 300, 251, 49)},
       std::nullopt},
      {"+200 with a worse first half",
       {row(base, 100, 50, 50), row(other, 300, 49, 251)},
       std::nullopt},
      {"the later of two equal winners",
       {row(other, 150, 60, 90), row(base, 100, 50, 50), row(other, 150, 70, 80)},
       2},
      {"the larger of two winners",
       {row(other, 200, 60, 90), row(base, 100, 50, 50), row(other, 150, 70, 80)},
       0},
      {"the default alone never wins", {row(base, 100, 50, 50)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_tuning_winner(c.rows), c.winner) << c.name;
}

TEST(Optimize, SparseRecordingsSkipTheCheck) {
  const auto s = recorded(191, 1000);  // 52.8 h
  const OptimizeOutcome o = run_optimize(s, 0, "2026-01-01T00:00:00+00:00");
  const auto lines = test::lines_of(o.text);
  ASSERT_GE(lines.size(), 16u);
  EXPECT_TRUE(lines[0].ends_with("· walk-forward, no look-ahead · price cuts 0.0010 per 10 min"))
      << lines[0];
  EXPECT_EQ(lines[2], "  BY HOUR   SPAN  PRIOR h      P/L all     1st half     2nd half  FILLED h");
  EXPECT_TRUE(lines[3].starts_with("       no      -        3 ")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("      yes      1        1 ")) << lines[4];
  EXPECT_EQ(lines[16], "");
  EXPECT_EQ(lines[17], "Overfitting check: not enough history for 8 blocks yet.");
  ASSERT_TRUE(o.tuned_file);
  auto file = parse_json(*o.tuned_file);
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)["pbo"].is_null());
  EXPECT_EQ((*file)["written"], "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(o.tuned_file->starts_with("{\n  \"by_hour\": "));
}

TEST(Optimize, CscvEdges) {
  EXPECT_FALSE(cscv_overfit_check({{1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_FALSE(cscv_overfit_check(std::vector<std::vector<double>>(6, std::vector<double>(7, 1))));
  EXPECT_FALSE(cscv_overfit_check(std::vector<std::vector<double>>(6, std::vector<double>(18, 1))));
  const auto zeros =
      cscv_overfit_check(std::vector<std::vector<double>>(13, std::vector<double>(8, 0)));
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->splits, 70u);
  EXPECT_DOUBLE_EQ(zeros->same_share, 1.0);
  EXPECT_DOUBLE_EQ(zeros->pbo, 0.5);
  // One row better in every block: it wins in and out of sample.
  std::vector<std::vector<double>> m(3, std::vector<double>(8, 0));
  for (double& v : m[2]) v = 10;
  const auto informative = cscv_overfit_check(m);
  ASSERT_TRUE(informative);
  EXPECT_DOUBLE_EQ(informative->pbo, 0.0);
  EXPECT_GT(informative->median_logit, 0);
}

TEST(Optimize, CommandWritesTheTunedFileOrWarns) {
  test::TempDir dir;
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += fmt::format("{{\"t\":{},\"inc\":0.47,\"lv\":[[{:.4f},0.01,0,9]]}}\n", kT0 + 1000 * i,
                        0.44 + 0.003 * std::sin(i * 0.3));
  test::write_text(dir.file("zorv_book_20260101.jsonl"), text);
  auto r = test::run_zorv({"--optimize"}, dir.path(), {}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(
      r.out.ends_with("Restart ZORV to use it. Re-run --optimize weekly: more history = "
                      "more trustworthy settings.\n"))
      << r.out;
  EXPECT_NE(r.out.find("zorv_tuned.json"), std::string::npos);
  auto file = parse_json(test::read_text(dir.file("zorv_tuned.json")));
  ASSERT_TRUE(file && file->is_object());
  for (const char* key :
       {"by_hour", "hour_prior_hours", "hour_span", "hours_replayed", "pbo", "written"})
    EXPECT_TRUE(file->contains(key)) << key;

  test::TempDir blocked;
  test::write_text(blocked.file("zorv_book_20260101.jsonl"), text);
  std::filesystem::create_directory(blocked.file("zorv_tuned.json"));
  auto w = test::run_zorv({"--optimize"}, blocked.path(), {}, std::chrono::seconds(120));
  ASSERT_EQ(w.exit_code, 0) << w.err;
  EXPECT_NE(w.out.find("WARNING: could not write zorv_tuned.json: "), std::string::npos) << w.out;
  EXPECT_NE(w.out.find(" - the engine keeps its current setting\n"), std::string::npos);
  EXPECT_EQ(w.out.find("saved to"), std::string::npos) << w.out;
  EXPECT_EQ(w.out.find("Saved to"), std::string::npos) << w.out;
}

}  // namespace
}  // namespace zorv
