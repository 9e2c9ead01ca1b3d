// zorv_mrr_state.json's text as the rental agent's memory reads it: a state it takes is saved as
// a text that reads back the same, and a day's books close into their LEDGER_DAY fields. The
// file step around it (the damaged copy, the warning, the hold) is the tests'.
#include <string>

#include "fuzz_support.hpp"
#include "market/venue_memory.hpp"
#include "venues/mrr/mrr_state.hpp"

namespace {

using namespace zorv;

std::expected<std::string, std::string> state_text_of(std::string_view text,
                                                      mrr::MrrAgentSettings& agent) {
  if (auto read = read_venue_memory_text(mrr::mrr_memory_hooks(agent), text); !read)
    return std::unexpected(std::move(read.error()));
  return write_json(mrr::mrr_state_json(agent));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mrr::MrrAgentSettings agent;
  const auto saved = state_text_of(fuzz::bytes_of(data, size), agent);
  if (!saved) {
    FUZZ_CHECK(!saved.error().empty(), "the MRR state refused without a reason");
    return 0;
  }
  mrr::MrrAgentSettings again;
  FUZZ_CHECK(state_text_of(*saved, again) == saved, "the MRR state reads back changed");
  // Only a day that was set is ever closed.
  if (agent.day != 0) (void)write_json(mrr::mrr_ledger_day_fields(agent));
  return 0;
}
