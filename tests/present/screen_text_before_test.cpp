// clean_text gives the same text as its first way of working it out, kept here as the
// reference, for printable ASCII and for controls, broken UTF-8 and the C1 range mixed in.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/text.hpp"
#include "present/screen_text.hpp"

namespace zorv {
namespace before {

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
std::string clean_text(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  size_t i = 0;
  while (i < valid.size()) {
    const auto b = static_cast<unsigned char>(valid[i]);
    size_t len = 1;
    char32_t cp = b;
    if (b >= 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xC0) {
      len = 2;
      cp = b & 0x1F;
    }
    for (size_t k = 1; k < len && i + k < valid.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      append_code_point(out, 0xFFFD);
    else
      out.append(valid, i, len);
    i += len;
  }
  return out;
}

}  // namespace before

namespace {

TEST(ScreenTextSameAsBefore, CleanText) {
  const std::string pieces[] = {"a",    "Z",        " ",        "~",
                                "\x7f", "\x1b[31m", "\r\n",     "\t",
                                "é",    "\xc2\x85", "\xc2\x9f", "\xc2\xa0",
                                "🔥",    "\x80",     "\xc3",     "\xed\xa0\x80",
                                "\xff", "\x00",     "─",        "\xf4\x90\x80\x80"};
  std::mt19937 rng(4242);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const size_t n = rng() % 24;
    // Half the texts are plain ASCII only.
    const size_t choices = i % 2 == 0 ? 4 : std::size(pieces);
    for (size_t k = 0; k < n; ++k) text += pieces[rng() % choices];
    ASSERT_EQ(clean_text(text), before::clean_text(text)) << i;
  }
  EXPECT_EQ(clean_text(""), before::clean_text(""));
}

}  // namespace
}  // namespace zorv
