// What every GPU venue's pass shares of the watch task's record: the rent rules they all price
// by, the pool's card rates and measured delivery, the BTC price, the Pearl fork state, the
// pool-measured hashrates, the farm and the hold and kill reasons. The watch task's record is
// built on it, so a venue's pass is lent this part and its own block, never another venue's.
// Plain data; owned by the watch task.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/fork_gate.hpp"
#include "gpu/kryptex_rates.hpp"
#include "gpu/pool_measured.hpp"
#include "gpu/rent_settings.hpp"
#include "market/venue_events.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "records/farm.hpp"

namespace zorv {

// Pool-measured hashrates of GPU rentals, for the operator's review.
using PoolMeasured = MeasureList;

struct GpuCommon {
  // Zero until the watch task lends the settings.
  GpuRentSettings rent{.min_margin = 0, .min_reliability = 0, .hold_hours = 0, .max_gpus = 0};
  // Card name -> measured delivery, a fraction of the card's rating.
  std::map<std::string, double> delivery;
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
  PearlForkState fork;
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

// What the watch task lends a venue's pass besides the venue's own records: the shared part of
// its record, the rent rules, the HTTP client, and how to take the engine's hold and kill
// reasons into the record again (the passes do so before they act).
struct GpuPassLinks {
  GpuCommon& state;
  const GpuRentSettings& rules;
  const SharedHttpClient& http;
  std::function<void()> refresh_hold;
  // A venue's stop should go out now: a chain of market reads breaks off for it (none: never).
  std::function<bool()> stops_due = {};
};

// The revenue figures' view of the record: its card rates, realisation factors and coin.
inline CardValueInputs card_value_inputs(const GpuCommon& gpu, int64_t now) {
  return CardValueInputs{gpu.card_rates, gpu.delivery, gpu.rent.coin, now};
}

// USD a day per hash per second of the card at the pool, after its fee; none without rates.
std::optional<double> card_usd_per_hash_day(const GpuCommon& state, std::string_view card);

// GET on the Kryptex pool API.
Task<std::expected<HttpResponse, std::string>> kryptex_get(const HttpClient& client,
                                                           std::string path);
// The pool's per-card tables for the model keys not fetched within 1800 s, at most six a call;
// the rest wait once stops_due says a stop should go out first.
Task<void> kryptex_gpu_algos(GpuCommon& state, const HttpClient& client, int64_t now,
                             std::vector<std::string> keys, std::function<bool()> stops_due = {});

// Pool revenue a day per unit of hashrate of the coin, over every usable row of the cache.
std::optional<double> coin_value_per_hash(const KryptexCardCache& cache, std::string_view coin);

}  // namespace zorv
