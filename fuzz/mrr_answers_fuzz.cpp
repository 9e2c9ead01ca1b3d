// MiningRigRentals answers as the rig lists, the re-check, the rentals read and the rental
// request read them; every rig is judged as the ranking judges it. A rig-list page keeps every
// record it lists, each with a rig type.
#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "venues/mrr/mrr_client.hpp"
#include "venues/mrr/mrr_market.hpp"
#include "venues/mrr/mrr_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  using namespace zorv::mrr;
  // One parse serves every reader: the page reader of the bytes is this parse and the page
  // reader of the tree.
  const auto answer = parse_json(fuzz::bytes_of(data, size));
  std::vector<Json> collected(1, Json("kept"));
  double count = 7;
  if (read_mrr_rig_page(answer ? &*answer : nullptr, "sha256", count, collected)) {
    FUZZ_CHECK(count == static_cast<double>(collected.size() + 6), "a rig-list page miscounted");
    FUZZ_CHECK(collected.front() == Json("kept"), "a rig-list page lost what came before");
    for (size_t i = 1; i < collected.size(); ++i)
      FUZZ_CHECK(!collected[i].is_object() || collected[i].contains("type"),
                 "a listed rig without a type");
  }
  if (!answer) return 0;
  (void)mrr_error_message(*answer);
  (void)collect_mrr_rentals(*answer);
  (void)filter_priced_rigs(*answer);
  const Json* records = answer->is_object() ? json_get(*answer, "records") : nullptr;
  if (records && records->is_array()) {
    const std::vector<RankedMrrRig> ranked =
        rank_mrr_rigs(*records->get_ptr<const Json::array_t*>(),
                      MrrRates{.now = 0.5, .later = 0.4, .hours_at_now = 5},
                      MrrMarketSettings{.min_ths = 0, .max_hours = 1e9, .budget_btc = 1e9});
    (void)cheapest_mrr_price(ranked, 0.03);
  }
  if (auto rig = parse_mrr_rig(*answer)) {
    const MrrRigVerdict v = mrr_rig_verdict(*rig, 0.5, 0.4, 5, 1, 0.03, MrrMarketSettings{});
    FUZZ_CHECK(!v.text.empty(), "a rig without a verdict");
  }
  (void)mrr_hashrate_ths(&*answer);
  (void)parse_mrr_time(&*answer);
  return 0;
}
