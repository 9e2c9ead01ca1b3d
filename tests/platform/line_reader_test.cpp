#include "platform/line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorv {
namespace {

// Lines taken several at a time are the lines taken one at a time, each still whole when the
// batch is used, across the reader's reads, past a line longer than one read and with or without
// a last line feed.
TEST(LineReader, LinesTakenSeveralAtATimeAreTheSameLines) {
  test::TempDir dir;
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; text.size() < 3'300'000; ++i) {
    expected.push_back(std::string(static_cast<size_t>(i * 7919 % 1000), 'a' + i % 26));
    text += expected.back() + "\n";
  }
  struct Case {
    const char* name;
    std::string tail;  // after the lines above
    size_t batch;
  };
  const Case cases[] = {
      {"ends in a line feed, one at a time", "", 1},
      {"ends in a line feed, three at a time", "", 3},
      {"last line without a line feed", "last", 16},
      {"blank lines", "\n\n", 5},
      {"a line longer than a read", std::string(300'000, 'x') + "\nz", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(dir.file("lines.txt"), text + c.tail);
    auto reader = LineReader::open_bounded(dir.file("lines.txt"), UINT64_MAX, 1 << 20);
    ASSERT_TRUE(reader) << reader.error();
    std::vector<std::string> got;
    bool last_had_lf = true;
    std::vector<LineReader::Line> lines(c.batch);
    for (;;) {
      auto count = reader->next_lines(lines);
      ASSERT_TRUE(count) << count.error();
      if (*count == 0) break;
      ASSERT_LE(*count, c.batch);
      for (size_t k = 0; k < *count; ++k) {
        got.emplace_back(lines[k].text);
        last_had_lf = lines[k].had_lf;
      }
    }
    std::vector<std::string> want = expected;
    if (c.tail == "last") want.push_back("last");
    if (c.tail == "\n\n") want.insert(want.end(), {"", ""});
    if (c.tail.size() > 1000) want.insert(want.end(), {std::string(300'000, 'x'), "z"});
    EXPECT_EQ(got, want);
    EXPECT_EQ(last_had_lf, c.tail == "" || c.tail == "\n\n");
  }
}

// The line bound holds to the byte wherever a line falls among the reads: a line of exactly the
// bound is read, one byte more is refused, also one that comes whole with a single read and one
// the file ends with.
TEST(LineReader, TheLineBoundHoldsToTheByte) {
  test::TempDir dir;
  constexpr size_t kBound = 100'000;
  const std::string before(70'000, 'a');  // the long line starts inside the first read
  struct Case {
    const char* name;
    std::string text;
    size_t batch;
    bool refused;
  };
  const Case cases[] = {
      {"at the bound", before + "\n" + std::string(kBound, 'x') + "\nz\n", 1, false},
      {"one byte past, one at a time", before + "\n" + std::string(kBound + 1, 'x') + "\nz\n", 1,
       true},
      {"one byte past, several at a time",
       before + "\n" + std::string(kBound + 1, 'x') + "\nz\n", 8, true},
      {"one byte past, in the first read", std::string(kBound + 1, 'x') + "\n", 8, true},
      {"one byte past, without a last line feed", "a\n" + std::string(kBound + 1, 'x'), 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(dir.file("lines.txt"), c.text);
    auto reader = LineReader::open_bounded(dir.file("lines.txt"), UINT64_MAX, kBound);
    ASSERT_TRUE(reader) << reader.error();
    std::vector<LineReader::Line> lines(c.batch);
    std::string error;
    size_t longest = 0;
    for (;;) {
      auto count = reader->next_lines(lines);
      if (!count) {
        error = count.error();
        break;
      }
      if (*count == 0) break;
      for (size_t k = 0; k < *count; ++k) longest = std::max(longest, lines[k].text.size());
    }
    EXPECT_LE(longest, kBound);
    EXPECT_EQ(error, c.refused ? "a line is longer than 100000 bytes" : "");
  }
}

}  // namespace
}  // namespace zorv
