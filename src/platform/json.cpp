/*
 * Turns text into Json trees and trees, or values one by one, back into text. Reading refuses raw
 * NUL bytes and too deep nesting before nlohmann sees the text, then reports failure as an empty
 * result. Two text forms share one recursive tree writer, picked at compile time: the compact
 * form, which JsonTextWriter also produces without a tree, and the canonical form, which is pure
 * ASCII with quoted doubles. Indented output handles containers itself and leaves the other values
 * to the shared helpers. The lookups at the end treat a missing member and one of the wrong type
 * alike.
 */
#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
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
  // Stopping at 129 is enough, since one kind alone then already exceeds the limit, and it keeps
  // the scan short on texts full of brackets.
  size_t count = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (count <= kMaxDepth && p < end) {
    // Searching from p to end keeps a match at the last byte in range: p then equals end and the
    // loop stops.
    p = static_cast<const char*>(std::memchr(p, bracket, static_cast<size_t>(end - p)));
    if (!p) break;
    ++count;
    ++p;
  }
  return count;
}

// Tracks one depth for both bracket kinds and does not check that they match. A stray closer can
// push the depth below zero, but the parser stops at that closer, so the brackets after it are
// never nested.
bool nesting_within_limit(std::string_view text) {
  // Nesting deeper than the limit needs more opening brackets than that: most texts hold far
  // fewer, and need no walk through their texts and escapes.
  if (opening_brackets(text, '[') + opening_brackets(text, '{') <= kMaxDepth) return true;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string. In
      // "\"[" the bracket is still text and is not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 128 open brackets pass; the 129th ends the walk.
      if (++depth > static_cast<int>(kMaxDepth)) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}
}  // namespace

// Looks at the two ends and nothing between, so true is no promise that the text parses: {x}
// passes here and fails in parse_json.
bool json_may_be_object(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  constexpr std::string_view kSpace = " \t\n\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  const size_t last = text.find_last_not_of(kSpace);
  // Requiring last > first means the two brackets are two different bytes and the text is at least
  // two long.
  return last > first && text[first] == '{' && text[last] == '}';
}

bool holds_raw_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<Json> parse_json(std::string_view text) {
  // Both checks come before the parse: nlohmann would take a NUL as the end of input, and a tree
  // that is too deep would make the recursive writers run out of stack.
  if (holds_raw_nul(text) || !nesting_within_limit(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, nlohmann reports a syntax error as a discarded value. It is turned into
  // none here so that callers don't meet that special type.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Makes the same two checks as parse_json, in front of the parse, so the reason given fits the
// refusal. An empty result means the text is valid.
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
      // Returning false ends the parse, so the message is that of the first error.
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
    // Below 2^53 the cast is exact. The longest result is a sign, 16 digits and ".0", 19 bytes in
    // all. Zero must not come here: the cast would lose the sign of -0.0.
    p = std::to_chars(p, p + 24, static_cast<int64_t>(value)).ptr;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde[+-]XX".
  char buf[64];
  const char* s = buf;
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double: 0.00012 becomes "1.2e-04".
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
  // Reads the exponent's digits after its sign has been stepped over: "e-04" gives 4, then -4.
  for (; x < end; ++x) exp = exp * 10 + (*x - '0');
  if (exp_negative) exp = -exp;
  // The digits without their point; the value is d.ddd times ten to the exp. For 0.00012 that is
  // "12" with exp -4. A double needs at most 17 digits, so 32 is ample.
  char digits[32];
  int count = 0;
  for (const char* c = s; c < e; ++c)
    if (*c != '.') digits[count++] = *c;
  while (count > 1 && digits[count - 1] == '0') --count;
  auto put = [&p](const char* from, int n) {
    std::memcpy(p, from, static_cast<size_t>(n));
    p += n;
  };
  // The plain range is what keeps the result within 24 bytes. The longest plain text is "-0.0000"
  // with 17 digits behind it, and the longest scientific one a sign, 17 digits, a point and
  // "e-308"; both take exactly 24.
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      *p++ = '0';
      *p++ = '.';
      // One zero fewer than the exponent's size, as the first digit takes the last place: exp -4
      // with digits "12" gives "0.", three zeros and "12".
      for (int k = 0; k < -exp - 1; ++k) *p++ = '0';
      put(digits, count);
    } else if (count > exp + 1) {
      // The point falls inside the digits: 1234.5 has digits "12345" and exp 3, so four digits go
      // before the point and one after it.
      put(digits, exp + 1);
      *p++ = '.';
      put(digits + exp + 1, count - exp - 1);
    } else {
      // Whole numbers from 2^53 to below 1e16 end here, smaller ones having returned above. 9.5e15
      // has digits "95" and exp 15, so 14 zeros follow and then ".0".
      put(digits, count);
      for (int k = 0; k < exp + 1 - count; ++k) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    }
  } else {
    *p++ = digits[0];
    // A single digit takes no point: 1e22 is written "1e+22", while 1.5e-7 is written "1.5e-7".
    if (count > 1) {
      *p++ = '.';
      put(digits + 1, count - 1);
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    // The sign is already out, so the magnitude is written, without the leading zero that to_chars
    // puts in its own exponents.
    p = std::to_chars(p, p + 8, exp < 0 ? -exp : exp).ptr;
  }
  return p;
}

// double_text, or null for a value that is not finite, at p (at most 24 bytes); returns its end.
char* double_text_or_special_at(char* p, double value) {
  // Zero is taken before double_text_at, whose whole-number branch would turn -0.0 into "0.0".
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
  // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace

std::optional<Json> parse_json_unique_keys(std::string_view text,
                                           std::optional<std::string>* duplicate) {
  if (holds_raw_nul(text) || !nesting_within_limit(text)) return std::nullopt;
  std::vector<std::set<std::string, std::less<>>> open;  // the keys of each object being read
  std::optional<std::string> twice;
  // The parser calls this as it reads. It returns true throughout, so the tree is built in full
  // and the callback merely watches the keys.
  const Json::parser_callback_t note_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        // A fresh set for each object lets a nested object reuse a name of its parent:
        // {"a":{"a":1}} is accepted.
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !twice && parsed.is_string() &&
            !open.back().insert(parsed.get<std::string>()).second)
          twice = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
  // Comes before the duplicate test: a text that repeats a key and then breaks off is reported as
  // invalid, and duplicate stays untouched.
  if (value.is_discarded()) return std::nullopt;
  if (twice) {
    if (duplicate) *duplicate = std::move(twice);
    return std::nullopt;
  }
  return value;
}

std::expected<Json, std::string> parse_json_object_file(std::string_view name,
                                                        std::string_view text) {
  std::optional<std::string> twice;
  std::optional<Json> doc = parse_json_unique_keys(text, &twice);
  const std::string file(name);
  // Tested before doc, which is empty for a repeated key as well; the other way round, the message
  // would call the file invalid JSON.
  if (twice) return std::unexpected(file + " holds the key \"" + *twice + "\" twice");
  if (!doc) return std::unexpected(file + " is not valid JSON");
  if (!doc->is_object()) return std::unexpected(file + " is not a JSON object");
  return std::move(*doc);
}

std::string double_text(double value) {
  std::string out;
  append_double_text_or_special(out, value);
  return out;
}

std::string signed_double_text(double value) {
  std::string out;
  // The minus comes from the number's own text, for -0.0 too, so just the plus is added here. NaN
  // is written as null and gets no sign.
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
  // The lead byte gives the length and the top bits, and each following byte adds six more. C3 A9
  // gives 3, then 3 shifted by six plus 0x29, which is 0xE9.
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
    // A continuation byte with no lead byte before it, or a byte from 0xF8 up, which starts no
    // character.
    ++i;
    return 0xFFFD;
  }
  // A character cut off by the end of the text. This test also keeps the loop below from reading
  // past the end.
  if (i + static_cast<size_t>(len) > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      // Steps over the lead byte alone, so the bytes after it are looked at afresh: E2 41 42 gives
      // U+FFFD, then A and B.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // A character spelled with more bytes than it needs is refused, so each has one spelling: C0 AF
  // would otherwise decode to "/".
  const bool overlong =
      (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // Each refusal advances by exactly one byte and each accepted multi-byte character by at least
    // two. write_escaped_string tells the two apart by that step.
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Returns whether it wrote the character; on false, out is unchanged and the caller chooses the
// form. Both string writers use it, so the short escapes agree between the compact and the
// canonical text.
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
// Takes an unsigned char so that bytes from 0x80 up index the table's upper half; a signed char
// would give a negative index.
bool plain_byte(unsigned char b) { return kPlainBytes[b]; }

bool all_plain(std::string_view text) {
  for (char c : text)
    if (!plain_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

// before, then the text in quotes, then after (each byte 0 for none), for texts known to need
// no escape: a short one in one step.
void append_quoted_plain(std::string& out, char before, std::string_view text, char after) {
  // The buffer's four extra bytes are for before, after and the two quotes.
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

// Copies each run of plain bytes in one append and handles the byte that stopped it on its own, by
// escape or by decoding.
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
    // Comparing i with start tells whether a character was accepted. A valid one is copied with
    // its own bytes, so a real U+FFFD in the text, three bytes long, passes through as well.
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
  // Tests the whole text first, so the usual text without escapes goes out in one append along
  // with its comma.
  if (all_plain(text)) return append_quoted_plain(out, before, text, 0);
  if (before != 0) out.push_back(before);
  write_escaped_string(out, text);
}

// kCanonical changes two things: how texts and keys are escaped, and that doubles are quoted. It
// recurses once per level without a depth check; parsed trees are bounded by parse_json, while a
// tree built in code has to stay shallow by itself.
template <bool kCanonical>
void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    // Integers stay bare in both forms, so the canonical text tells 1 from 1.0, which is written
    // "1.0" in quotes.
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
    // Neither type has a JSON text, and null keeps the output well formed.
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

// Writes comma, name and colon, then clears more_ so that the value which follows puts no comma of
// its own. That value sets more_ again: key a, 1, key b gives "a":1,"b":.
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

// separate() writes the comma this container may need within its parent. more_ is then cleared, as
// the first thing inside takes none.
void JsonTextWriter::open(char c) {
  separate();
  out_.push_back(c);
  more_ = false;
}

// No comma before the bracket, and more_ becomes true even for an empty container, because the
// closed container is itself an element of its parent.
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
  // Comma and number are put together here and appended once; they take at most 25 of the 32
  // bytes.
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
  // A comma and the longest 64-bit integer take 21 bytes.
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

// Expects the cursor to stand where the value begins: the caller has written the indent or the
// key, and depth is that of the line the value starts on. Members go one level deeper, and the
// closing bracket returns to depth.
void pretty_to(std::string& out, const Json& value, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  switch (value.type()) {
    case Json::value_t::object: {
      // Returns early, since the code below would spread an empty object over two lines.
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
        // Wrapping the key in a Json string gives it the same quotes and escapes as a text value.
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

// The pointer leads into the object itself and holds only while that member stays in place. A
// member whose value is null gives a valid pointer, unlike a missing one.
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
  // Unsigned goes first because is_number_integer() is true for unsigned values too, and reading a
  // large one as signed would wrap. 9223372036854775808 therefore gives none.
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

// Takes integer tokens as well as fractions, but no numbers held in texts, and sets no bound on
// the magnitude; json_number_checked differs in both.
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
  // from_chars does not accept a leading plus, so it is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12abc" stops at the a and gives none, as does "1e999", which
  // is out of a double's range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace {

std::optional<double> plain_number(double v) {
  // from_chars also reads "inf" and "nan", which are turned away here. The bound itself is
  // refused: 1e27 gives none.
  if (!std::isfinite(v) || !(std::fabs(v) < 1e27)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> json_number_from_text(std::string_view text) {
  auto parsed = read_decimal_text(text);
  if (!parsed) return std::nullopt;
  return plain_number(*parsed);
}

// Booleans, null, arrays and objects give none; they are not converted to 0 or 1.
std::optional<double> json_number_checked(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return plain_number(value->get<double>());
  if (value->is_string()) return json_number_from_text(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> json_finite_number(const Json* value) { return json_number_checked(value); }

// A result of 0 can mean a real zero or no number at all; a caller that must tell them apart needs
// json_number_checked.
double json_number(const Json* value) { return json_number_checked(value).value_or(0.0); }

double json_number(const Json& value) { return json_number(&value); }
double json_number(const std::optional<Json>& value) { return value ? json_number(&*value) : 0.0; }

// Members that are not such integers are left out without a trace, so positions in the result need
// not match the array's: [1,"x",3] gives 1 and 3. A value that is not an array gives an empty
// list.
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

// A Json made from NaN would still be of the float type and turn into null only when written;
// storing null lets readers of the tree see it as well.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace zorv
