// The Vast and Braiins agents' state files as their memory reads them: a text either takes is
// saved again as a text that reads back the same, and one it refuses gives the reason. Both
// read one JSON object through the same guard, so the text is parsed once and the document
// handed to each. The file step around it (the damaged copy, the warning, the hold, the chain's
// rebuild) is the same for every input, so the tests cover it.
#include <string>

#include "fuzz_support.hpp"
#include "gpu/vast/vast_state.hpp"
#include "market/venue_memory.hpp"
#include "platform/time.hpp"
#include "venues/braiins/braiins_state.hpp"

namespace {

using namespace zorv;

// The state a Vast memory takes from doc, as it saves it; none when its history did not read
// (dropped at the next save, the whole file kept aside first).
std::optional<std::string> vast_saved(const Json& doc) {
  VastState vast;
  vast_memory_hooks(vast, fuzz::kNow).take(doc);
  if (vast.history.unreadable) return std::nullopt;
  return vast_state_text(vast);
}

std::string braiins_saved(const Json& doc) {
  BraiinsSettings braiins;
  braiins.day = utc_day(fuzz::kNow);
  braiins_memory_hooks(braiins).take(doc);
  return braiins_state_text(braiins);
}

// A saved text read back through the guard, as the next start reads it.
std::optional<std::string> vast_again(std::string_view text) {
  VastState vast;
  if (!read_venue_memory_text(vast_memory_hooks(vast, fuzz::kNow), text)) return std::nullopt;
  return vast_state_text(vast);
}

std::optional<std::string> braiins_again(std::string_view text) {
  BraiinsSettings braiins;
  braiins.day = utc_day(fuzz::kNow);
  if (!read_venue_memory_text(braiins_memory_hooks(braiins), text)) return std::nullopt;
  return braiins_state_text(braiins);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  const auto doc = venue_memory_document(kVastStateFile, text);
  if (!doc) {
    FUZZ_CHECK(!doc.error().empty(), "the memory refused without a reason");
    return 0;
  }
  if (const auto vast = vast_saved(*doc))
    FUZZ_CHECK(vast_again(*vast) == vast, "the Vast memory reads back changed");
  const std::string braiins = braiins_saved(*doc);
  FUZZ_CHECK(braiins_again(braiins) == braiins, "the Braiins state reads back changed");
  return 0;
}
