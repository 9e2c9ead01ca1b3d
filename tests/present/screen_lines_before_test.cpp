// The screen lines give the same console bytes, folds, widths and plain copy as they did: a table
// of awkward lines with what they give written out, and for those, more awkward ones and many
// random ones mixing colours, wide and broken characters, separators and Unicode blanks, a digest
// of what each line gives and of the console bytes and copy of them all, taken once from the
// screen lines as they stood.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "present/screen_lines.hpp"
#include "support/output_digest.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

// Pieces lines are made of: the screen's own and the awkward ones.
const std::vector<std::string>& fragments() {
  // The position and number of pieces decide what random_line picks, so any change here alters the
  // random lines and their digests. Several pieces are deliberately incomplete: a bare escape can
  // join the piece that follows it into a sequence, and a cut UTF-8 lead can meet bytes that don't
  // continue it. Others are well-shaped but not valid UTF-8, such as the encoded surrogate
  // \xed\xa0\x80 and \xf4\x90\x80\x80, which lies above the last code point.
  static const std::vector<std::string> k = {"a",
                                             "word",
                                             "LABEL",
                                             "0.4749",
                                             " ",
                                             " ",
                                             "  ",
                                             "   ",
                                             " · ",
                                             "· ",
                                             "·",
                                             "─",
                                             "━",
                                             "▌",
                                             "◆",
                                             "🔥",
                                             "😀",
                                             "é",
                                             "→",
                                             "\t",
                                             "\xc2\xa0",
                                             "\xe3\x80\x80",
                                             "\xe2\x80\x83",
                                             "\x1b[0m",
                                             "\x1b[1m",
                                             "\x1b[31m",
                                             "\x1b[38;5;245m",
                                             "\x1b[1;38;5;16;48;5;46m",
                                             "\x1b[2K",
                                             "\x1b[",
                                             "\x1b",
                                             "\x80",
                                             "\xc3",
                                             "\xe2\x94",
                                             "\xf0\x9f\x94",
                                             "\xff",
                                             "\xed\xa0\x80",
                                             "\r",
                                             "\x7f",
                                             "\xf4\x90\x80\x80",
                                             "/",
                                             "-",
                                             "AUTO",
                                             "\xe2\x96\x88"};
  return k;
}

// The line depends on every draw and on the order of the draws. An extra call to rng, or a swapped
// one, changes this line and all that follow from the same generator.
std::string random_line(std::mt19937& rng) {
  const auto& f = fragments();
  std::uniform_int_distribution<size_t> pick(0, f.size() - 1);
  std::uniform_int_distribution<int> length(0, 3);
  const int kind = length(rng);
  // Targets are bytes, not columns, so escapes and multi-byte characters use them up without
  // filling the width. The sizes give lines that are short, near the 120-column limit, and long
  // enough for one or several folds.
  const size_t target = kind == 0 ? 20 : kind == 1 ? 110 : kind == 2 ? 200 : 420;
  std::string line;
  // About a third of the lines start with a 16-column label, which makes their continuation lines
  // indent.
  if (rng() % 3 == 0) line = "   LABEL        ";
  while (line.size() < target) {
    // The piece is drawn before the choice below, so a draw is spent on it even when a run of x
    // replaces it. A run has 0 to 89 letters: an empty one just goes round again, and a long one
    // can carry the line well past its target.
    const std::string& piece = f[pick(rng)];
    // Long runs of one letter make hard cuts.
    if (rng() % 8 == 0)
      line += std::string(rng() % 90, 'x');
    else
      line += piece;
  }
  return line;
}

// An awkward line, its width, its plain form and its folds.
struct Awkward {
  std::string line;
  // Columns of the whole line before folding. Escapes count zero, even unfinished ones, a
  // pictograph counts two, and a newline or a stray byte of broken UTF-8 counts one. So 119
  // letters and one pictograph make 121.
  size_t width;
  // Escapes are gone and blanks at the end are trimmed, including newlines and no-break spaces.
  // Newlines inside the text and broken bytes stay.
  std::string plain;
  // The exact bytes of each piece. Trailing blanks that the plain form drops are still here.
  std::vector<std::string> folds;
};

const std::vector<Awkward>& awkward_table() {
  // A line over 120 columns is cut, each piece before the last gets a reset, and colours still
  // active are opened again on the next piece. A wide character is never split: after 119 letters
  // it moves whole to the next piece. A cut at a separator drops the separator. After a label the
  // text continues at column 16, even when the label itself runs to 17: 17 + 103 = 120 columns,
  // then 16 spaces and the other 97 letters. 130 leading spaces continue at 132, so that piece
  // remains wider than the limit.
  static const std::vector<Awkward> k = {
      {"", 0, "", {""}},
      {" ", 1, "", {" "}},
      {"\x1b[0m", 0, "", {"\x1b[0m"}},
      {"\x1b", 0, "", {"\x1b"}},
      {"\x1b[31", 0, "", {"\x1b[31"}},
      {std::string(120, 'a'), 120, std::string(120, 'a'), {std::string(120, 'a')}},
      {std::string(121, 'a'), 121, std::string(121, 'a'), {std::string(120, 'a') + "\x1b[0m", "a"}},
      {std::string(119, 'a') + "🔥",
       121,
       std::string(119, 'a') + "🔥",
       {std::string(119, 'a') + "\x1b[0m", "🔥"}},
      {std::string(119, 'a') + "😀",
       121,
       std::string(119, 'a') + "😀",
       {std::string(119, 'a') + "\x1b[0m", "😀"}},
      {std::string(300, ' '), 300, "", {std::string(119, ' ') + "\x1b[0m", ""}},
      {std::string(130, ' ') + "x",
       131,
       std::string(130, ' ') + "x",
       {std::string(119, ' ') + "\x1b[0m", std::string(132, ' ') + "x"}},
      {"\x1b[31m" + std::string(200, 'a') + "\x1b[0m",
       200,
       std::string(200, 'a'),
       {"\x1b[31m" + std::string(120, 'a') + "\x1b[0m",
        "\x1b[31m" + std::string(80, 'a') + "\x1b[0m"}},
      {"\x1b[31m\x1b[1m" + std::string(100, 'a') + " · " + std::string(100, 'b'),
       203,
       std::string(100, 'a') + " · " + std::string(100, 'b'),
       {"\x1b[31m\x1b[1m" + std::string(100, 'a') + "\x1b[0m",
        "\x1b[31m\x1b[1m" + std::string(100, 'b')}},
      {"\x1b[31mx\x1b[0m\x1b[1m" + std::string(100, 'a') + " " + std::string(100, 'b'),
       202,
       "x" + std::string(100, 'a') + " " + std::string(100, 'b'),
       {"\x1b[31mx\x1b[0m\x1b[1m" + std::string(100, 'a') + "\x1b[0m",
        "\x1b[1m" + std::string(100, 'b')}},
      {"   ABC DEF-GH/I  " + std::string(200, 'w'),
       217,
       "   ABC DEF-GH/I  " + std::string(200, 'w'),
       {"   ABC DEF-GH/I  " + std::string(103, 'w') + "\x1b[0m",
        std::string(16, ' ') + std::string(97, 'w')}},
      {"x\n\ny" + std::string(150, 'z') + "\n",
       155,
       "x\n\ny" + std::string(150, 'z'),
       {"x\n\ny" + std::string(116, 'z') + "\x1b[0m", std::string(34, 'z') + "\n"}},
      {std::string(125, 'a') + "\xc2\xa0\xc2\xa0",
       127,
       std::string(125, 'a'),
       {std::string(120, 'a') + "\x1b[0m", "aaaaa\xc2\xa0\xc2\xa0"}},
      {"\xe2\x94" + std::string(130, 'a'),
       132,
       "\xe2\x94" + std::string(130, 'a'),
       {"\xe2\x94" + std::string(118, 'a') + "\x1b[0m", std::string(12, 'a')}},
      {std::string(118, 'a') + "\x1b[1m" + "\xf0\x9f\x94\xa5\xf0\x9f\x94\xa5",
       122,
       std::string(118, 'a') + "🔥🔥",
       {std::string(118, 'a') + "\x1b[1m🔥\x1b[0m", "\x1b[1m🔥"}},
  };
  return k;
}

std::vector<std::string> awkward_lines() {
  std::vector<std::string> out;
  for (const Awkward& a : awkward_table()) out.push_back(a.line);
  // The words grow three bytes at a time, so n of 100, 101 and 102 all give 102 bytes and the same
  // line. Over the loop the first separator moves from column 102 to beyond 120, crossing the
  // point where a fold can still use it.
  for (size_t n = 100; n < 140; ++n) {
    std::string words;
    while (words.size() < n) words += "ab ";
    out.push_back(words + "· end of the line · " + words);
  }
  return out;
}

// Order and seed are part of the expected results. A row added to the awkward table shifts all
// later cases against kLineDigests and changes the totals in kAllCasesWritten.
std::vector<std::string> all_cases() {
  std::vector<std::string> out = awkward_lines();
  std::mt19937 rng(20261227);
  for (int i = 0; i < 6000; ++i) out.push_back(random_line(rng));
  return out;
}

std::string shown(std::string_view s) {
  std::string out;
  // The byte must be unsigned: where char is signed, a value such as 0xff would shift to a
  // negative index. The escape byte 0x1b gives digits 1 and 11, printed as \x1b.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
  }
  return out;
}

// One digest for each line of all_cases(), in the same order.
constexpr std::string_view kLineDigests[] = {
#include "present/screen_lines_expected.inc"
};

// What a line gives, each part with its length: its width, its plain form and its folds.
std::string outcome(std::string_view line) {
  // The lengths keep the boundaries between parts: without them the folds "ab", "c" and "a", "bc"
  // would run together into the same digest.
  std::string out;
  test::add_field(out, std::to_string(display_width(line)));
  test::add_field(out, plain_form(line));
  for (const std::string& piece : fold_screen_line(line)) test::add_field(out, piece);
  return out;
}

// The size and SHA-256 of console bytes and of the copy's lines after its header.
struct Written {
  size_t console_size;
  std::string_view console_sha256;
  size_t copy_size;
  std::string_view copy_sha256;
};

// These are EXPECT checks, so one run reports both sizes and both hashes. A size that still
// matches beside a changed hash points to replaced bytes, not added or lost ones.
void expect_written(const std::string& console, const std::string& copy, const Written& want) {
  EXPECT_EQ(console.size(), want.console_size);
  EXPECT_EQ(sha256_hex(console), want.console_sha256);
  EXPECT_EQ(copy.size(), want.copy_size);
  EXPECT_EQ(sha256_hex(copy), want.copy_sha256);
}

// Every case emitted in order.
constexpr Written kAllCasesWritten{
    1477163, "fa849385a7d47c1fb35aac4d44f3f93f724cf06ca7be891a65f4150e70660d44", 1149985,
    "c19f69983921089fb832a22a7d0ce01829d05c992083f482ba569ed7ab0d3bd3"};

TEST(ScreenLinesSameAsBefore, AwkwardLinesWrittenOut) {
  for (const Awkward& a : awkward_table()) {
    // Failure messages go through shown(), since the raw line would send its escapes to the
    // terminal that runs the test.
    EXPECT_EQ(display_width(a.line), a.width) << shown(a.line);
    EXPECT_EQ(plain_form(a.line), a.plain) << shown(a.line);
    EXPECT_EQ(fold_screen_line(a.line), a.folds) << shown(a.line);
  }
}

TEST(ScreenLinesSameAsBefore, WidthsPlainFormsAndFolds) {
  const std::vector<std::string> cases = all_cases();
  // This has to stop the test, because the loop indexes kLineDigests by case number and would read
  // past its end if there were more cases.
  ASSERT_EQ(cases.size(), std::size(kLineDigests));
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& line = cases[i];
    std::string folds;
    for (const std::string& piece : fold_screen_line(line)) folds += "\n  " + shown(piece);
    // The digest can't tell what differs, so the message spells out the width, plain form and
    // folds. The test stops at the first bad case.
    ASSERT_EQ(test::short_digest(outcome(line)), kLineDigests[i])
        << "case " << i << ": " << shown(line) << "\nwidth " << display_width(line) << ", plain "
        << shown(plain_form(line)) << ", folds:" << folds;
  }
}

TEST(ScreenLinesSameAsBefore, ConsoleBytesAndCopyWithAndWithoutABatch) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  const std::vector<std::string> cases = all_cases();
  // Both rounds are held to the same bytes: a batch may change only how many writes carry them.
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "not batched");
    std::string console;
    size_t writes = 0;
    set_console_sink([&](std::string_view s) {
      console += s;
      ++writes;
    });
    screen_copy_header();
    // The header is read back on its own so it can be cut off before hashing; the expected copy
    // covers only the lines after it.
    const std::string header = screen_buffer_text();
    {
      // The optional lets one block run with or without a batch. Its end destroys the batch and so
      // writes the held text, which must happen while the sink is still set.
      std::optional<ConsoleBatch> batch;
      if (batched) batch.emplace();
      for (const std::string& line : cases) emit_screen_line(line);
      if (batched) {
        EXPECT_EQ(writes, 0u);
      }
    }
    // The sink refers to console and writes, which end with this round, so it is removed before
    // they do.
    set_console_sink(nullptr);
    const std::string copy = screen_buffer_text();
    ASSERT_TRUE(copy.starts_with(header));
    expect_written(console, copy.substr(header.size()), kAllCasesWritten);
    if (batched) {
      EXPECT_EQ(writes, 1u);
    }
  }
}

// The same paint must give the same bytes whether its lines are new, were painted just before, or
// were painted before a much larger set.
TEST(ScreenLinesSameAsBefore, RepeatedLongLinesAcrossPaints) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  std::mt19937 rng(99);
  std::vector<std::string> lines;
  for (int i = 0; i < 1400; ++i) lines.push_back(random_line(rng));
  std::string console;
  set_console_sink([&](std::string_view s) { console += s; });
  // Paints of a few lines (kept between paints), then of more lines than are kept.
  const std::pair<size_t, Written> paints[] = {
      {40,
       {8504, "d532c9b2239e901cce09680d27b4635cde5eb06b9387057ce36e726c6fee04ef", 6628,
        "4db649f868126995ee4448cfb5794e6a904d0ccec01bc163886dc1c2c8533444"}},
      {40,
       {8504, "d532c9b2239e901cce09680d27b4635cde5eb06b9387057ce36e726c6fee04ef", 6628,
        "4db649f868126995ee4448cfb5794e6a904d0ccec01bc163886dc1c2c8533444"}},
      {1400,
       {345504, "317d5fd84484ccde2ee665a8136921069968f01e978d159fd8c2069910000d8b", 267488,
        "1933655ef6aafb893ccd38b722b9c80c8a488e336bcadb5cca4d93faef327190"}},
      {1400,
       {345504, "317d5fd84484ccde2ee665a8136921069968f01e978d159fd8c2069910000d8b", 267488,
        "1933655ef6aafb893ccd38b722b9c80c8a488e336bcadb5cca4d93faef327190"}},
      {40,
       {8504, "d532c9b2239e901cce09680d27b4635cde5eb06b9387057ce36e726c6fee04ef", 6628,
        "4db649f868126995ee4448cfb5794e6a904d0ccec01bc163886dc1c2c8533444"}},
  };
  for (const auto& [count, written] : paints) {
    SCOPED_TRACE(count);
    // Console text is cleared and the copy restarted for each paint, so the expected sizes are for
    // one paint and not a running total.
    console.clear();
    screen_copy_header();
    const std::string header = screen_buffer_text();
    for (size_t k = 0; k < count; ++k) {
      // Steps of three visit each line exactly once, because 3 divides neither 40 nor 1400, but
      // not in the order they were made. With 40 lines, index 39 is followed by 42 % 40 = 2.
      emit_screen_line(lines[(k * 3) % count]);
    }
    const std::string copy = screen_buffer_text();
    ASSERT_TRUE(copy.starts_with(header));
    expect_written(console, copy.substr(header.size()), written);
  }
  set_console_sink(nullptr);
}

TEST(ScreenLinesSameAsBefore, ABatchKeepsTheOrderAndWritesWhatItHeldWhenThePaintThrows) {
  std::string console;
  set_console_sink([&](std::string_view s) { console += s; });
  try {
    // Held text is written by the destructor, so leaving the block through an exception writes it
    // as well.
    const ConsoleBatch batch;
    write_console("\x1b[H");
    emit_screen_line("one");
    {
      const ConsoleBatch inner;
      emit_screen_line("two");
    }
    // The end of the inner batch writes nothing: the text waits for the outermost one.
    EXPECT_EQ(console, "");
    write_console("three\n");
    throw std::runtime_error("paint failed");
  } catch (const std::runtime_error&) {
  }
  // Raw console text and screen lines share one queue, so they come out in call order. Only
  // emit_screen_line adds a newline, which is why the cursor code sits directly before "one".
  EXPECT_EQ(console, "\x1b[Hone\ntwo\nthree\n");
  emit_screen_line("four");
  EXPECT_EQ(console, "\x1b[Hone\ntwo\nthree\nfour\n");
  {
    ConsoleBatch batch;
    emit_screen_line("five");
    // Closing writes at once and ends the holding, so "six" goes straight out although the object
    // still exists.
    batch.close();
    EXPECT_EQ(console, "\x1b[Hone\ntwo\nthree\nfour\nfive\n");
    emit_screen_line("six");
    EXPECT_EQ(console, "\x1b[Hone\ntwo\nthree\nfour\nfive\nsix\n");
  }
  // The destructor of a closed batch must not write its text a second time.
  EXPECT_EQ(console, "\x1b[Hone\ntwo\nthree\nfour\nfive\nsix\n");
  set_console_sink(nullptr);
}

}  // namespace
}  // namespace zorv
