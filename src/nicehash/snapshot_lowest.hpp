// The lowest supported price of one recorded order-book snapshot: the cheapest level that
// carries enough speed and enough miners to be worth bidding against. Pure functions;
// thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace zorv {

// lv: the `lv` array of a recording line; each level is an array whose items 1, 2 and 4 are
// price, speed (a number or a text holding one) and miner count (an integer). None when lv is
// not an array or no level has at least min_speed (4 decimals) and min_miners.
std::optional<double> snapshot_lowest_supported(const Json& lv, double min_speed,
                                                int64_t min_miners);
// The rule's parts, for readers that take a level's items one by one: a number as it counts
// (finite and below 1e27, else 0), a text holding one, and whether a level counts.
double snapshot_level_number(double v);
double snapshot_level_text_number(std::string_view text);
bool snapshot_level_supported(double speed, int64_t miners, double min_speed, int64_t min_miners);
// The same with the minimum speed and miner count of trading_limits().
std::optional<double> snapshot_lowest_supported(const Json& lv);

}  // namespace zorv
