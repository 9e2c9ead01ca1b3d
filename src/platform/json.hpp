// JSON values: reading through nlohmann (objects keep keys in byte order) and our own writers,
// because the number forms are ours. Pure functions; thread-safe.
#pragma once
#include <nlohmann/json.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zorv {

using Json = nlohmann::json;

// Parses one JSON document without exceptions; none when the text is not JSON, holds a raw NUL
// byte or is nested deeper than 128 levels.
std::optional<Json> parse_json(std::string_view text);

// Whether a text could read as a JSON object: after a byte order mark and JSON's white space,
// it starts with "{" and ends with "}". parse_json makes no object of a text that cannot, so a
// reader of lines that keeps only objects skips such a line unread.
bool json_may_be_object(std::string_view text);

// JSON never holds a raw NUL byte, but nlohmann ends its input at one and takes what came
// before: every reader of outside bytes that hands them to nlohmann refuses such a text first.
bool holds_raw_nul(std::string_view text);

// As parse_json, and none as well when some object holds a key twice (the reader alone would
// keep the last one silently). duplicate, when given, is set to the first key found twice.
std::optional<Json> parse_json_unique_keys(std::string_view text,
                                           std::optional<std::string>* duplicate = nullptr);
// The JSON object a file of ours holds, read as parse_json_unique_keys does; otherwise why not,
// naming the file: "{name} holds the key "{key}" twice", "{name} is not valid JSON" or
// "{name} is not a JSON object".
std::expected<Json, std::string> parse_json_object_file(std::string_view name,
                                                        std::string_view text);

// Decimal form of a finite double: shortest round-trip digits, plain notation for exponents
// -5..15 with at least one digit after the point, else d.ddde+N / d.ddde-N.
std::string double_text(double value);
// double_text with its sign always written: "+" before zero and positive values.
std::string signed_double_text(double value);

// Compact JSON (no white space), keys in byte order, doubles in double_text form, texts with
// the JSON escapes for quote, backslash and control characters; UTF-8 passes through and
// every byte that is not part of a valid UTF-8 character becomes U+FFFD.
void write_json_to(std::string& out, const Json& value);
std::string write_json(const Json& value);

// Compact JSON text written straight into a string, in write_json's form (escapes, number forms,
// a double that is not finite as null), for documents built afresh often enough that a Json
// tree in between would cost more than the text. The caller writes every object's keys in
// ascending byte order and each key once: nothing here sorts or checks them. Not thread-safe.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The member's name; its value comes next.
  JsonTextWriter& key(std::string_view name);

  void value(std::nullptr_t);
  void value(bool b);
  void value(double d);
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  // A value built as a Json tree, written as write_json writes it.
  void value(const Json& json);
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void value(T n) {
    if constexpr (std::is_signed_v<T>)
      signed_value(n);
    else
      unsigned_value(n);
  }
  template <typename T>
  void value(const std::optional<T>& v) {
    if (v)
      value(*v);
    else
      value(nullptr);
  }
  template <typename T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

 private:
  void open(char c);
  void close(char c);
  void separate() {
    if (more_) out_.push_back(',');
    more_ = true;
  }
  void signed_value(int64_t n);
  void unsigned_value(uint64_t n);

  std::string& out_;
  bool more_ = false;  // a comma goes before the next member or element
};

// The text a writer gives, read back as parse_json reads it (for callers that look into a
// block rather than send it on).
template <typename Write>
Json json_of(Write&& write) {
  std::string text;
  JsonTextWriter w(text);
  write(w);
  return parse_json(text).value_or(Json());
}

// Two-space indented JSON, keys in byte order, doubles in double_text form (null when not
// finite), "[]" and "{}" for empty containers, no final line break.
std::string pretty_json(const Json& value);

// Canonical text hashed by the audit and access chains: doubles as quoted double_text, every
// character outside printable ASCII as a lower-case \u escape (surrogate pairs above U+FFFF).
void canonical_json(const Json& value, std::string& out);
void canonical_json_string(std::string_view text, std::string& out);
std::string canonical_json_text(const Json& value);

// Member lookup helpers that never throw.
const Json* json_get(const Json& object, std::string_view key);
// The member of a value that may not be an object: none unless it is one and has the key.
const Json* json_member(const Json& value, std::string_view key);
// A finite number as itself; NaN and the infinities as null.
Json finite_or_null(double value);
std::optional<std::string> json_text(const Json& object, std::string_view key);
std::optional<int64_t> json_int(const Json& object, std::string_view key);
// A JSON integer token within 64 signed bits (fractions and exponents are not whole here).
std::optional<int64_t> json_as_int(const Json& value);
std::optional<int64_t> json_as_int(const Json* value);
// A JSON number, or a text holding a decimal number (white space around it ignored), as a
// finite number of magnitude below 1e27; anything else 0.
double json_number(const Json* value);
// The same number, or none where json_number would give 0 for want of one.
std::optional<double> json_number_checked(const Json* value);
// A JSON number, or a text holding a decimal number once trimmed, when finite (as
// json_number_checked: the venues' answer readers call it by this name).
std::optional<double> json_finite_number(const Json* value);
// What json_number_checked reads from a JSON text value holding this text.
std::optional<double> json_number_from_text(std::string_view text);
double json_number(const Json& value);
double json_number(const std::optional<Json>& value);
std::optional<double> json_double(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);

// The members of an array that are integers within the signed 64-bit range, in order.
std::vector<int64_t> collect_json_integers(const Json& array);

}  // namespace zorv
