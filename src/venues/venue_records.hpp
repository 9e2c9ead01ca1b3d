// The records the Braiins and MiningRigRentals passes keep, as the screen and the snapshot read
// them. Until those passes run, every record holds its "never read" values: no prices, empty
// texts and lists, zero counts and times. Plain data; not shared between threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nicehash/market_memory.hpp"

namespace zorv {

// Braiins' learned park price.
struct BraiinsPark {
  double price = 0;       // BTC per EH per day
  double fill_share = 0;  // fraction of time cleared at or below it
  std::optional<double> fill_share_trades;
  double sats_day_ph = 0;  // expected sats a day for 1 PH/s
};

// The Braiins Hashpower market as the other-venues step last read it.
struct BraiinsMarket {
  std::string name = "Braiins";
  std::optional<double> clearing;
  std::optional<BraiinsPark> park;
  std::string park_basis;
  MarketHistory history;  // the market's own clearing prices
  MarketHistory trades;   // the market's trades
  double fee = 0;         // fraction
  std::string feed_error;
  std::string shift;
  int64_t last_ok = 0;   // Unix seconds of the last good read, 0 when none
  double depth_phs = 0;  // PH/s available at profitable prices
  double shadow_sats = 0;
  std::string source;
};

struct BraiinsBid {
  std::string id;
  double price = 0;  // BTC per EH per day
  int64_t amount_sat = 0;
  int64_t remaining_sat = 0;
  std::string state;
  double speed_ph = 0;
};

// The Braiins bid manager's settings with its bid state.
struct BraiinsSettings {
  bool has_key = false;
  int64_t budget_sat = 0;
  int64_t daily_cap_sat = 0;
  int64_t available_sat = 0;
  std::optional<double> fee;  // the account's fee, fraction
  std::optional<BraiinsBid> bid;
  std::optional<std::string> halted;
  std::string last;  // the last action
};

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

// Where new deposits would earn more at the parked price, once both markets have a day of
// history: nothing unless the NiceHash park is present and Braiins has one.
std::optional<std::string> parked_price_comparison(bool park_present, double nh_sats_day_ph,
                                                   double nh_hours, const BraiinsMarket& braiins);

}  // namespace zorv
