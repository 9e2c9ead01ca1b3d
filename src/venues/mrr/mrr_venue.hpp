// The MiningRigRentals block the agent keeps, as the screen and the snapshot read it. Until the
// agent runs, every member holds its "never read" values. Plain data; not shared between
// threads.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market/auto_status.hpp"

namespace zorv {

// One rig of the MiningRigRentals rig list as last read and scored.
struct MrrRig {
  std::string id;
  std::string name;
  std::string algo;  // "sha256", "sha256ab" or other
  double ths = 0;
  double price_btc_th_day = 0;
  double hours = 0;
  std::optional<double> delivery;  // fraction
  double margin = 0;               // fraction
  std::string verdict;
  bool ok = false;
  bool scored = false;
  bool available = false;
  double cost_btc = 0;
  double income_btc = 0;
};

struct MrrRental {
  std::string id;
  std::string rig_id;
  std::string rig_name;
  double ths = 0;
  std::optional<double> avg_ths;
  double hours = 0;
  double paid_btc = 0;
  int64_t ends_at = 0;
};

struct KryptexWorker {
  std::string name;
  std::optional<double> hashrate_30m;  // H/s, none until the pool answered
};

// The MiningRigRentals agent with its state.
struct MrrAgentSettings {
  bool has_key = false;
  double fee = 0;  // the market's fee, fraction
  std::vector<MrrRig> rigs;
  std::string rigs_error;
  int64_t rigs_ok_at = 0;  // Unix seconds of the last good rig list
  double min_rig_ths = 7000;
  std::optional<double> cheapest;  // delivered, BTC per EH per day
  uint32_t shadow_count = 0;
  double shadow_sats = 0;
  std::optional<double> balance_btc;
  std::vector<MrrRental> rentals;
  std::optional<KryptexWorker> worker;
  // Day books ("day", "charged", "credited", "used").
  int64_t day = 0;
  double charged = 0;
  double credited = 0;
  double used = 0;
  uint32_t day_rentals = 0;
  bool worker_seen = false;
  bool autorent = false;
  std::string auto_text;
  uint32_t max_rentals = 0;
  double sats_per_rental = 0;
  double sats_per_day = 0;
  uint32_t rentals_per_day = 0;
};

// "SHA-256" for "sha256", "Asicboost" for "sha256ab", "other" otherwise.
std::string_view mrr_algo_label(std::string_view algo);

}  // namespace zorv
