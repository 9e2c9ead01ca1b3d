// A fleet site's status answer as the hub checks and cleans it before storing it, and the same
// text as the hub's own snapshot, read for its own row: both reach the same document.
#include "core/shared_cells.hpp"
#include "fleet/fleet_answer_check.hpp"
#include "fleet/fleet_task.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view bytes = fuzz::bytes_of(data, size);
  auto checked = check_status_answer(bytes);
  const SnapshotCell cell{std::string(bytes)};
  const auto own = read_own_snapshot(cell);
  if (checked) {
    FUZZ_CHECK(own && *own == *checked, "the own snapshot reads otherwise than a site's answer");
  } else if (own) {
    const std::string& why = checked.error().text;
    FUZZ_CHECK(!own->is_object() || why == "answer too large" || why == "answer nested too deep",
               "the own snapshot takes what a site's answer refuses");
  }
  if (checked) (void)check_site_clock(std::move(checked), 1'700'000'000, 90);
  return 0;
}
