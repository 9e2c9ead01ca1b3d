// zorv_brain.json as the NiceHash engine loads it at start: the record it would save loads as
// the same record.
#include <string>

#include "fuzz_support.hpp"
#include "nicehash/brain.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  (void)fuzz::work_folder();
  const std::string_view text = fuzz::bytes_of(data, size);
  // The brain: the loader's record, saved and loaded again, is the same record. Bytes that are
  // no object give the defaults, whose large record is left to the tests.
  fuzz::write_file(kBrainFile, text);
  const BrainState brain = load_brain_from(std::string(kBrainFile));
  if (const auto doc = parse_json(text); doc && doc->is_object()) {
    const Json saved = brain_to_json(brain);
    FUZZ_CHECK(brain_to_json(brain_from_json(saved)) == saved, "the brain reads back changed");
  }
  fuzz::remove_file(kBrainFile);
  return 0;
}
