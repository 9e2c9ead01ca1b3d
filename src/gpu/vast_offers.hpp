// Vast offers as the bundles search lists them: one offer object read into a VastOffer with its
// per-GPU-day prices, the two small price readers the market inputs use on raw offers, the
// country code of a location, and the operator's offer filters with a reason for each offer they
// turn away. Pure functions apart from vast_filter_settings, which reads the environment.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

enum class VastOnDemandMode { Default, Prefer, Off, Only, Idle };

struct VastFilters {
  bool verified_only = true;
  double min_reliability = 0.98;            // fraction
  double min_rental_hs = 350e12;            // H/s a rental must reach, 0 for no minimum
  std::vector<std::string> countries;       // two-letter codes
  std::vector<std::string> skip_countries;  // two-letter codes
  double min_stay = 0.5;                    // fraction
  double bid_headroom = 0.15;               // fraction
  VastOnDemandMode on_demand = VastOnDemandMode::Default;
};

// None for a rented or non-rentable offer and for one without the needed fields.
std::optional<VastOffer> parse_vast_offer(const Json& offer);
// (offer id, USD per GPU per day at the total price) of a raw offer.
std::optional<std::pair<int64_t, double>> vast_offer_price(const Json& offer);
// The host's base price in USD per GPU per day.
std::optional<double> vast_gpu_base_price(const Json& offer);
// The two upper-case letters after the last comma, or none.
std::optional<std::string> vast_country_code(std::string_view location);

// The comma- and blank-separated two-letter codes of a setting's value, upper-cased.
std::vector<std::string> parse_country_list(std::string_view text);
VastFilters vast_filter_settings();
// Why the filters turn the offer away (rating: H/s per GPU), or none.
std::optional<std::string> vast_offer_rejection(const VastOffer& offer,
                                                std::optional<double> rating,
                                                const VastFilters& filters);

}  // namespace zorv
