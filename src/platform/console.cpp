#include "platform/console.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/env.hpp"

namespace zorv {

void console_quick_edit_off() {}

bool console_colour_enabled() {
  if (env_has("NO_COLOR")) return false;
  if (auto force = env_get("CLICOLOR_FORCE"); force && *force != "0" && !force->empty())
    return true;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string ansi(std::string_view sgr, std::string_view text) {
  if (!console_colour_enabled()) return std::string(text);
  std::string out = "\x1b[";
  out += sgr;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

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

bool is_unicode_space_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
    len = 1;
    return true;
  }
  static const std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces) {
    if (s.substr(i, sp.size()) == sp) {
      len = sp.size();
      return true;
    }
  }
  return false;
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
    if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
      out.push_back(' ');
      i += 3;
      continue;
    }
    out.push_back(static_cast<char>(b));
    ++i;
  }
  return out;
}

std::string_view trim_ws(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 0;
    if (!is_unicode_space_at(text, start, len)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // walk back to the start of the last character
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    size_t len = 0;
    if (!is_unicode_space_at(text, k, len) || k + len != end) break;
    end = k;
  }
  return text.substr(start, end - start);
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t l = valid_seq(text, i);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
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
  while (i < bytes.size()) {
    const size_t l = valid_seq(bytes, i);
    if (l == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, l));
      i += l;
    }
  }
  return out;
}

}  // namespace zorv
