// The book page's quick scanner against nlohmann's SAX parser on the same bytes: wherever the
// scanner says it read the text, nlohmann gives the same events with the same outcome, also
// when the handler declines an event part way; wherever it calls the text not JSON, nlohmann
// refuses it.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "support/json_event_recorder.hpp"

namespace {

using zorv::Json;

using Recorder = zorv::test::JsonEventRecorder;

void check(std::string_view text, size_t stop_at) {
  Recorder scanned{.stop_at = stop_at};
  const zorv::JsonScan result = zorv::scan_plain_json(text, scanned);
  if (result == zorv::JsonScan::Unsure) return;
  if (result == zorv::JsonScan::Invalid) {
    FUZZ_CHECK(!Json::accept(text.begin(), text.end()),
               "the scanner calls a text nlohmann reads not JSON");
    return;
  }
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
