#include "platform/text.hpp"

#include <gtest/gtest.h>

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
  // Whatever its place among the ASCII around it, a bad or a good sequence is seen.
  for (const std::string_view odd : {"\xFF", "\xE2\x82", "\xC3\xA9", "\xF0\x9F\x98\x80"}) {
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after = 0; after < 10; ++after) {
        const std::string in =
            std::string(before, 'a') + std::string(odd) + std::string(after, 'b');
        std::string bytes = in;
        EXPECT_EQ(utf8_lossy_taken(std::move(bytes)), utf8_lossy(in)) << before << "/" << after;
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
