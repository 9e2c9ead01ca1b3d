// The Clore block of the GPU-venue record, as the screen and the snapshot read it: the ranked
// offers, the rentals the program holds, the day books, what the order guard and the rent rules
// learned. Plain data; owned by the watch task, published as a copy.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/clore/clore_state.hpp"
#include "gpu/clore/headroom.hpp"
#include "gpu/gpu_common.hpp"
#include "market/auto_status.hpp"
#include "market/venue_events.hpp"
#include "platform/json.hpp"

namespace zorv {

// One ranked Clore offer.
struct CloreOffer {
  int64_t server = 0;
  std::string model;
  int64_t gpus = 0;
  std::string country;
  double usd_day_gpu = 0;
  double btc_day = 0;
  double rev_usd_gpu = 0;  // expected mining revenue per GPU, USD a day
  double earn_usd_day = 0;
  double margin = 0;       // net, fraction
  double reliability = 0;  // fraction
  double power_limit = 0;  // watts per card, 0 when the listing gives none
  double rating = 0;
  std::string coin;  // the coin the verdict priced it at
  double listed_usd_gpu = 0;
  bool needs_bid = false;
  int64_t bids_ahead = 0;              // bids on the server
  std::optional<double> best_bid_usd;  // the highest bid per GPU, USD a day
  bool checked = false;
  bool ok = false;
  std::string note;
  std::string verdict;
};

// One Clore rental the program holds.
struct CloreOrder {
  int64_t id = 0;
  int64_t server = 0;
  int64_t gpus = 0;
  std::string model;
  double bid_btc_day = 0;
  bool paused = false;
  double spent_btc = 0;
  std::optional<double> ceiling;
  std::optional<double> rival;
  std::optional<double> margin;  // fraction
  std::string status;            // "mining", "rebid", "outbid", "losing", "stopped", ...
  std::string venue_state;
  bool online = false;
  int64_t rivals = 0;
};

// One of the operator's own GPU models, from the mining-PC agent's status file.
struct OwnGpuEntry {
  std::string key;  // the model key, or "other:" and the device text
  std::string device;
  uint32_t count = 0;
  friend bool operator==(const OwnGpuEntry&, const OwnGpuEntry&) = default;
};

struct CloreServerProfile {
  int64_t server = 0;
  uint32_t rival_fights = 0;
};

struct CloreVenue {
  // Settings.
  bool has_key = false;
  bool auto_bid = false;
  bool auto_stop = false;
  bool autorent = false;
  uint32_t max_rentals = 0;
  double sats_day_each = 0;   // the most one rental may cost a day
  double sats_day_total = 0;  // what all rentals together may cost a day
  std::string worker;
  bool has_template = false;
  std::optional<int64_t> learned_from;  // the order the rental template was learned from
  // The marketplace.
  int64_t read_at = 0;  // last good read, 0 before the first
  std::string error;
  int64_t servers = 0;
  int64_t free_servers = 0;
  std::optional<double> coin_usd;
  std::optional<double> coin_change_pct;
  std::vector<CloreOffer> offers;
  // What the program holds.
  std::vector<CloreOrder> orders;
  std::string rent_status;
  std::optional<double> balance_btc;
  double shadow_gpus = 0;
  double shadow_usd_day = 0;
  double shadow_usd_total = 0;
  std::optional<double> hashrate_30m;  // H/s at the pool
  int64_t day = 0;
  double charged = 0;
  double credited = 0;
  int64_t day_rentals = 0;
  bool worker_seen = false;
  std::map<std::string, double> realisation;  // card -> share of its rating
  std::string auto_text;
  std::vector<CloreServerProfile> profiles;
  std::vector<double> rival_brackets;
  HeadroomBandit bandit = new_headroom_bandit(builtin_headroom_arms());
  std::map<std::string, RivalStats> rival_records;  // server id text -> learned marks
  AutoStatus auto_status;
  std::vector<VenueEventEntry> events;  // the order events, oldest first
  uint64_t event_counter = 0;
  bool intel_changed = false;  // learned values not saved yet
  // What the rent rules read of the memory and the reader, lent with the memory.
  std::map<int64_t, PendingRental> pending;                  // by server
  std::map<int64_t, int64_t> skip;                           // server -> when it was skipped
  std::map<int64_t, RivalSighting> rivals;                   // by server
  std::map<std::string, std::vector<double>> rented_prices;  // model key -> USD per GPU a day
  std::vector<OwnGpuEntry> own_gpus;
};

// Appends to the Clore order events with the next stamp; the newest 40 are kept.
void push_venue_event(CloreVenue& clore, int64_t at, std::string text, bool alert);


// The highest rival bid seen on the offer's server in the last 7 days (USD per GPU a day) and
// the offer's margin at 1 % above it; none when there is none or the offer already beats it.
std::optional<std::pair<double, double>> clore_rival_edge(const CloreVenue& venue,
                                                          const CloreOffer& offer, int64_t now);

// A Clore offer whose card the ready-only rule leaves out is not ok and shows the skip text as
// its verdict.
void mark_fork_skipped_offers(std::vector<CloreOffer>& offers, std::string_view coin,
                              bool ready_only);

}  // namespace zorv
