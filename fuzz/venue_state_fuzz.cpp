// The Vast and Braiins agents' state files as they load them at start: what either would save
// again loads as the same state.
#include <string>

#include "fuzz_support.hpp"
#include "gpu/vast/vast_state.hpp"
#include "platform/json.hpp"
#include "venues/braiins/braiins_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  (void)fuzz::work_folder();
  const std::string_view text = fuzz::bytes_of(data, size);
  fuzz::write_file(kVastStateFile, text);
  VastState vast;
  load_vast_state(vast, fuzz::kNow);
  const std::string vast_text = vast_state_text(vast);
  if (!vast.history.unreadable) {
    fuzz::write_file(kVastStateFile, vast_text);
    VastState again;
    load_vast_state(again, fuzz::kNow);
    FUZZ_CHECK(vast_state_text(again) == vast_text, "the Vast memory reads back changed");
  }
  fuzz::clear_folder();

  fuzz::write_file(kBraiinsStateFile, text);
  const BraiinsSettings braiins = load_braiins_settings("stratum+tcp://pool.example:3333", "w");
  const std::string braiins_text = braiins_state_text(braiins);
  fuzz::write_file(kBraiinsStateFile, braiins_text);
  FUZZ_CHECK(braiins_state_text(load_braiins_settings("stratum+tcp://pool.example:3333", "w")) ==
                 braiins_text,
             "the Braiins state reads back changed");
  fuzz::clear_folder();
  return 0;
}
