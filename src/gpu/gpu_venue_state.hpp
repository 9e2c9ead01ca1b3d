// The GPU-venue state as the engine keeps its own copy of it for the screen and the snapshot.
// Until the GPU-venue task publishes one, the copy holds its "never read" values: no key, no
// marketplace read, no rentals, empty status texts. Plain data; not shared between threads.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shared_cells.hpp"
#include "gpu/clore_memory.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/gpu_market.hpp"
#include "gpu/kryptex_rates.hpp"
#include "gpu/octa_state.hpp"
#include "gpu/pool_measured.hpp"
#include "gpu/salad_state.hpp"
#include "gpu/vast_state.hpp"
#include "nicehash/auto_status.hpp"
#include "platform/json.hpp"
#include "records/farm.hpp"
#include "strategy/headroom.hpp"
#include "venues/venue_events.hpp"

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
  std::string coin = "PRL";
  bool has_key = false;
  bool auto_bid = false;
  bool auto_stop = false;
  bool autorent = false;
  double min_margin = 0;       // fraction
  double min_reliability = 0;  // fraction
  double hold_hours = 0;
  uint32_t max_rentals = 0;
  uint32_t max_gpus = 0;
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
  std::map<std::string, double> delivery;  // card -> measured delivery, fraction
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

// A rental held on Vast, OctaSpace or Salad.
struct GpuRental {
  std::string id;
  std::string model;
  int64_t gpus = 0;
};

// Vast, OctaSpace or Salad.
struct GpuVenue {
  bool has_key = false;
  bool loaded = false;    // the venue's settings and state file were read
  int64_t listed_at = 0;  // the last list of the program's rentals, 0 before the first
  std::vector<GpuRental> rentals;
  std::string status;
  std::vector<VenueEventEntry> events;  // the order events, oldest first
};

// Pool-measured hashrates of GPU rentals, for the operator's review.
using PoolMeasured = MeasureList;

struct GpuVenueState {
  CloreVenue clore;
  GpuVenue vast;
  // The Vast agent's whole record; the published copy holds no key.
  VastState vast_state;
  GpuVenue octa;
  // The OctaSpace agent's whole record; the published copy holds no key.
  OctaState octa_state;
  GpuVenue salad;
  // The Salad agent's whole record as published: no key.
  SaladState salad_state;
  std::vector<VastOffer> vast_offers;
  int64_t vast_offers_at = 0;  // Unix seconds, 0 when never read
  PoolMeasured measured;
  // The pool's per-card revenue tables and the BTC price (the Clore order guard also sets it).
  KryptexCardCache card_rates;
  double btc_usd = 0;
  int64_t btc_at = 0;        // Unix seconds, 0 when never read
  int64_t btc_tried_at = 0;  // the last request, set before it is sent
  FarmState farm;
  // Why no GPU venue may start a rental, raise or re-bid now; the kill-switch reason, once
  // taken over, for the rest of the run.
  std::optional<std::string> hold_reason;
  std::optional<std::string> kill_reason;
  bool clore_live = false;           // cleared as soon as the switch reads off
  bool clore_live_at_start = false;  // as read at the start of the cycle
  bool guard_only = false;           // Clore off, but the program still holds Clore rentals
  PearlForkState fork;
  GpuMarketState market;
};

// What the GPU-venue task publishes and the cells it shares with the engine.
using GpuVenueShared = PublishedCell<GpuVenueState>;
using GpuSharedCells = GpuSharedCellsOf<GpuVenueState>;

// The revenue figures' view of the state: its card rates, realisation factors and coin setting.
inline CardValueInputs card_value_inputs(const GpuVenueState& state, int64_t now) {
  return CardValueInputs{state.card_rates, state.clore.delivery, state.clore.coin, now};
}

// Appends to the Clore order events with the next stamp; the newest 40 are kept.
void push_venue_event(CloreVenue& clore, int64_t at, std::string text, bool alert);

// The Clore table, one row per card model: what a host of the card earns renting it out on
// Clore and on Vast against mining it, your own models first; at most 22 rows.
std::vector<Json> clore_table_json(const GpuVenueState& state);

// The highest rival bid seen on the offer's server in the last 7 days (USD per GPU a day) and
// the offer's margin at 1 % above it; none when there is none or the offer already beats it.
std::optional<std::pair<double, double>> clore_rival_edge(const CloreVenue& venue,
                                                          const CloreOffer& offer, int64_t now);

}  // namespace zorv
