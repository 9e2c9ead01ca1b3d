// A book recording as the replay tools read it, line by line: every line it takes reads as the
// document reading of that line reads it. The text is read from memory, as the file's pieces
// are (the file's read around it is left to the tests).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "nicehash/book_recordings.hpp"
#include "nicehash/snapshot_lowest.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view bytes = fuzz::bytes_of(data, size);
  std::vector<RecordingLine> read;
  take_recording_text(bytes, 0.001, 5, [&](const RecordingLine& l) { read.push_back(l); });
  std::vector<RecordingLine> expected;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) nl = bytes.size();
    std::string_view line = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An object's text holds both braces and is one nlohmann accepts (its acceptor builds no
    // tree): only such a line is built into a document, the others read as no object anyway.
    const bool may_be = line.find('{') != std::string_view::npos &&
                        line.find('}') != std::string_view::npos &&
                        Json::accept(line.begin(), line.end());
    const std::optional<Json> value = may_be ? parse_json(line) : std::nullopt;
    if (!value || !value->is_object()) continue;
    RecordingLine l;
    l.t = json_as_int(json_get(*value, "t")).value_or(0);
    if (const Json* inc = json_get(*value, "inc"); inc && inc->is_number())
      l.inc = inc->get<double>();
    if (const Json* lv = json_get(*value, "lv"))
      l.lowest = snapshot_lowest_supported(*lv, 0.001, 5);
    expected.push_back(l);
  }
  FUZZ_CHECK(read.size() == expected.size(), "a different number of lines taken");
  for (size_t i = 0; i < read.size(); ++i) {
    FUZZ_CHECK(read[i].t == expected[i].t, "a line's time reads differently");
    FUZZ_CHECK(read[i].inc == expected[i].inc, "a line's inc reads differently");
    FUZZ_CHECK(read[i].lowest == expected[i].lowest, "a line's lowest level reads differently");
  }
  return 0;
}
