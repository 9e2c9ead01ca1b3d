// Vast offers as the offer search lists them: one offer object read into a VastOffer with its
// per-GPU-day prices, and the reason the operator's offer filters turn an offer away. Pure
// functions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/vast/vast_history.hpp"
#include "gpu/vast/vast_readers.hpp"
#include "gpu/vast/vast_state.hpp"
#include "platform/json.hpp"

namespace zorv {

struct VastOffer {
  int64_t gpus = 0;  // 1 to 64
  std::string gpu_name;
  double usd_hour = 0;  // the whole offer at its total price
  // The same machine's on-demand price per GPU per day, when the on-demand search lists it.
  std::optional<double> on_demand_usd_day;
  std::string location;
  int64_t id = 0;
  int64_t machine_id = 0;
  int64_t host_id = 0;
  double bid_usd_day = 0;    // per GPU: where a bid can start
  double total_usd_day = 0;  // per GPU: the bid plus the part of the price that is not the GPUs'
  double reliability = 0;    // compared with a fraction
  double gpu_power = 0;
  double dlperf_per_gpu = 0;
  bool verified = false;
  bool no_floor = false;  // no usable bid floor: the real price is hidden rival bids
};

// None for a rented or non-rentable offer and for one without the needed fields.
std::optional<VastOffer> parse_vast_offer(const Json& offer);

// The card, machine, host and country the staying records are kept under.
StayKeys stay_keys(const VastOffer& offer);
// Why the filters turn the offer away (rating: H/s per GPU), or none.
std::optional<std::string> vast_offer_rejection(const VastOffer& offer,
                                                std::optional<double> rating,
                                                const VastFilters& filters);

// (GPU name, USD per GPU per hour) of each offer with GPUs and a name, kept when the price is
// positive, finite and at most 100.
std::vector<std::pair<std::string, double>> vast_gpu_prices(const std::vector<VastOffer>& offers);

}  // namespace zorv
