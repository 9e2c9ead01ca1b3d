// The Clore agent's memory files that hold one JSON object, as their readers take the same
// document: the state file (a state it takes is written as a text that reads back the same), the
// intel file and a rival's learned marks in it (written back, they read the same). The text is
// parsed once and handed to each reader; clore_create_log reads the create log's lines. The file
// step around them (the damaged copies, the warnings, the rebuild) is the same for every input,
// so the tests cover it; hive_template reads the Hive OS template's files.
#include <string>

#include "fuzz_support.hpp"
#include "gpu/clore/clore_state.hpp"
#include "gpu/clore/headroom.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  const auto doc = parse_json(text);
  // Both readers leave a text that is no JSON unread (the state refuses it).
  if (!doc) return 0;
  if (const auto state = clore_state_from(*doc, fuzz::kNow)) {
    const std::string written = write_json(clore_state_json(*state));
    const auto again = read_clore_state(written, fuzz::kNow);
    FUZZ_CHECK(again.has_value(), "the Clore state it wrote does not read");
    FUZZ_CHECK(write_json(clore_state_json(*again)) == written,
               "the Clore state reads back changed");
  }
  CloreMemory intel;
  clore_intel_from(intel, *doc, fuzz::kNow);
  (void)clore_intel_json(intel, fuzz::kNow);
  // A rival's learned marks as the intel file keeps each: written back, they read the same.
  const Json saved = rival_stats_json(read_rival_record(*doc));
  FUZZ_CHECK(rival_stats_json(read_rival_record(saved)) == saved,
             "a rival's record reads back changed");
  return 0;
}
