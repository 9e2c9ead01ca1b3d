// A JSON SAX handler that writes every event down exactly (doubles by their bits) and declines
// the event numbered stop_at, to follow two readers into a handler that stops. Shared by the
// scanner's tests and its fuzz driver, so both compare the same events.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace zorv::test {

struct JsonEventRecorder {
  using string_t = Json::string_t;
  std::vector<std::string> events;
  size_t stop_at = SIZE_MAX;

  bool take(std::string e) {
    events.push_back(std::move(e));
    return events.size() - 1 != stop_at;
  }
  bool null() { return take("null"); }
  bool boolean(bool v) { return take(v ? "true" : "false"); }
  bool number_integer(Json::number_integer_t v) { return take("i" + std::to_string(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return take("u" + std::to_string(v)); }
  bool number_float(Json::number_float_t v, const string_t& text) {
    return take("f" + std::to_string(std::bit_cast<uint64_t>(v)) + "/" + text);
  }
  bool string(string_t& v) { return take("s" + v); }
  bool binary(Json::binary_t&) { return take("binary"); }
  bool start_object(std::size_t) { return take("{"); }
  bool end_object() { return take("}"); }
  bool start_array(std::size_t) { return take("["); }
  bool end_array() { return take("]"); }
  bool key(string_t& k) { return take("k" + k); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) {
    return take("error");
  }
};

}  // namespace zorv::test
