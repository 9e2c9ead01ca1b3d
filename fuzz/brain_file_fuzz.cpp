// zorv_brain.json as the NiceHash engine reads it at start (its loader is the file's read, then
// brain_from_json of the parsed text): the record it would save reads back as the same record.
// Bytes that are no object give the defaults, whose large record is left to the tests.
#include "fuzz_support.hpp"
#include "nicehash/brain.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const auto doc = parse_json(fuzz::bytes_of(data, size));
  if (!doc) return 0;
  const BrainState brain = brain_from_json(*doc);
  if (!doc->is_object()) return 0;
  const Json saved = brain_to_json(brain);
  FUZZ_CHECK(brain_to_json(brain_from_json(saved)) == saved, "the brain reads back changed");
  return 0;
}
