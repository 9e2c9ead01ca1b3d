// SaladCloud's and OctaSpace's answers (groups, instances, GPU classes, sessions, node offers,
// balance, rental), the XMR ticker and pool information, and the two memory files' members.
#include <span>

#include "fuzz_support.hpp"
#include "gpu/octa/octa_readers.hpp"
#include "gpu/octa/octa_state.hpp"
#include "gpu/salad/salad_readers.hpp"
#include "gpu/salad/salad_state.hpp"
#include "gpu/watch/gpu_venue_state.hpp"
#include "gpu/xmr_income.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::optional<Json> answer = parse_json(fuzz::bytes_of(data, size));
  if (!answer) return 0;
  constexpr int64_t kNow = 1'800'000'000;
  if (auto list = read_salad_groups(*answer)) {
    FUZZ_CHECK(list->groups.size() + list->ended.size() <= 100, "more than 100 groups read");
    (void)merge_group_lists(list->groups, list->groups);
  }
  (void)read_running_instance(*answer);
  if (auto classes = read_salad_gpu_classes(*answer))
    for (const SaladGpuClass& c : *classes)
      FUZZ_CHECK(c.usd_hour >= 0.001 && c.usd_hour <= 100 && c.gpus >= 1 && c.gpus <= 512,
                 "a GPU class outside its bounds");
  if (auto sessions = parse_octa_sessions(*answer))
    for (const OctaSession& s : *sessions) FUZZ_CHECK(s.gpus >= 1, "a session without a GPU");
  GpuVenueState state;
  // Each item of an array, or the answer itself, as a node, read in place.
  const std::span<const Json> nodes =
      answer->is_array() ? std::span<const Json>(*answer->get_ptr<const Json::array_t*>())
                         : std::span<const Json>(&*answer, 1);
  for (const Json& node : nodes)
    if (auto offer = parse_octa_node_offer(node, state, kNow))
      FUZZ_CHECK(offer->usd_hour > 0 && offer->usd_hour <= 1600 && offer->gpus >= 1,
                 "a node offer outside its bounds");
  (void)parse_octa_balance(*answer);
  if (auto id = octa_rental_id(*answer))
    FUZZ_CHECK(!id->empty() && id->size() <= 64, "a rental id outside 1..64 characters");
  if (auto price = xmr_usd_price(*answer)) FUZZ_CHECK(*price >= 1, "an XMR price below 1");
  (void)xmr_pool_yield(*answer);
  SaladState salad;
  read_salad_memory(salad, *answer, kNow);
  FUZZ_CHECK(salad.books.at >= 0 && salad.books.at <= kNow, "books time outside 0..now");
  (void)salad_state_text(salad);
  OctaState octa;
  read_octa_memory(octa, *answer, kNow);
  (void)octa_state_text(octa);
  return 0;
}
