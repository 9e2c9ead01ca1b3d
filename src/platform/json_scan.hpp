// A quick reading of plain JSON texts into the events of nlohmann's SAX interface, for the one
// page read every cycle. nlohmann's own lexer keeps every byte twice (for its error texts) and is
// most of that page's reading; this one reads only what it is sure of: any text it cannot read
// exactly as nlohmann would (escapes, bytes outside printable ASCII in a text, a number nlohmann
// calls too large, a byte order mark) gives Unsure, and the caller reads the text with nlohmann's
// parser instead. Where it reads, it gives the same events in the same order with the same values.
// Past the first thing it is unsure of it gives no more events but still follows the grammar, so
// that a text broken anywhere is Invalid: nlohmann refuses it too, and a caller need not hand it
// over only to hear that.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

enum class JsonScan {
  Done,     // the whole text was read; every event was taken
  Stopped,  // the handler declined an event (nlohmann's parser would stop there too)
  Unsure,   // not read: give the text to nlohmann's parser
  Invalid,  // not JSON, and nlohmann's parser says so as well
};

namespace json_scan_detail {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace json_scan_detail

// Sax has nlohmann's SAX members: null, boolean, number_integer, number_unsigned, number_float,
// string, key, start_object, end_object, start_array, end_array.
template <typename Sax>
JsonScan scan_plain_json(std::string_view text, Sax& sax) {
  using json_scan_detail::is_digit;
  using json_scan_detail::is_space;
  constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);
  const char* p = text.data();
  const char* const end = p + text.size();
  std::string token;
  std::vector<bool> in_object;  // the open containers, innermost last
  // Met something only nlohmann can read: from here on no events, only the grammar.
  bool unsure = false;

  auto skip_space = [&] {
    while (p < end && is_space(*p)) ++p;
  };
  // A text at p (its opening quote), into token while nothing is unsure; false where nlohmann
  // refuses it too (a raw control character, no closing quote). An escape or a byte past ASCII
  // leaves the text to nlohmann: the closing quote is still found, since neither an escaped
  // character, nor \u's hex digits, nor a byte of a UTF-8 sequence is a quote or a backslash.
  auto read_text = [&] {
    const char* const start = ++p;
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        unsure = true;
        if (++p == end) return false;
      } else if (c >= 0x80) {
        unsure = true;
      }
      ++p;
    }
    if (p == end) return false;
    if (!unsure) token.assign(start, p);
    ++p;
    return true;
  };
  auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
      return false;
    p += word.size();
    return true;
  };

value:
  skip_space();
  if (p == end) return JsonScan::Invalid;
  switch (*p) {
    case '{':
      ++p;
      if (!unsure && !sax.start_object(kUnknownSize)) return JsonScan::Stopped;
      skip_space();
      if (p < end && *p == '}') {
        ++p;
        if (!unsure && !sax.end_object()) return JsonScan::Stopped;
        goto after_value;
      }
      in_object.push_back(true);
      goto key;
    case '[':
      ++p;
      if (!unsure && !sax.start_array(kUnknownSize)) return JsonScan::Stopped;
      skip_space();
      if (p < end && *p == ']') {
        ++p;
        if (!unsure && !sax.end_array()) return JsonScan::Stopped;
        goto after_value;
      }
      in_object.push_back(false);
      goto value;
    case '"':
      if (!read_text()) return JsonScan::Invalid;
      if (!unsure && !sax.string(token)) return JsonScan::Stopped;
      goto after_value;
    case 't':
      if (!literal("true")) return JsonScan::Invalid;
      if (!unsure && !sax.boolean(true)) return JsonScan::Stopped;
      goto after_value;
    case 'f':
      if (!literal("false")) return JsonScan::Invalid;
      if (!unsure && !sax.boolean(false)) return JsonScan::Stopped;
      goto after_value;
    case 'n':
      if (!literal("null")) return JsonScan::Invalid;
      if (!unsure && !sax.null()) return JsonScan::Stopped;
      goto after_value;
    default:
      break;
  }
  // nlohmann skips a byte order mark at the very start of the text, and refuses any other byte
  // that cannot start a value.
  if (*p != '-' && !is_digit(*p))
    return p == text.data() && static_cast<unsigned char>(*p) == 0xEF ? JsonScan::Unsure
                                                                      : JsonScan::Invalid;
  {
    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    const char* const start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end || !is_digit(*p)) return JsonScan::Invalid;
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && is_digit(*p)) ++p;
    }
    bool whole = true;
    if (p < end && *p == '.') {
      ++p;
      if (p == end || !is_digit(*p)) return JsonScan::Invalid;
      while (p < end && is_digit(*p)) ++p;
      whole = false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !is_digit(*p)) return JsonScan::Invalid;
      while (p < end && is_digit(*p)) ++p;
      whole = false;
    }
    if (unsure) goto after_value;
    // Whole numbers that fit are integers, signed when written with a minus; larger ones are
    // read as doubles, as nlohmann does.
    if (whole && negative) {
      int64_t v = 0;
      const auto r = std::from_chars(start, p, v);
      if (r.ec == std::errc() && r.ptr == p) {
        if (!sax.number_integer(v)) return JsonScan::Stopped;
        goto after_value;
      }
    } else if (whole) {
      uint64_t v = 0;
      const auto r = std::from_chars(start, p, v);
      if (r.ec == std::errc() && r.ptr == p) {
        if (!sax.number_unsigned(v)) return JsonScan::Stopped;
        goto after_value;
      }
    }
    double v = 0.0;
    const auto r = std::from_chars(start, p, v);
    // Out of range either way (nlohmann calls an infinite one an error) is left to nlohmann.
    if (r.ec != std::errc() || r.ptr != p || !std::isfinite(v)) {
      unsure = true;
      goto after_value;
    }
    token.assign(start, p);
    if (!sax.number_float(v, token)) return JsonScan::Stopped;
  }

after_value:
  skip_space();
  // nlohmann ends its input at a raw NUL byte, and takes what came before it.
  if (in_object.empty())
    return p == end     ? (unsure ? JsonScan::Unsure : JsonScan::Done)
           : *p == '\0' ? JsonScan::Unsure
                        : JsonScan::Invalid;
  if (p == end) return JsonScan::Invalid;
  if (*p == ',') {
    ++p;
    if (in_object.back()) goto key;
    goto value;
  }
  if (*p == (in_object.back() ? '}' : ']')) {
    ++p;
    const bool object = in_object.back();
    in_object.pop_back();
    if (!unsure && !(object ? sax.end_object() : sax.end_array())) return JsonScan::Stopped;
    goto after_value;
  }
  return JsonScan::Invalid;

key:
  skip_space();
  if (p == end || *p != '"') return JsonScan::Invalid;
  if (!read_text()) return JsonScan::Invalid;
  skip_space();
  if (p == end || *p != ':') return JsonScan::Invalid;
  ++p;
  if (!unsure && !sax.key(token)) return JsonScan::Stopped;
  goto value;
}

}  // namespace zorv
