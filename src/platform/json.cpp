#include "platform/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "platform/text.hpp"

namespace zorv {

namespace {
// Our writers recurse; refuse documents nested deeper than any file or answer of ours.
constexpr int kMaxDepth = 128;

bool nesting_within_limit(std::string_view text) {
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
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}
}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

namespace {

// Appends the double_text form of a finite, non-zero value.
void append_double_text(std::string& out, double value) {
  // Shortest round-trip digits in scientific form: "-d.ddde[+-]XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  char digit_buf[32];
  size_t n = 0;
  for (char c : mant)
    if (c != '.') digit_buf[n++] = c;
  while (n > 1 && digit_buf[n - 1] == '0') --n;
  const std::string_view digits(digit_buf, n);
  const int count = static_cast<int>(n);
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (count > exp + 1) {
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(exp + 1));
    } else {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - count), '0');
      out += ".0";
    }
  } else {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char exp_buf[8];
    auto e = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exp < 0 ? -exp : exp);
    out.append(exp_buf, static_cast<size_t>(e.ptr - exp_buf));
  }
}

void append_double_text_or_special(std::string& out, double value) {
  if (value == 0.0)
    out += std::signbit(value) ? "-0.0" : "0.0";
  else if (!std::isfinite(value))
    out += "null";  // never stored; callers keep numbers finite
  else
    append_double_text(out, value);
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
  if (!nesting_within_limit(text)) return std::nullopt;
  std::vector<std::set<std::string, std::less<>>> open;  // the keys of each object being read
  std::optional<std::string> twice;
  const Json::parser_callback_t note_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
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
  if (value.is_discarded()) return std::nullopt;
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
bool plain_byte(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

void write_plain_string(std::string& out, std::string_view text) {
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
  separate();
  write_plain_string(out_, name);
  out_.push_back(':');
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
  separate();
  append_double_text_or_special(out_, d);
}

void JsonTextWriter::value(std::string_view text) {
  separate();
  write_plain_string(out_, text);
}

void JsonTextWriter::value(const Json& json) {
  separate();
  write_value<false>(out_, json);
}

void JsonTextWriter::signed_value(int64_t n) {
  separate();
  append_integer(out_, n);
}

void JsonTextWriter::unsigned_value(uint64_t n) {
  separate();
  append_integer(out_, n);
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

double json_number(const Json* value) { return json_number_checked(value).value_or(0.0); }

double json_number(const Json& value) { return json_number(&value); }
double json_number(const std::optional<Json>& value) { return value ? json_number(&*value) : 0.0; }

}  // namespace zorv
