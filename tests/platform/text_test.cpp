#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace zorv {
namespace {

TEST(TextHelpers, TrimTakesEveryUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x\x0b\x0c", "x"},
      {"\xC2\xA0value\xE3\x80\x80", "value"},  // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},          // line separator, next line
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space is not white space
      {"", ""},
      {" \xC2\xA0 ", ""},
      {"\xFF x \xFF", "\xFF x \xFF"},  // invalid bytes are kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_ws(in), out) << in;
}

// The white space of Unicode, and nothing else, from the control characters to the ideographic
// space and past it.
TEST(TextHelpers, WhiteSpaceIsExactlyUnicodeWhiteSpace) {
  const std::set<char32_t> blanks = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                     0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                     0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                     0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0; cp < 0x3100; ++cp)
    EXPECT_EQ(is_white_space_code_point(cp), blanks.contains(cp)) << static_cast<uint32_t>(cp);
  EXPECT_FALSE(is_white_space_code_point(0xFEFF));
  EXPECT_FALSE(is_white_space_code_point(0x10FFFF));
}

// The whole text decoded from its start, every character outside the blanks kept with what
// lies between: the trim reads only the ends and must give the same.
std::string_view trim_by_reading_all(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80             ? 1
                 : (b & 0xE0) == 0xC0 ? 2
                 : (b & 0xF0) == 0xE0 ? 3
                 : (b & 0xF8) == 0xF0 ? 4
                                      : 0;
    if (len > 1 && (i + len > text.size() || !is_valid_utf8(text.substr(i, len)))) len = 0;
    char32_t cp = 0xFFFD;
    if (len == 1) cp = b;
    if (len > 1) {
      cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    const size_t step = len == 0 ? 1 : len;
    if (!is_white_space_code_point(cp)) {
      if (begin == text.size()) begin = i;
      end = i + step;
    }
    i += step;
  }
  return begin >= end ? text.substr(0, 0) : text.substr(begin, end - begin);
}

TEST(TextHelpers, TrimReadsAsAReadingOfTheWholeText) {
  // Blanks, their pieces, characters and stray bytes, four at a time in every order.
  const std::string_view atoms[] = {" ",
                                    "\t",
                                    "x",
                                    "\xC2\xA0",
                                    "\xC2",
                                    "\xA0",
                                    "\x80",
                                    "\xE2\x80\xA8",
                                    "\xE2\x80",
                                    "\xE3\x80\x80",
                                    "\xE2",
                                    "\xF0\x9F\x98\x80",
                                    "\xE1\x9A\x80",
                                    "\xED\xA0\x80",
                                    "\xC2\x85",
                                    "\xC0"};
  size_t cases = 0;
  std::string text;
  for (const auto a : atoms)
    for (const auto b : atoms)
      for (const auto c : atoms)
        for (const auto d : atoms) {
          text.assign(a).append(b).append(c).append(d);
          ASSERT_EQ(trim_ws(text), trim_by_reading_all(text)) << testing::PrintToString(text);
          ++cases;
        }
  EXPECT_EQ(cases, 65536u);
}

TEST(TextHelpers, CutsByCharactersAndKeepsLinesSingle) {
  EXPECT_EQ(cut_chars("caf\xC3\xA9s", 4), "caf\xC3\xA9");
  EXPECT_EQ(cut_chars("ab", 5), "ab");
  EXPECT_EQ(count_chars("\xF0\x9F\x98\x80x"), 2u);
  EXPECT_EQ(single_line("a\r\nb\tc\xC2\x85"
                        "d\xE2\x80\xA8"
                        "e"),
            "a  b c d e");
  EXPECT_EQ(utf8_lossy("ok\xFF"), "ok\xEF\xBF\xBD");
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong
  EXPECT_TRUE(is_valid_utf8("\xE2\x82\xAC"));
}

TEST(TextHelpers, AFaultIsFoundWhereverItStandsInALongAsciiText) {
  const std::string ascii(40, 'a');
  EXPECT_TRUE(is_valid_utf8(ascii));
  for (size_t at = 0; at < ascii.size(); ++at) {
    std::string bad = ascii, good = ascii;
    bad[at] = '\x80';
    good.insert(at, "\xE2\x82\xAC");
    EXPECT_FALSE(is_valid_utf8(bad)) << at;
    EXPECT_TRUE(is_valid_utf8(good)) << at;
    EXPECT_FALSE(is_valid_utf8(ascii.substr(0, at) + "\xE2\x82")) << at;  // cut at the end
  }
}

TEST(TextHelpers, TakenLossyDecodeGivesTheSameTextAsTheCopyingOne) {
  const std::string cases[] = {
      "",
      "plain ascii {\"a\":1}",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "ok\xFF",
      "\xC0\x80 overlong",
      "cut \xE2\x82",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 above U+10FFFF",
      std::string("nul\0inside", 11),
      "\x80\x80\xBF stray continuation",
  };
  for (const std::string& in : cases) {
    std::string bytes = in;
    EXPECT_EQ(utf8_lossy_taken(std::move(bytes)), utf8_lossy(in)) << in;
  }
  // Whatever its place among the ASCII around it, a bad or a good sequence is seen: each byte
  // of a bad one is one replacement character.
  const std::pair<std::string_view, std::string_view> odds[] = {
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}};
  for (const auto& [odd, read] : odds) {
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after = 0; after < 10; ++after) {
        const std::string in =
            std::string(before, 'a') + std::string(odd) + std::string(after, 'b');
        const std::string want =
            std::string(before, 'a') + std::string(read) + std::string(after, 'b');
        EXPECT_EQ(utf8_lossy(in), want) << before << "/" << after;
        std::string bytes = in;
        EXPECT_EQ(utf8_lossy_taken(std::move(bytes)), want) << before << "/" << after;
      }
    }
  }
}

TEST(TextHelpers, AsciiCaseHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("SHA256AsicBoost \xC3\x89"), "sha256asicboost \xC3\x89");
  EXPECT_TRUE(ascii_iequals("X-Time", "x-time"));
  EXPECT_FALSE(ascii_iequals("x-time", "x-times"));
  EXPECT_TRUE(ascii_istarts_with("Cancel-abc", "cancel-"));
  EXPECT_FALSE(ascii_istarts_with("can", "cancel"));
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(Counted, OneIsSingularEveryOtherCountPlural) {
  struct Case {
    uint64_t n;
    std::string_view noun, text;
  };
  for (const Case& c : std::initializer_list<Case>{{0, "poll", "0 polls"},
                                                   {1, "poll", "1 poll"},
                                                   {2, "poll", "2 polls"},
                                                   {1, "rental", "1 rental"},
                                                   {21, "reading", "21 readings"}})
    EXPECT_EQ(counted(c.n, c.noun), c.text) << c.n << " " << c.noun;
}

TEST(AndList, JoinsNamesAsASentenceDoes) {
  EXPECT_EQ(and_list({}), "");
  EXPECT_EQ(and_list({"Clore"}), "Clore");
  EXPECT_EQ(and_list({"Clore", "Vast"}), "Clore and Vast");
  EXPECT_EQ(and_list({"Clore", "Vast", "SaladCloud"}), "Clore, Vast and SaladCloud");
}

}  // namespace
}  // namespace zorv
