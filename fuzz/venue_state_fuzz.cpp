// The Vast and Braiins agents' state files as their memory reads them: a text either takes is
// saved again as a text that reads back the same, and one it refuses gives the reason. The file
// step around it (the damaged copy, the warning, the hold, the chain's rebuild) is the same for
// every input, so the tests cover it.
#include <string>

#include "fuzz_support.hpp"
#include "gpu/vast/vast_state.hpp"
#include "market/venue_memory.hpp"
#include "platform/time.hpp"
#include "venues/braiins/braiins_state.hpp"

namespace {

using namespace zorv;

std::expected<std::string, std::string> vast_text_of(std::string_view text) {
  VastState vast;
  if (auto read = read_venue_memory_text(vast_memory_hooks(vast, fuzz::kNow), text); !read)
    return std::unexpected(std::move(read.error()));
  // A history it could not read is dropped at the next save, the whole file kept aside first.
  if (vast.history.unreadable) return std::unexpected(std::string("unreadable history"));
  return vast_state_text(vast);
}

std::expected<std::string, std::string> braiins_text_of(std::string_view text) {
  BraiinsSettings braiins;
  braiins.day = utc_day(fuzz::kNow);
  if (auto read = read_venue_memory_text(braiins_memory_hooks(braiins), text); !read)
    return std::unexpected(std::move(read.error()));
  return braiins_state_text(braiins);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  const auto vast = vast_text_of(text);
  if (vast) FUZZ_CHECK(vast_text_of(*vast) == vast, "the Vast memory reads back changed");
  FUZZ_CHECK(vast || !vast.error().empty(), "the Vast memory refused without a reason");
  // Both read one JSON object: bytes the Vast memory refuses as none, Braiins refuses the same.
  if (!vast && vast.error() != "unreadable history") return 0;
  const auto braiins = braiins_text_of(text);
  FUZZ_CHECK(braiins.has_value(), "the Braiins state refused an object the Vast memory took");
  FUZZ_CHECK(braiins_text_of(*braiins) == braiins, "the Braiins state reads back changed");
  return 0;
}
