// Vast's answers (offers, instances, one instance, the account's credit) and the rental history
// of the Vast memory file.
#include "fuzz_support.hpp"
#include "gpu/vast/vast_history.hpp"
#include "gpu/vast/vast_readers.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::optional<Json> answer = parse_json(fuzz::bytes_of(data, size));
  if (!answer) return 0;
  auto one = [](const Json& value) {
    (void)vast_offer_price(value);
    (void)vast_gpu_base_price(value);
    (void)vast_instance_place(value);
    if (auto location = json_text(value, "geolocation")) (void)vast_country_code(*location);
  };
  one(*answer);
  (void)vast_credit_of(*answer);
  std::vector<VastInstance> held;
  if (const Json* rows = json_get(*answer, "instances"); rows && rows->is_array())
    for (const Json& row : *rows) {
      if (!is_own_vast_label(row)) continue;
      VastInstance i = vast_instance_from(row, held, {{1, 2}}, 1'800'000'000);
      (void)vast_history_start(row, 1'800'000'000);
      held.push_back(std::move(i));
    }
  for (std::string_view list : {"offers", "instances"})
    if (const Json* rows = json_get(*answer, list); rows && rows->is_array())
      for (const Json& row : *rows) one(row);
  const VastHistory history = history_from_json(json_get(*answer, "stay"), 1'800'000'000);
  (void)history_to_json(history);
  for (const auto& [id, record] : history.open)
    (void)host_stay_record(history,
                           StayKeys{record.model, record.machine, record.host, record.country},
                           record.bid, 1800, 1'800'000'000);
  return 0;
}
