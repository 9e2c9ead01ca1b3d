/*
 * Turns numbers and text into the pieces a screen line is joined from. Both decimal formatters
 * settle NaN and infinity themselves, then share one path that tries integer arithmetic first,
 * std::to_chars next and an fmt format string last. The cleaner passes harmless text through
 * unchanged and rebuilds the rest one code point at a time. The rule, title bar and label row are
 * put together from the colour, padding and repeat helpers, and each call returns its own string.
 */
#include "present/screen_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/text.hpp"

namespace zorv {

namespace {

// The exact value m × 2^e rounded to the given decimals, half to even, as to_chars does, in
// integer arithmetic: for the screen's figures (below 2^63, at most 18 decimals, a result that
// fits 64 bits). Writes at `at` and gives the end, or null when the value is not such a figure.
char* exact_fixed(char* at, double value, int decimals) {
  // The limit of 18 keeps 10^decimals below 2^60, so a 53-bit m times it stays below 2^113.
  if (!std::isfinite(value) || decimals < 0 || decimals > 18) return nullptr;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const int exponent_bits = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t m = exponent_bits == 0 ? fraction : fraction | (uint64_t{1} << 52);
  // The stored exponent has a bias of 1023, and m counts units of the 52nd fraction bit, hence
  // 1075. Subnormals have no implicit leading bit and share the fixed exponent -1074.
  const int e = exponent_bits == 0 ? -1074 : exponent_bits - 1075;
  // Past this check e is at most 10, so m << e below still fits 64 bits. Every null return comes
  // before the first write at `at`, which lets the caller format again from the same position.
  if (e + 53 > 63) return nullptr;
  uint64_t pow10 = 1;
  for (int i = 0; i < decimals; ++i) pow10 *= 10;
  unsigned __int128 q;
  if (e >= 0) {
    q = static_cast<unsigned __int128>(m << e) * pow10;
  } else {
    const int k = -e;
    const unsigned __int128 n = static_cast<unsigned __int128>(m) * pow10;
    if (k >= 128) {
      q = 0;  // n < 2^113: below half of one unit
    } else {
      q = n >> k;
      const unsigned __int128 rest = n & ((static_cast<unsigned __int128>(1) << k) - 1);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
      // An exact tie goes to the even digit. With two decimals 0.125 scales to 12.5 and stays 12,
      // giving 0.12, while 0.375 scales to 37.5 and becomes 38.
      if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }
  }
  if (q > std::numeric_limits<uint64_t>::max()) return nullptr;
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(q));
  const auto d = static_cast<size_t>(decimals);
  size_t len = static_cast<size_t>(end - digits);
  // The sign bit is tested instead of value < 0, so -0.0 and small negatives that round to zero
  // keep their minus, as in "-0.00".
  if (std::signbit(value)) *at++ = '-';
  // q holds the digits without a point. For 0.05 with two decimals q is 5, so one zero is filled
  // in before it; 12.5 gives 1250, which the code further down splits into 12 and 50.
  if (len <= d) {
    // 0.00ddd: the leading zeros the integer has not got.
    *at++ = '0';
    *at++ = '.';
    for (size_t i = len; i < d; ++i) *at++ = '0';
    std::memcpy(at, digits, len);
    return at + len;
  }
  std::memcpy(at, digits, len - d);
  at += len - d;
  if (d > 0) {
    *at++ = '.';
    std::memcpy(at, digits + len - d, d);
    at += d;
  }
  return at;
}

// A finite value with the given decimals, correctly rounded like fmt's "{:.Nf}" (the screen
// prints hundreds of them a cycle: no format string to read each time).
std::string fixed_text(double value, int decimals, bool plus) {
  // Large enough for the longest std::to_chars result below: a sign, 309 integer digits, the point
  // and 40 decimals.
  char buf[400];
  char* at = buf;
  // Only the plus is written here; for negative values the formatters write the minus themselves.
  if (plus && !std::signbit(value)) *at++ = '+';
  if (char* end = exact_fixed(at, value, decimals)) return std::string(buf, end);
  // Reached for magnitudes from 2^63 up, more than 18 decimals or a scaled result beyond 64 bits.
  if (decimals >= 0 && decimals <= 40) {
    const auto [end, ec] =
        std::to_chars(at, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec == std::errc()) return std::string(buf, end);
  }
  return plus ? fmt::format("{:+.{}f}", value, decimals) : fmt::format("{:.{}f}", value, decimals);
}

}  // namespace

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fixed_text(value, decimals, false);
}

std::string signed_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+inf" : "-inf";
  return fixed_text(value, decimals, true);
}

std::string signed_int(long long value) { return fmt::format("{:+}", value); }

// Text already at or over the width comes back whole, never cut.
std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  const size_t n = count_chars(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  const size_t n = count_chars(text);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += text;
  return out;
}

namespace {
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
}  // namespace

std::string clean_text(std::string_view text) {
  // Printable ASCII, most texts, stays as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return std::string(text);
  // Valid UTF-8 without C0, DEL or C1 (U+0080..U+009F: C2 80..C2 9F) stays as it is too.
  bool control = false;
  // Works on raw bytes: 0xC2 can't be a continuation byte, so in valid UTF-8 it always starts a
  // character. Invalid text may be flagged wrongly, which only sends it down the slow path.
  for (size_t i = 0; i < text.size() && !control; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    control = c < 0x20 || c == 0x7F ||
              (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
  }
  if (!control && is_valid_utf8(text)) return std::string(text);
  // The loop below takes each length from the lead byte alone, so it has to run on repaired text.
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
    // The bytes C2 9B decode to 0x9B and are replaced. Tabs and line breaks are below 0x20 and are
    // replaced too.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      append_code_point(out, 0xFFFD);
    else
      out.append(valid, i, len);
    i += len;
  }
  return out;
}

std::string sgr(std::string_view params) {
  std::string out;
  out.reserve(params.size() + 3);
  out += "\x1b[";
  out += params;
  out += 'm';
  return out;
}

// The closing reset ends all attributes, so text painted inside other painted text also ends the
// outer colour.
std::string painted(std::string_view params, std::string_view text) {
  std::string out;
  out.reserve(params.size() + 3 + text.size() + kReset.size());
  out += "\x1b[";
  out += params;
  out += 'm';
  out += text;
  out += kReset;
  return out;
}

std::string repeat(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

std::string thin_rule() {
  // Built once, on the first call; later calls copy it.
  static const std::string rule = painted("38;5;238", repeat("─", kScreenWidth));
  return rule;
}

std::string title_bar(std::string_view title, std::string_view subtitle) {
  std::string out = thin_rule();
  out += "\n ";
  out += painted("38;5;178", "▌");
  out += painted("1", title);
  out += painted("38;5;178", "▐");
  if (!subtitle.empty()) {
    out += "  ";
    out += subtitle;
  }
  return out;
}

std::string label_row(std::string_view label, std::string_view value) {
  std::string out = "   ";
  out += sgr("38;5;245");
  // A label over 13 characters is not shortened and pushes the value to the right.
  out += pad_right(label, 13);
  out += kReset;
  out += value;
  return out;
}

std::string trend_arrow(double value, int width) {
  // Mark and colour follow the rounded number, so they agree with the printed one: 0.4 shows the
  // neutral mark with +0, and -0.5 rounds away from zero to -1.
  const double r = std::round(value);
  const int64_t whole = std::isfinite(r) ? static_cast<int64_t>(r) : 0;
  std::string_view colour = "\x1b[1;38;5;220m";
  std::string_view mark = "\u25c6";
  if (whole > 0) {
    colour = "\x1b[1;38;5;49m";
    mark = "\u25b2";
  } else if (whole < 0) {
    colour = "\x1b[1;38;5;199m";
    mark = "\u25bc";
  }
  // The width covers the sign as well, so 3 at width 4 prints as two blanks and "+3". fmt rejects
  // a negative width, hence the clamp to 0.
  return fmt::format("{}{} {:>+{}} sats\x1b[0m", colour, mark, whole, std::max(width, 0));
}

}  // namespace zorv
