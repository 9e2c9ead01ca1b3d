// Screen lines: widths, folding and the plain copy.
#include "present/screen_lines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "present/screen_text.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

// Checks how a screen line is folded, printed and copied, using strings worked out by hand.
// emit_screen_line sends the coloured line to the console sink and its plain form to a buffer,
// which screen_copy_header starts and write_screen_copy saves as zorv_screen.txt in the current
// directory. The tests that emit lines therefore work in a temporary directory and remove their
// sink when done. The last test covers number formatting, padding and cleaning of text.
std::string times(std::string_view s, size_t n) { return repeat(s, n); }

struct FoldCase {
  std::string name;
  std::string line;
  std::vector<std::string> expected;
};

TEST(ScreenLines, FoldingCases) {
  const std::string r = "\x1b[0m";
  const std::string red = "\x1b[31m";
  // A 16-column label and 23 words of five columns reach 131, and "end" makes 134, enough for a
  // fold.
  std::string labelled = "   LABEL        ";
  while (count_chars(labelled) < 130) labelled += "word ";
  labelled += "end";
  // The shares are of 120 columns: a separator is preferred beyond 72, then a space beyond 48.
  // With a separator at 10 and a space at 63, the space wins; without such a space, the early
  // separator is still used.
  const std::vector<FoldCase> cases = {
      {"120 columns fit", times("a", 120), {times("a", 120)}},
      {"121 columns fold at the hard cut", times("a", 121), {times("a", 120) + r, "a"}},
      {"60 pictographs fit", times("🔥", 60), {times("🔥", 60)}},
      {"61 pictographs fold", times("🔥", 61), {times("🔥", 60) + r, "🔥"}},
      {"box drawing counts one", times("━", 120), {times("━", 120)}},
      {"marks count one", times("▌·▶", 40), {times("▌·▶", 40)}},
      {"escapes take no columns",
       times("\x1b[1;38;5;245m", 20) + times("b", 100),
       {times("\x1b[1;38;5;245m", 20) + times("b", 100)}},
      {"separator beyond 60 %",
       times("a", 80) + " · " + times("b", 50),
       {times("a", 80) + r, times("b", 50)}},
      {"space beyond 40 % when the separator is too early",
       times("a", 10) + " · " + times("c", 50) + " " + times("b", 70),
       {times("a", 10) + " · " + times("c", 50) + r, times("b", 70)}},
      {"an early separator beats the hard cut",
       times("a", 10) + " · " + times("b", 120),
       {times("a", 10) + r, times("b", 120)}},
      {"40 leading spaces continue at 42",
       times(" ", 40) + times("x", 70) + " " + times("y", 20),
       {times(" ", 40) + times("x", 70) + r, times(" ", 42) + times("y", 20)}},
      {"colour carries over the cut",
       red + times("a", 80) + " · " + times("b", 50),
       {red + times("a", 80) + r, red + times("b", 50)}},
      {"no colour after a reset",
       red + "x" + r + times("a", 80) + " · " + times("b", 50),
       {red + "x" + r + times("a", 80) + r, times("b", 50)}},
  };
  for (const FoldCase& c : cases) EXPECT_EQ(fold_screen_line(c.line), c.expected) << c.name;

  const std::vector<std::string> folded = fold_screen_line(labelled);
  ASSERT_GE(folded.size(), 2u);
  for (size_t i = 1; i < folded.size(); ++i) {
    EXPECT_TRUE(folded[i].starts_with(std::string(16, ' '))) << folded[i];
    // Together with the check above, this fixes the indent at exactly 16 columns.
    EXPECT_NE(folded[i][16], ' ') << folded[i];
  }
}

TEST(ScreenLines, CopyHoldsPlainLinesWithCrLfAndConsoleGetsLf) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  std::string console;
  set_console_sink([&](std::string_view s) { console += s; });
  screen_copy_header();
  // The line's own newline is kept and another added, so a blank line follows in both outputs.
  emit_screen_line("abc\n");
  emit_screen_line("\x1b[31mred\x1b[0m   ");
  // This is 180 bytes but only 100 columns, so it must not fold.
  emit_screen_line(times("\x1b[1m", 20) + times("v", 100));
  write_screen_copy();
  set_console_sink(nullptr);
  EXPECT_EQ(console,
            "abc\n\n\x1b[31mred\x1b[0m   \n" + times("\x1b[1m", 20) + times("v", 100) + "\n");
  const std::string copy = test::read_text(dir.file("zorv_screen.txt"));
  // The first blank line ends the header, and adding 4 skips its two line ends.
  const size_t body = copy.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(copy.starts_with("ZORV screen copy · ")) << copy;
  EXPECT_EQ(copy.substr(body + 4), "abc\r\n\r\nred\r\n" + times("v", 100) + "\r\n");
}

TEST(ScreenLines, PoisonedBufferStillPrintsButKeepsTheCopy) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  std::string console;
  set_console_sink([&](std::string_view s) { console += s; });
  screen_copy_header();
  emit_screen_line("kept");
  poison_screen_buffer_for_test(true);
  emit_screen_line("lost");
  // While poisoned, neither call takes effect: the header doesn't restart the buffer, so "kept"
  // survives, and no file is written.
  screen_copy_header();
  write_screen_copy();
  poison_screen_buffer_for_test(false);
  set_console_sink(nullptr);
  EXPECT_EQ(console, "kept\nlost\n");
  EXPECT_FALSE(file_exists(dir.file("zorv_screen.txt")));
  EXPECT_NE(screen_buffer_text().find("kept"), std::string::npos);
  EXPECT_EQ(screen_buffer_text().find("lost"), std::string::npos);
}

TEST(ScreenText, NumbersAndCleaning) {
  EXPECT_EQ(fixed(std::nan(""), 4), "NaN");
  EXPECT_EQ(fixed(1.0 / 0.0, 1), "inf");
  EXPECT_EQ(fixed(-1.0 / 0.0, 1), "-inf");
  EXPECT_EQ(signed_fixed(1.0 / 0.0, 1), "+inf");
  // 0.25 is an exact tie in binary and rounds to the even digit, 0.2.
  EXPECT_EQ(signed_fixed(0.25, 1), "+0.2");
  EXPECT_EQ(fixed(0.47968, 4), "0.4797");
  // Padding counts characters, not bytes: "·x" is three bytes but gets two spaces to reach 4.
  EXPECT_EQ(pad_right("·x", 4), "·x  ");
  EXPECT_EQ(pad_left("▲", 3), "  ▲");
  // Each control character or bad byte becomes one U+FFFD, including the two-byte \xc2\x85. Only
  // the escape byte is replaced, so "[2J" stays as harmless text.
  EXPECT_EQ(clean_text("a\x1b[2Jb\x7f\xc2\x85\xff"),
            "a\xEF\xBF\xBD[2Jb\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(clean_text("héllo · ok"), "héllo · ok");
}

}  // namespace
}  // namespace zorv
