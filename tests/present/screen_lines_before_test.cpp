// The screen lines give the same console bytes, folds, widths and plain copy as the first
// (slower) way of working them out, kept here as the reference: a table of awkward lines and
// many random ones mixing colours, wide and broken characters, separators and Unicode blanks.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "present/screen_lines.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace before {

constexpr size_t kWidth = 120;
constexpr std::string_view kResetSeq = "\x1b[0m";

size_t display_width(std::string_view text);
std::string plain_form(std::string_view line);

// One decoded character: its code point, where it starts and how many bytes it takes.
struct Char {
  char32_t cp = 0;
  size_t at = 0;
  size_t len = 1;
};

Char char_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  char32_t cp = b;
  if (b >= 0xF0 && b < 0xF8) {
    len = 4;
    cp = b & 0x07;
  } else if (b >= 0xE0 && b < 0xF0) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xC0 && b < 0xE0) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0x80) {
    return {0xFFFD, i, 1};
  }
  if (i + len > s.size()) return {0xFFFD, i, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, i, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, i, len};
}

size_t char_width(char32_t cp) { return cp > 0x1F2FF ? 2 : 1; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the escape sequence starting at i (ESC up to and including the first ASCII letter).
size_t escape_length(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && !is_ascii_letter(s[j])) ++j;
  return j < s.size() ? j + 1 - i : s.size() - i;
}

std::vector<char32_t> plain_chars(std::string_view plain) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < plain.size();) {
    const Char c = char_at(plain, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

size_t continuation_indent(std::string_view line) {
  const std::vector<char32_t> p = plain_chars(plain_form(line));
  const size_t n = p.size();
  size_t lead = 0;
  while (lead < n && p[lead] == U' ') ++lead;
  auto upper = [](char32_t c) { return c >= U'A' && c <= U'Z'; };
  if (lead == 3 && n >= 17 && upper(p[3]) && p[15] == U' ') {
    bool label = true;
    for (size_t k = 4; k <= 14; ++k)
      if (!(upper(p[k]) || p[k] == U' ' || p[k] == U'-' || p[k] == U'/')) label = false;
    if (label) return 16;
  }
  size_t candidate = lead;
  size_t j = lead;
  while (j + 1 < std::min<size_t>(n, 27)) {
    if (p[j] == U' ' && p[j + 1] == U' ') {
      while (j < n && p[j] == U' ') ++j;
      if (j < 28) candidate = j;
    } else {
      ++j;
    }
  }
  return candidate < 31 ? candidate : lead + 2;
}

struct Break {
  bool found = false;
  size_t end = 0;     // the piece ends before this byte
  size_t resume = 0;  // the rest begins at this byte
  size_t width = 0;
  std::string style;
};

struct Cut {
  Break chosen;
  bool empty = false;
};

Cut choose_cut(std::string_view text, size_t limit) {
  size_t width = 0;
  std::string style;
  Break hard, sep, space;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      const size_t len = escape_length(text, i);
      const std::string_view seq = text.substr(i, len);
      if (seq == kResetSeq)
        style.clear();
      else
        style += seq;
      i += len;
      continue;
    }
    const Char c = char_at(text, i);
    const size_t w = char_width(c.cp);
    if (width + w > limit) {
      hard = {true, i, i, width, style};
      break;
    }
    if (c.cp == U' ') {
      const std::string_view after = text.substr(i + 1);
      if (after.starts_with("· ")) {
        sep = {true, i, i + 1 + std::string_view("· ").size(), width, style};
      } else if (width != 0) {
        space = {true, i, i + 1, width, style};
      }
    }
    width += w;
    i += c.len;
  }
  Cut cut;
  if (sep.found && sep.width * 10 >= limit * 6)
    cut.chosen = sep;
  else if (space.found && space.width * 10 >= limit * 4)
    cut.chosen = space;
  else if (sep.found)
    cut.chosen = sep;
  else
    cut.chosen = hard;
  cut.empty = !cut.chosen.found || display_width(text.substr(0, cut.chosen.end)) == 0;
  return cut;
}

size_t display_width(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 && b != 0x1b) {
      ++width;
      ++i;
      continue;
    }
    if (b == 0x1b) {
      i += escape_length(text, i);
      continue;
    }
    const Char c = char_at(text, i);
    width += char_width(c.cp);
    i += c.len;
  }
  return width;
}

// Appends the line without its escape sequences and without trailing white space.
void append_plain_form(std::string& out, std::string_view line) {
  const size_t base = out.size();
  for (size_t i = 0; i < line.size();) {
    const size_t esc = line.find('\x1b', i);
    const size_t stop = esc == std::string_view::npos ? line.size() : esc;
    out.append(line.data() + i, stop - i);
    if (esc == std::string_view::npos) break;
    i = esc + escape_length(line, esc);
  }
  // Trailing white space, character by character from the end.
  const std::string_view plain = std::string_view(out).substr(base);
  size_t end = plain.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(plain[start]) & 0xC0) == 0x80) --start;
    const Char c = char_at(plain, start);
    if (c.at + c.len != end || !is_white_space_code_point(c.cp)) break;
    end = start;
  }
  out.resize(base + end);
}

std::string plain_form(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  append_plain_form(out, line);
  return out;
}

std::vector<std::string> fold_screen_line(std::string_view line) {
  std::vector<std::string> out;
  if (display_width(line) <= kWidth) {
    out.emplace_back(line);
    return out;
  }
  const size_t indent = continuation_indent(line);
  const size_t cont = indent > kWidth ? 0 : kWidth - indent;
  const std::string pad(indent, ' ');
  std::string rest(line);
  size_t limit = kWidth;
  bool first = true;
  while (true) {
    const Cut cut = choose_cut(rest, limit);
    if (cut.empty) {
      out.push_back(first ? rest : pad + rest);
      return out;
    }
    std::string piece = first ? std::string() : pad;
    piece.append(rest, 0, cut.chosen.end);
    piece += kResetSeq;
    out.push_back(std::move(piece));
    std::string_view tail = std::string_view(rest).substr(cut.chosen.resume);
    while (!tail.empty() && tail.front() == ' ') tail.remove_prefix(1);
    rest = cut.chosen.style + std::string(tail);
    limit = cont;
    first = false;
    if (display_width(rest) <= limit) {
      out.push_back(pad + rest);
      return out;
    }
  }
}

// What one emit_screen_line gave: the console bytes and the copy's lines.
void emit(std::string_view text, std::string& console, std::string& copy) {
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    auto emit_piece = [&](std::string_view piece) {
      console += piece;
      console += '\n';
      append_plain_form(copy, piece);
      copy += "\r\n";
    };
    if (display_width(line) <= kWidth)
      emit_piece(line);
    else
      for (const std::string& piece : fold_screen_line(line)) emit_piece(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace before

namespace {

// Pieces lines are made of: the screen's own and the awkward ones.
const std::vector<std::string>& fragments() {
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

std::string random_line(std::mt19937& rng) {
  const auto& f = fragments();
  std::uniform_int_distribution<size_t> pick(0, f.size() - 1);
  std::uniform_int_distribution<int> length(0, 3);
  const int kind = length(rng);
  const size_t target = kind == 0 ? 20 : kind == 1 ? 110 : kind == 2 ? 200 : 420;
  std::string line;
  if (rng() % 3 == 0) line = "   LABEL        ";
  while (line.size() < target) {
    const std::string& piece = f[pick(rng)];
    // Long runs of one letter make hard cuts.
    if (rng() % 8 == 0)
      line += std::string(rng() % 90, 'x');
    else
      line += piece;
  }
  return line;
}

std::vector<std::string> awkward_lines() {
  std::vector<std::string> out = {
      "",
      " ",
      "\x1b[0m",
      "\x1b",
      "\x1b[31",
      std::string(120, 'a'),
      std::string(121, 'a'),
      std::string(119, 'a') + "🔥",
      std::string(119, 'a') + "😀",
      std::string(300, ' '),
      std::string(130, ' ') + "x",
      "\x1b[31m" + std::string(200, 'a') + "\x1b[0m",
      "\x1b[31m\x1b[1m" + std::string(100, 'a') + " · " + std::string(100, 'b'),
      "\x1b[31mx\x1b[0m\x1b[1m" + std::string(100, 'a') + " " + std::string(100, 'b'),
      "   ABC DEF-GH/I  " + std::string(200, 'w'),
      "x\n\ny" + std::string(150, 'z') + "\n",
      std::string(125, 'a') + "\xc2\xa0\xc2\xa0",
      "\xe2\x94" + std::string(130, 'a'),
      std::string(118, 'a') + "\x1b[1m" + "\xf0\x9f\x94\xa5\xf0\x9f\x94\xa5",
  };
  for (size_t n = 100; n < 140; ++n) {
    std::string words;
    while (words.size() < n) words += "ab ";
    out.push_back(words + "· end of the line · " + words);
  }
  return out;
}

std::vector<std::string> all_cases() {
  std::vector<std::string> out = awkward_lines();
  std::mt19937 rng(20261227);
  for (int i = 0; i < 6000; ++i) out.push_back(random_line(rng));
  return out;
}

std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
  }
  return out;
}

TEST(ScreenLinesSameAsBefore, WidthsPlainFormsAndFolds) {
  for (const std::string& line : all_cases()) {
    ASSERT_EQ(display_width(line), before::display_width(line)) << shown(line);
    ASSERT_EQ(plain_form(line), before::plain_form(line)) << shown(line);
    ASSERT_EQ(fold_screen_line(line), before::fold_screen_line(line)) << shown(line);
  }
}

TEST(ScreenLinesSameAsBefore, ConsoleBytesAndCopyWithAndWithoutABatch) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  const std::vector<std::string> cases = all_cases();
  std::string expected_console, expected_copy;
  for (const std::string& line : cases) before::emit(line, expected_console, expected_copy);
  for (const bool batched : {false, true}) {
    std::string console;
    size_t writes = 0;
    set_console_sink([&](std::string_view s) {
      console += s;
      ++writes;
    });
    screen_copy_header();
    const std::string header = screen_buffer_text();
    {
      std::optional<ConsoleBatch> batch;
      if (batched) batch.emplace();
      for (const std::string& line : cases) emit_screen_line(line);
      if (batched) {
        EXPECT_EQ(writes, 0u);
      }
    }
    set_console_sink(nullptr);
    EXPECT_EQ(console == expected_console, true) << "batched " << batched;
    EXPECT_EQ(screen_buffer_text() == header + expected_copy, true) << "batched " << batched;
    if (batched) {
      EXPECT_EQ(writes, 1u);
    }
  }
}

TEST(ScreenLinesSameAsBefore, RepeatedLongLinesAcrossPaints) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  std::mt19937 rng(99);
  std::vector<std::string> lines;
  for (int i = 0; i < 1400; ++i) lines.push_back(random_line(rng));
  std::string console;
  set_console_sink([&](std::string_view s) { console += s; });
  // Paints of a few lines (kept between paints), then of more lines than are kept.
  for (const size_t count : {40, 40, 1400, 1400, 40}) {
    std::string expected_console, expected_copy;
    console.clear();
    screen_copy_header();
    const std::string header = screen_buffer_text();
    for (size_t k = 0; k < count; ++k) {
      const std::string& line = lines[(k * 3) % count];
      before::emit(line, expected_console, expected_copy);
      emit_screen_line(line);
    }
    EXPECT_EQ(console == expected_console, true) << count;
    EXPECT_EQ(screen_buffer_text() == header + expected_copy, true) << count;
  }
  set_console_sink(nullptr);
}

TEST(ScreenLinesSameAsBefore, ABatchKeepsTheOrderAndWritesWhatItHeldWhenThePaintThrows) {
  std::string console;
  set_console_sink([&](std::string_view s) { console += s; });
  try {
    const ConsoleBatch batch;
    write_console("\x1b[H");
    emit_screen_line("one");
    {
      const ConsoleBatch inner;
      emit_screen_line("two");
    }
    EXPECT_EQ(console, "");
    write_console("three\n");
    throw std::runtime_error("paint failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(console, "\x1b[Hone\ntwo\nthree\n");
  emit_screen_line("four");
  EXPECT_EQ(console, "\x1b[Hone\ntwo\nthree\nfour\n");
  {
    ConsoleBatch batch;
    emit_screen_line("five");
    batch.close();
    EXPECT_EQ(console, "\x1b[Hone\ntwo\nthree\nfour\nfive\n");
    emit_screen_line("six");
    EXPECT_EQ(console, "\x1b[Hone\ntwo\nthree\nfour\nfive\nsix\n");
  }
  EXPECT_EQ(console, "\x1b[Hone\ntwo\nthree\nfour\nfive\nsix\n");
  set_console_sink(nullptr);
}

}  // namespace
}  // namespace zorv
