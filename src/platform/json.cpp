#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/json_syntax.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {
// Our writers recurse; refuse documents nested deeper than any file or answer of ours.
constexpr size_t kMaxDepth = 128;

// Opening brackets of one kind, counted up to one past the limit. memchr leaps over the bytes
// between them, where a loop would look at each.
size_t opening_brackets(std::string_view text, char bracket) {
  size_t count = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (count <= kMaxDepth && p < end) {
    p = static_cast<const char*>(std::memchr(p, bracket, static_cast<size_t>(end - p)));
    if (!p) break;
    ++count;
    ++p;
  }
  return count;
}

bool nesting_within_limit(std::string_view text) {
  // Nesting deeper than the limit needs more opening brackets than that: most texts hold far
  // fewer, and need no walk through their texts and escapes.
  if (opening_brackets(text, '[') + opening_brackets(text, '{') <= kMaxDepth) return true;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > static_cast<int>(kMaxDepth)) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}
}  // namespace

bool holds_raw_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

namespace {

// A JSON reader that takes and refuses exactly what nlohmann's does (a leading byte order mark,
// strict numbers and escapes, well-formed UTF-8, a number too large for a double refused) and
// builds the same tree, with the same number kinds. It only says yes or no: the message for a
// refused text is still nlohmann's own (json_syntax_error). nlohmann's reader keeps every byte
// it reads for its message and words one for every text it refuses, which costs more than the
// reading; most outside texts are read here, and fuzzing feeds mostly texts that are not JSON.
class TreeReader {
 public:
  // twice, when given, is set to the first key some object holds twice.
  explicit TreeReader(std::string_view text, std::optional<std::string>* twice = nullptr)
      : p_(text.data()), end_(text.data() + text.size()), twice_(twice) {}

  // The whole text as one value, with nothing but white space after it.
  bool document(Json& out) {
    if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF)
        return false;
      p_ += 3;
    }
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out = Json::string_t();
        return string(*out.get_ptr<Json::string_t*>());
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Json& out, size_t depth) {
    if (depth > kMaxDepth) return false;
    out = Json::object();
    Json::object_t& members = *out.get_ptr<Json::object_t*>();
    if (empty_list('}')) return true;
    std::string key;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      key.clear();
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      // A key given twice keeps its last value, as nlohmann's tree does.
      const auto [member, first] = members.try_emplace(std::move(key));
      if (!first) {
        if (twice_ && !*twice_) *twice_ = key;  // try_emplace leaves a key it finds unmoved
        member->second = Json();
      }
      if (!value(member->second, depth)) return false;
      const int next = after_item('}');
      if (next != 0) return next > 0;
    }
  }

  // Past an opening bracket and the white space after it; true, and past the closing bracket
  // too, when that follows at once.
  bool empty_list(char close) {
    ++p_;
    skip_space();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }

  // After an object's member or an array's item: 1 past the closing bracket, 0 past a comma
  // (and the white space after it), -1 at anything else.
  int after_item(char close) {
    skip_space();
    if (p_ == end_) return -1;
    if (*p_ == close) {
      ++p_;
      return 1;
    }
    if (*p_ != ',') return -1;
    ++p_;
    skip_space();
    return 0;
  }

  bool array(Json& out, size_t depth) {
    if (depth > kMaxDepth) return false;
    out = Json::array();
    Json::array_t& items = *out.get_ptr<Json::array_t*>();
    if (empty_list(']')) return true;
    for (;;) {
      if (!value(items.emplace_back(), depth)) return false;
      const int next = after_item(']');
      if (next != 0) return next > 0;
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u"; -1 when they are not there.
  int code_unit() {
    if (end_ - p_ < 4) return -1;
    int unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(p_[k]);
      if (d < 0) return -1;
      unit = unit * 16 + d;
    }
    p_ += 4;
    return unit;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp <= 0x7FF) {
      const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)),
                            static_cast<char>(0x80 | (cp & 0x3F))};
      out.append(bytes, 2);
    } else if (cp <= 0xFFFF) {
      const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)),
                            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                            static_cast<char>(0x80 | (cp & 0x3F))};
      out.append(bytes, 3);
    } else {
      const char bytes[] = {
          static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      out.append(bytes, 4);
    }
  }

  // The bytes after a UTF-8 lead byte, each within its range; the number taken, or 0.
  size_t continuation(unsigned char lead) const {
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    size_t more = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead == 0xE0) {
      more = 2;
      lo = 0xA0;
    } else if (lead == 0xED) {
      more = 2;
      hi = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      more = 2;
    } else if (lead == 0xF0) {
      more = 3;
      lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      more = 3;
    } else if (lead == 0xF4) {
      more = 3;
      hi = 0x8F;
    } else {
      return 0;
    }
    if (static_cast<size_t>(end_ - p_) <= more) return 0;
    for (size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(p_[k]);
      if (b < lo || b > hi) return 0;
      lo = 0x80;
      hi = 0xBF;
    }
    return more;
  }

  // A string from its opening quote, decoded into out.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      // The plain run up to the next quote, escape, control or non-ASCII byte, in one append.
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t more = continuation(c);
        if (more == 0) return false;
        out.append(p_, more + 1);
        p_ += more + 1;
        continue;
      }
      // An escape.
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      if (e != 'u') {
        // The one-letter escapes, each beside the byte it stands for.
        static constexpr std::string_view kEscaped = "\"\"\\\\//b\bf\fn\nr\rt\t";
        size_t at = 0;
        while (at < kEscaped.size() && kEscaped[at] != e) at += 2;
        if (at == kEscaped.size()) return false;
        out.push_back(kEscaped[at + 1]);
        continue;
      }
      const int first = code_unit();
      if (first < 0) return false;
      unsigned cp = static_cast<unsigned>(first);
      if (first >= 0xD800 && first <= 0xDBFF) {
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        const int second = code_unit();
        if (second < 0xDC00 || second > 0xDFFF) return false;
        cp = ((cp - 0xD800) << 10) + (static_cast<unsigned>(second) - 0xDC00) + 0x10000;
      } else if (first >= 0xDC00 && first <= 0xDFFF) {
        return false;
      }
      append_utf8(out, cp);
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: a whole number that fits 64 bits keeps its
  // kind (unsigned, or signed when negative), any other becomes a double through strtod, as
  // nlohmann converts them; a double too large is refused.
  bool number(Json& out) {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0')
      ++p_;
    else
      while (p_ < end_ && is_digit(*p_)) ++p_;
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      whole = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      whole = false;
    }
    if (whole) {
      uint64_t magnitude = 0;
      bool fits = true;
      for (const char* d = start + (negative ? 1 : 0); d < p_ && fits; ++d)
        fits = !__builtin_mul_overflow(magnitude, 10u, &magnitude) &&
               !__builtin_add_overflow(magnitude, static_cast<unsigned>(*d - '0'), &magnitude);
      if (fits && !negative) {
        out = magnitude;
        return true;
      }
      if (fits && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                : -static_cast<int64_t>(magnitude);
        return true;
      }
    }
    // strtod needs its own terminated copy; the C locale's point, as nlohmann's reader sees.
    number_text_.assign(start, p_);
    const double d = std::strtod(number_text_.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* const end_;
  std::optional<std::string>* const twice_;
  std::string number_text_;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  // The reader refuses a raw NUL byte (never valid JSON, where nlohmann would end its input
  // there) and nesting deeper than the limit by itself.
  std::optional<Json> value(std::in_place);
  if (!TreeReader(text).document(*value)) return std::nullopt;
  return value;
}

std::string json_syntax_error(std::string_view text) {
  if (holds_raw_nul(text)) return "a raw NUL byte";
  if (!nesting_within_limit(text)) return "nested too deeply";
  // Takes every event and keeps the reader's message, so no exception is thrown.
  struct Sax : nlohmann::json_sax<Json> {
    std::string message;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
      message = ex.what();
      return false;
    }
  } sax;
  Json::sax_parse(text.begin(), text.end(), &sax);
  return sax.message;
}

namespace {

// Writes the double_text form of a finite, non-zero value at p (at most 24 bytes); returns its
// end.
char* double_text_at(char* p, double value) {
  // A whole number below 2^53 has its own digits as its shortest form: no search needed.
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    p = std::to_chars(p, p + 24, static_cast<int64_t>(value)).ptr;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde[+-]XX".
  char buf[64];
  const char* s = buf;
  const char* const end =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  const char* const e = std::find(s, end, 'e');
  int exp = 0;
  const char* x = e + 1;
  const bool exp_negative = x < end && *x == '-';
  if (x < end && (*x == '+' || *x == '-')) ++x;
  for (; x < end; ++x) exp = exp * 10 + (*x - '0');
  if (exp_negative) exp = -exp;
  char digits[32];
  int count = 0;
  for (const char* c = s; c < e; ++c)
    if (*c != '.') digits[count++] = *c;
  while (count > 1 && digits[count - 1] == '0') --count;
  auto put = [&p](const char* from, int n) {
    std::memcpy(p, from, static_cast<size_t>(n));
    p += n;
  };
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      *p++ = '0';
      *p++ = '.';
      for (int k = 0; k < -exp - 1; ++k) *p++ = '0';
      put(digits, count);
    } else if (count > exp + 1) {
      put(digits, exp + 1);
      *p++ = '.';
      put(digits + exp + 1, count - exp - 1);
    } else {
      put(digits, count);
      for (int k = 0; k < exp + 1 - count; ++k) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    }
  } else {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      put(digits + 1, count - 1);
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    p = std::to_chars(p, p + 8, exp < 0 ? -exp : exp).ptr;
  }
  return p;
}

// double_text, or null for a value that is not finite, at p (at most 24 bytes); returns its end.
char* double_text_or_special_at(char* p, double value) {
  if (value == 0.0) {
    if (std::signbit(value)) *p++ = '-';
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  if (!std::isfinite(value)) {  // never stored; callers keep numbers finite
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  return double_text_at(p, value);
}

void append_double_text_or_special(std::string& out, double value) {
  char buf[32];
  out.append(buf, static_cast<size_t>(double_text_or_special_at(buf, value) - buf));
}

template <typename T>
void append_integer(std::string& out, T value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace

std::optional<Json> parse_json_unique_keys(std::string_view text,
                                           std::optional<std::string>* duplicate) {
  std::optional<std::string> twice;
  std::optional<Json> value(std::in_place);
  if (!TreeReader(text, &twice).document(*value)) return std::nullopt;
  if (twice) {
    if (duplicate) *duplicate = std::move(twice);
    return std::nullopt;
  }
  return value;
}

std::string double_text(double value) {
  std::string out;
  append_double_text_or_special(out, value);
  return out;
}

std::string signed_double_text(double value) {
  std::string out;
  if (!std::signbit(value) && !std::isnan(value)) out.push_back('+');
  append_double_text_or_special(out, value);
  return out;
}

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// Decodes one UTF-8 character at text[i]; invalid bytes give U+FFFD and advance by one.
char32_t next_code_point(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<size_t>(len) > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong =
      (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

bool short_escape(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case 0x08:
      out += "\\b";
      return true;
    case 0x09:
      out += "\\t";
      return true;
    case 0x0A:
      out += "\\n";
      return true;
    case 0x0C:
      out += "\\f";
      return true;
    case 0x0D:
      out += "\\r";
      return true;
    default:
      return false;
  }
}

// Printable ASCII that needs no escape.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x7F; ++b) plain[static_cast<size_t>(b)] = b != '"' && b != '\\';
  return plain;
}();
bool plain_byte(unsigned char b) { return kPlainBytes[b]; }

bool all_plain(std::string_view text) {
  for (char c : text)
    if (!plain_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

// before, then the text in quotes, then after (each byte 0 for none), for texts known to need
// no escape: a short one in one step.
void append_quoted_plain(std::string& out, char before, std::string_view text, char after) {
  constexpr size_t kShort = 60;
  if (text.size() > kShort) {
    if (before != 0) out.push_back(before);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    if (after != 0) out.push_back(after);
    return;
  }
  char buf[kShort + 4];
  char* q = buf;
  if (before != 0) *q++ = before;
  *q++ = '"';
  std::memcpy(q, text.data(), text.size());
  q += text.size();
  *q++ = '"';
  if (after != 0) *q++ = after;
  out.append(buf, static_cast<size_t>(q - buf));
}

void write_escaped_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && plain_byte(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!short_escape(out, b)) {
        if (b < 0x20 || b == 0x7F)
          append_u_escape(out, b);
        else
          out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    const size_t start = i;
    (void)next_code_point(text, i);
    // A byte above 0x7F that decodes alone is never a whole character: U+FFFD keeps the
    // output valid UTF-8.
    if (i == start + 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(start, i - start));
  }
  out.push_back('"');
}

// before (0 for none), then the text as a JSON string.
void write_plain_string(std::string& out, std::string_view text, char before = 0) {
  if (all_plain(text)) return append_quoted_plain(out, before, text, 0);
  if (before != 0) out.push_back(before);
  write_escaped_string(out, text);
}

template <bool kCanonical>
void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_unsigned:
      append_integer(out, v.get<uint64_t>());
      break;
    case Json::value_t::number_integer:
      append_integer(out, v.get<int64_t>());
      break;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (kCanonical) {
        out.push_back('"');
        append_double_text_or_special(out, d);
        out.push_back('"');
      } else {
        append_double_text_or_special(out, d);
      }
      break;
    }
    case Json::value_t::string:
      if (kCanonical)
        canonical_json_string(v.get_ref<const std::string&>(), out);
      else
        write_plain_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value<kCanonical>(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      // nlohmann's default object is a std::map<std::string>: iteration is byte order.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (kCanonical)
          canonical_json_string(it.key(), out);
        else
          write_plain_string(out, it.key());
        out.push_back(':');
        write_value<kCanonical>(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

void write_json_to(std::string& out, const Json& value) { write_value<false>(out, value); }

std::string write_json(const Json& value) {
  std::string out;
  write_value<false>(out, value);
  return out;
}

JsonTextWriter& JsonTextWriter::key(std::string_view name) {
  const char comma = more_ ? ',' : 0;
  if (all_plain(name)) {
    append_quoted_plain(out_, comma, name, ':');
  } else {
    write_plain_string(out_, name, comma);
    out_.push_back(':');
  }
  more_ = false;
  return *this;
}

void JsonTextWriter::open(char c) {
  separate();
  out_.push_back(c);
  more_ = false;
}

void JsonTextWriter::close(char c) {
  out_.push_back(c);
  more_ = true;
}

void JsonTextWriter::value(std::nullptr_t) {
  separate();
  out_ += "null";
}

void JsonTextWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JsonTextWriter::value(double d) {
  char buf[32];
  char* p = buf;
  if (more_) *p++ = ',';
  more_ = true;
  p = double_text_or_special_at(p, d);
  out_.append(buf, static_cast<size_t>(p - buf));
}

void JsonTextWriter::value(std::string_view text) {
  write_plain_string(out_, text, more_ ? ',' : 0);
  more_ = true;
}

void JsonTextWriter::value(const Json& json) {
  separate();
  write_value<false>(out_, json);
}

namespace {

// A comma when one is due, then the number, in one step.
template <typename T>
void append_integer_after(std::string& out, bool comma, T n) {
  char buf[24];
  char* p = buf;
  if (comma) *p++ = ',';
  p = std::to_chars(p, buf + sizeof buf, n).ptr;
  out.append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

void JsonTextWriter::signed_value(int64_t n) {
  append_integer_after(out_, more_, n);
  more_ = true;
}

void JsonTextWriter::unsigned_value(uint64_t n) {
  append_integer_after(out_, more_, n);
  more_ = true;
}

namespace {

void pretty_to(std::string& out, const Json& value, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        write_json_to(out, Json(it.key()));
        out += ": ";
        pretty_to(out, it.value(), depth + 1);
      }
      out += '\n';
      indent(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        pretty_to(out, e, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += ']';
      return;
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      out += std::isfinite(d) ? double_text(d) : std::string("null");
      return;
    }
    default:
      write_json_to(out, value);
  }
}

}  // namespace

std::string pretty_json(const Json& value) {
  std::string out;
  pretty_to(out, value, 0);
  return out;
}

void canonical_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_code_point(text, i);
    if (short_escape(out, c)) continue;
    if (c >= 0x20 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, c);
    }
  }
  out.push_back('"');
}

void canonical_json(const Json& value, std::string& out) { write_value<true>(out, value); }

std::string canonical_json_text(const Json& value) {
  std::string out;
  write_value<true>(out, value);
  return out;
}

const Json* json_get(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::optional<std::string> json_text(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> json_int(const Json& object, std::string_view key) {
  return json_as_int(json_get(object, key));
}

std::optional<int64_t> json_as_int(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> json_as_int(const Json* value) {
  if (!value) return std::nullopt;
  return json_as_int(*value);
}

std::optional<double> json_double(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

namespace {

// A decimal text such as " 0.0002 " or "-1e-3"; none when anything else is in it.
std::optional<double> read_decimal_text(std::string_view text) {
  // trim_ws walks every character; a text that begins and ends in printable ASCII other than a
  // space, as numbers usually come, has nothing to trim.
  auto printable = [](char c) { return c > ' ' && c < 0x7F; };
  if (text.empty() || !printable(text.front()) || !printable(text.back())) text = trim_ws(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace {

std::optional<double> plain_number(double v) {
  if (!std::isfinite(v) || !(std::fabs(v) < 1e27)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> json_number_from_text(std::string_view text) {
  auto parsed = read_decimal_text(text);
  if (!parsed) return std::nullopt;
  return plain_number(*parsed);
}

std::optional<double> json_number_checked(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return plain_number(value->get<double>());
  if (value->is_string()) return json_number_from_text(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> json_finite_number(const Json* value) { return json_number_checked(value); }

double json_number(const Json* value) { return json_number_checked(value).value_or(0.0); }

double json_number(const Json& value) { return json_number(&value); }
double json_number(const std::optional<Json>& value) { return value ? json_number(&*value) : 0.0; }

std::vector<int64_t> collect_json_integers(const Json& array) {
  std::vector<int64_t> out;
  if (!array.is_array()) return out;
  for (const Json& member : array)
    if (const std::optional<int64_t> n = json_as_int(member)) out.push_back(*n);
  return out;
}

const Json* json_member(const Json& value, std::string_view key) {
  return value.is_object() ? json_get(value, key) : nullptr;
}

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace zorv
