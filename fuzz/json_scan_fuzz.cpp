// The book page's quick scanner against nlohmann's SAX parser on the same bytes: wherever the
// scanner says it read the text, nlohmann gives the same events with the same outcome, also
// when the handler declines an event part way.
#include <bit>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"

namespace {

using zorv::Json;

struct Recorder {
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

void check(std::string_view text, size_t stop_at) {
  Recorder scanned{.stop_at = stop_at};
  const zorv::JsonScan result = zorv::scan_plain_json(text, scanned);
  if (result == zorv::JsonScan::Unsure) return;
  Recorder parsed{.stop_at = stop_at};
  const bool ok = Json::sax_parse(text.begin(), text.end(), &parsed);
  FUZZ_CHECK(ok == (result == zorv::JsonScan::Done), "the scanner and nlohmann end differently");
  FUZZ_CHECK(parsed.events == scanned.events, "the scanner and nlohmann give different events");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = zorv::fuzz::bytes_of(data, size);
  Recorder all;
  if (zorv::scan_plain_json(text, all) == zorv::JsonScan::Unsure) return 0;
  check(text, SIZE_MAX);
  // A handler that declines one event, chosen by the input's length.
  if (!all.events.empty()) check(text, size % all.events.size());
  return 0;
}
