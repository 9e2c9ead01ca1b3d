// Figures with decimals are the same as std::to_chars gives (the first way they were written),
// over values of every size, ties, tiny and negative values and every decimal count.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "present/screen_text.hpp"

namespace zorv {
namespace {

std::string reference(double value, int decimals, bool plus) {
  char buf[400];
  char* at = buf;
  if (plus && !std::signbit(value)) *at++ = '+';
  const auto [end, ec] =
      std::to_chars(at, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  EXPECT_EQ(ec, std::errc());
  return std::string(buf, end);
}

void check(double value, int decimals) {
  ASSERT_EQ(fixed(value, decimals), reference(value, decimals, false))
      << std::hexfloat << value << " decimals " << decimals;
  ASSERT_EQ(signed_fixed(value, decimals), reference(value, decimals, true))
      << std::hexfloat << value << " decimals " << decimals;
}

TEST(ScreenFixed, SameAsToChars) {
  const double table[] = {0.0,           -0.0,     0.5,          1.5,    2.5,
                          -2.5,          0.125,    0.375,        2.675,  1.005,
                          0.00005,       0.000049, 0.0000499999, 1e-20,  5e-324,
                          1e-310,        0.1,      0.2,          0.3,    123456789.125,
                          9.2e18,        9.3e18,   1.8e19,       4.5e15, 0.4749,
                          0.47485,       -0.47485, 20000,        1e17,   9.999999999999999e17,
                          0.99999999995, 99.95};
  for (double v : table)
    for (int d = 0; d <= 40; ++d) check(v, d);
  std::mt19937_64 rng(5150);
  std::uniform_real_distribution<double> exponent(-30, 20);
  for (int i = 0; i < 200000; ++i) {
    double v;
    switch (i % 4) {
      case 0: {  // any bit pattern
        const uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        break;
      }
      case 1:  // every magnitude
        v = std::pow(10.0, exponent(rng)) * ((rng() & 1) ? -1 : 1);
        break;
      case 2:  // ties at the decimal asked for
        v = (static_cast<double>(rng() % 2000000) + 0.5) /
            std::pow(10.0, static_cast<int>(rng() % 9));
        break;
      default:  // the screen's sats and BTC figures
        v = static_cast<double>(rng() % 100000000) / 1e8 * static_cast<double>(1 + rng() % 3000);
    }
    check(v, static_cast<int>(rng() % 20));
  }
}

}  // namespace
}  // namespace zorv
