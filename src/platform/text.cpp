#include "platform/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace zorv {

namespace {
size_t char_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Length of the valid UTF-8 sequence at i, 0 when invalid.
size_t valid_seq(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t len = char_len(b0);
  if (len == 1) return b0 < 0x80 ? 1 : 0;
  if (i + len > s.size()) return 0;
  uint32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

char32_t code_point_of(std::string_view s, size_t i, size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string cut_chars(std::string_view text, size_t max_chars) {
  size_t i = 0, n = 0;
  while (i < text.size() && n < max_chars) {
    const size_t l = valid_seq(text, i);
    i += l == 0 ? 1 : l;
    ++n;
  }
  return std::string(text.substr(0, i));
}

size_t count_chars(std::string_view text) {
  size_t i = 0, n = 0;
  while (i < text.size()) {
    const size_t l = valid_seq(text, i);
    i += l == 0 ? 1 : l;
    ++n;
  }
  return n;
}

std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out.push_back(' ');
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) and the Unicode line/paragraph separators end lines too.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      if (b1 >= 0x80 && b1 <= 0x9F) {
        out.push_back(' ');
        i += 2;
        continue;
      }
    }
    if (b == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out.push_back(' ');
      i += 3;
      continue;
    }
    out.push_back(static_cast<char>(b));
    ++i;
  }
  return out;
}

bool is_white_space_code_point(char32_t cp) {
  // Text is mostly ASCII: three tests there instead of a walk of the table.
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
      {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
  };
  for (const auto& [lo, hi] : kRanges)
    if (cp >= lo && cp <= hi) return true;
  return false;
}

std::string_view trim_ws(std::string_view text) {
  // Only the ends are decoded. Every blank is one valid character of one to three bytes, and a
  // character never starts on a continuation byte, so a blank that ends the text here is the one
  // a reading from the start would find there.
  auto blank_at = [&](size_t at, size_t len) {
    return valid_seq(text, at) == len && is_white_space_code_point(code_point_of(text, at, len));
  };
  size_t begin = 0;
  while (begin < text.size()) {
    if (const auto b = static_cast<unsigned char>(text[begin]); b < 0x80) {
      if (!is_white_space_code_point(b)) break;
      ++begin;
      continue;
    }
    const size_t len = valid_seq(text, begin);
    if (len == 0 || !is_white_space_code_point(code_point_of(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // A character that ends in an ASCII byte is that byte alone.
    if (const auto b = static_cast<unsigned char>(text[end - 1]); b < 0x80) {
      if (!is_white_space_code_point(b)) break;
      --end;
      continue;
    }
    size_t len = 1;
    while (len <= 3 && len <= end - begin && !blank_at(end - len, len)) ++len;
    if (len > 3 || len > end - begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::optional<double> finite_decimal(std::string_view text) {
  text = trim_ws(text);
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

namespace {

// Where the first invalid sequence at or after from starts; the size when there is none.
size_t valid_until(std::string_view bytes, size_t from) {
  size_t i = from;
  while (i < bytes.size()) {
    // Texts are mostly ASCII: eight bytes at a time.
    uint64_t word = 0;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t l = valid_seq(bytes, i);
    if (l == 0) return i;
    i += l;
  }
  return bytes.size();
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return valid_until(text, 0) == text.size(); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_istarts_with(a, b);
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  for (;;) {
    const size_t bad = valid_until(bytes, i);
    out.append(bytes.substr(i, bad - i));
    if (bad == bytes.size()) return out;
    out += "\xEF\xBF\xBD";
    i = bad + 1;
  }
}

std::string utf8_lossy_taken(std::string&& bytes) {
  if (valid_until(bytes, 0) == bytes.size()) return std::move(bytes);
  return utf8_lossy(bytes);
}

std::string counted(uint64_t n, std::string_view noun) {
  std::string out = std::to_string(n);
  out += ' ';
  out += noun;
  if (n != 1) out += 's';
  return out;
}

std::string and_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace zorv
