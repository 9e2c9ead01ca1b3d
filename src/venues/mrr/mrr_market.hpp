// The MiningRigRentals member of the engine state: the market settings, the rental agent's
// record, the ranked rig list with its rented prices, cheapest price and paper ("shadow")
// rentals, and the MRR AUTO status; and the read of the rig lists that fills it. Runs on the
// engine loop's task, which holds the record exclusively.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market/auto_status.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "venues/mrr/mrr_client.hpp"
#include "venues/mrr/mrr_readers.hpp"
#include "venues/mrr/mrr_state.hpp"

namespace zorv::mrr {

inline constexpr const char* kMrrShadowFile = "zorv_market_mrr_shadow.jsonl";
inline constexpr int64_t kMrrListGapSecs = 120;

struct MrrShadowRental {
  int64_t end = 0;
  double profit_btc = 0;
  std::string rig_id;
};

struct MrrMarket {
  MrrMarketSettings settings;
  MrrAgentSettings agent;
  std::vector<RankedMrrRig> rigs;  // largest margin first
  int64_t rigs_time = 0;           // of the last list read; 0 before the first
  AutoStatus auto_status;
  std::string status;  // the rig lists' error text, empty when they read
  int64_t last_list_attempt = 0;
  std::vector<double> rented_prices;  // BTC per TH per day
  std::optional<double> cheapest;     // BTC per EH per day, delivered, with the fee
  std::vector<MrrShadowRental> shadow;
  uint64_t shadow_count = 0;
  double shadow_sats = 0;
};

// The five market settings, no rigs, a fresh AUTO status, an agent record not loaded yet.
MrrMarket load_mrr_market_settings();

// The rig list requests for a type and page, with the size floor of the settings.
std::string mrr_rig_list_query(std::string_view type, int page, double min_ths);
std::string mrr_rented_list_query(std::string_view type, double min_ths);

// One rig-list page's answer: its records, each stamped with the type it lacks, appended to
// collected and counted; none when the answer holds no record list. True when another page
// follows.
std::optional<bool> read_mrr_rig_page(std::string_view body, std::string_view type, double& count,
                                      std::vector<Json>& collected);
// The same for an answer already parsed (null when it was not JSON).
std::optional<bool> read_mrr_rig_page(const Json* answer, std::string_view type, double& count,
                                      std::vector<Json>& collected);

// The rig a hot window names: the first worth renting that earns more than it costs, from a list
// at most 600 s old; none otherwise.
const RankedMrrRig* best_window_rig(const MrrMarket& market, int64_t now);

// One line of the shadow file.
std::string mrr_shadow_line(const RankedMrrRig& rig, int64_t now);

// Reads both rig types (up to ten pages each), the rented prices, ranks the rigs and opens a
// paper rental when none runs. Signed when the agent has its key pair. The caller gates it at
// 120 s and on the network numbers.
Task<void> read_mrr_rig_lists(MrrMarket& market, MrrCall call, MrrRates rates, int64_t now);

}  // namespace zorv::mrr
