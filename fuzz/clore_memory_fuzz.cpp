// The Clore agent's memory files as it loads them at start, each from the same bytes: the state,
// the intel file and the create log; then the Hive OS template's plain copy. The state it would
// write loads as the same state, and a sealed template reads back as it was.
#include <string>

#include "fuzz_support.hpp"
#include "gpu/clore/clore_memory.hpp"
#include "gpu/clore/hive_template.hpp"
#include "market/headroom.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  (void)fuzz::work_folder();
  const std::string_view text = fuzz::bytes_of(data, size);
  // Clore: the three files from the same bytes, then the state it would write read back.
  for (std::string_view name : {kCloreStateFile, kCloreIntelFile, kCloreCreateLogFile})
    fuzz::write_file(name, text);
  CloreMemory clore = load_clore_memory(fuzz::kNow);
  if (!clore.distrust_reason) {
    fuzz::write_file(kCloreStateFile, clore.last_written_text);
    const CloreMemory again = load_clore_memory(fuzz::kNow);
    FUZZ_CHECK(!again.distrust_reason, "the Clore state it wrote is not trusted again");
    FUZZ_CHECK(again.last_written_text == clore.last_written_text,
               "the Clore state reads back changed");
  }
  fuzz::clear_folder();

  // The Hive OS template: a plain copy is sealed and reads back from its sealed copy.
  fuzz::write_file(kCloreTemplatePlainFile, text);
  if (const auto plain = load_hive_template()) {
    fuzz::remove_file(kCloreTemplatePlainFile);
    const auto sealed = load_hive_template();
    FUZZ_CHECK(!sealed || *sealed == *plain, "the sealed Hive OS template reads back changed");
  }
  fuzz::clear_folder();

  // A rival's learned marks as the intel file keeps each: written back, they read the same.
  if (const auto doc = parse_json(text); doc && doc->is_object()) {
    const Json saved = rival_stats_json(read_rival_record(*doc));
    FUZZ_CHECK(rival_stats_json(read_rival_record(saved)) == saved,
               "a rival's record reads back changed");
  }
  return 0;
}
