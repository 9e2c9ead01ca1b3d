// Integer arithmetic and float-to-integer conversions that never overflow. Pure; thread-safe.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

namespace zorv {

// a - b, held at the 64-bit limits instead of wrapping.
inline int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// Truncates toward zero into 64 bits, saturating at the limits; not-a-number gives 0.
inline int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Rounds half away from zero into 64 bits, saturating; not-a-number gives 0.
inline int64_t round_half_away_i64(double value) { return saturating_i64(std::round(value)); }

}  // namespace zorv
