// Small readers of Vast answers: an offer's price, its GPU base price, the country of a location
// text, and the place of one of the account's instances; and the key fields of a Clore order
// row. Pure; thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"

namespace zorv {

// (offer id, USD per GPU a day) from dph_total (else dph_base) and num_gpus.
std::optional<std::pair<int64_t, double>> vast_offer_price(const Json& offer);
// dph_base per GPU a day.
std::optional<double> vast_gpu_base_price(const Json& offer);
// The two upper-case letters after the location's last comma, or none.
std::optional<std::string> vast_country_code(std::string_view location);

struct VastInstancePlace {
  std::optional<std::string> country;
  int64_t host_id = 0;
  bool is_bid = true;
};
VastInstancePlace vast_instance_place(const Json& instance);

struct CloreOrderKeys {
  int64_t id = 0;
  int64_t si = 0;
  int64_t ct = 0;
};
// None unless id is a non-zero JSON integer.
std::optional<CloreOrderKeys> parse_clore_order_keys(const Json& row);

}  // namespace zorv
