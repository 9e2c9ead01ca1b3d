// The Clore agent's memory files as their readers take the same bytes: the state file (a state
// it takes is written as a text that reads back the same), the create log (a line a row at
// most), the intel file and a rival's learned marks in it (written back, they read the same).
// The file step around them (the damaged copies, the warnings, the rebuild) is the same for
// every input, so the tests cover it; hive_template reads the Hive OS template's files.
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "gpu/clore/clore_memory.hpp"
#include "market/headroom.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  // Each reader parses the text again; bytes that are no JSON object, most of them, are refused
  // by the object readers without a second parse, and a log of one line is that line.
  const auto doc = parse_json(text);
  const bool object = doc && doc->is_object();
  if (!object && text.find('\n') == std::string_view::npos) return 0;
  if (const auto log = read_clore_create_log(text))
    FUZZ_CHECK(log->size() <= static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
               "more create log entries than lines");
  else
    FUZZ_CHECK(!text.empty(), "an empty create log refused");
  if (!object) return 0;

  if (const auto state = read_clore_state(text, fuzz::kNow)) {
    const std::string written = write_json(clore_state_json(*state));
    const auto again = read_clore_state(written, fuzz::kNow);
    FUZZ_CHECK(again.has_value(), "the Clore state it wrote does not read");
    FUZZ_CHECK(write_json(clore_state_json(*again)) == written,
               "the Clore state reads back changed");
  }
  CloreMemory intel;
  read_clore_intel(intel, text, fuzz::kNow);
  (void)clore_intel_json(intel, fuzz::kNow);
  // A rival's learned marks as the intel file keeps each: written back, they read the same.
  const Json saved = rival_stats_json(read_rival_record(*doc));
  FUZZ_CHECK(rival_stats_json(read_rival_record(saved)) == saved,
             "a rival's record reads back changed");
  return 0;
}
