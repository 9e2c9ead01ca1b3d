/*
 * Checks the screen's number, colour and trend texts byte for byte. The number forms are compared
 * with fmt's output, first on edge values and then on seeded random doubles, so a mismatch can be
 * repeated. The colour and arrow texts are compared with escape sequences written out in full.
 */
#include "present/screen_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zorv {
namespace {

// The screen's number texts must read exactly as fmt's "{:.Nf}" and "{:+.Nf}" forms.
TEST(ScreenText, FixedTextsReadAsTheFormatLibraryWritesThem) {
  // Ties such as 2.5 at no decimals go to the even digit, "2", and the sign survives rounding:
  // -0.004 at two decimals is "-0.00".
  const double edge[] = {0.0,
                         -0.0,
                         0.5,
                         1.5,
                         2.5,
                         -2.5,
                         0.125,
                         0.0049999999999999,
                         -0.004,
                         1e-300,
                         -1e-320,
                         123456789.987654321,
                         1e22,
                         1.7976931348623157e308,
                         -1.7976931348623157e308,
                         std::numeric_limits<double>::denorm_min()};
  for (double v : edge)
    for (int d = 0; d <= 12; ++d) {
      ASSERT_EQ(fixed(v, d), fmt::format("{:.{}f}", v, d)) << v << " " << d;
      ASSERT_EQ(signed_fixed(v, d), fmt::format("{:+.{}f}", v, d)) << v << " " << d;
    }
  // Written out because fmt spells it "nan".
  EXPECT_EQ(fixed(std::nan(""), 2), "NaN");
  EXPECT_EQ(signed_fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
  EXPECT_EQ(fixed(1.25, 45), fmt::format("{:.45f}", 1.25));  // past the fast form's reach
  std::mt19937_64 rng(20261226);
  for (int i = 0; i < 300000; ++i) {
    const uint64_t bits = rng();
    double v = 0;
    // Even turns take any bit pattern as a double; odd turns scale a 53-bit fraction in [0, 1) by
    // 10^-4 to 10^8.
    if (i % 2 == 0) {
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) continue;
    } else {
      // The sizes the screen shows: prices, speeds, margins.
      v = std::ldexp(static_cast<double>(bits >> 11), -53) *
          std::pow(10.0, static_cast<int>(bits % 13) - 4);
      // The shift by 11 dropped this bit, so the sign does not touch the fraction.
      if (bits & 1) v = -v;
    }
    const int d = static_cast<int>((bits >> 3) % 11);
    ASSERT_EQ(fixed(v, d), fmt::format("{:.{}f}", v, d)) << v << " " << d;
    ASSERT_EQ(signed_fixed(v, d), fmt::format("{:+.{}f}", v, d)) << v << " " << d;
  }
}

TEST(ScreenText, PaintedTextIsWrappedInItsColourAndAReset) {
  EXPECT_EQ(sgr("1;38;5;46"), "\x1b[1;38;5;46m");
  EXPECT_EQ(painted("2", "n/a"), "\x1b[2mn/a\x1b[0m");
  // Empty arguments still write both sequences.
  EXPECT_EQ(painted("", ""), "\x1b[m\x1b[0m");
}

TEST(ScreenText, TrendArrow) {
  struct Case {
    double value;
    int width;
    std::string text;
  };
  // The width counts the sign and pads on the left, without cutting 1234 at width 2. Here 2.5
  // rounds away from zero to +3, and -0.4 reads +0.
  const std::vector<Case> cases = {
      {0.4, 3, "\x1b[1;38;5;220m\u25c6  +0 sats\x1b[0m"},
      {2.5, 3, "\x1b[1;38;5;49m\u25b2  +3 sats\x1b[0m"},
      {-2.5, 3, "\x1b[1;38;5;199m\u25bc  -3 sats\x1b[0m"},
      {-0.4, 0, "\x1b[1;38;5;220m\u25c6 +0 sats\x1b[0m"},
      {1234, 2, "\x1b[1;38;5;49m\u25b2 +1234 sats\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(trend_arrow(c.value, c.width), c.text) << c.value;
}

}  // namespace
}  // namespace zorv
