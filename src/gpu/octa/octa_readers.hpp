// The pure readers of OctaSpace's answers: sessions (only those the program started, by their
// ZORV_RENTAL tag), one node offer with its price, GPU groups and expected margin, the balance; and
// what one hash per second of a card earns at the pool. OctaSpace sends amounts in millionths of a
// USD. Whether a node may be rented is octa_node_allowed (gpu/offer_choice). Pure; thread-safe.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/octa/octa_listings.hpp"
#include "platform/json.hpp"

namespace zorv {

struct GpuCommon;

// A session price when OctaSpace gives none: high on purpose, so the caps trip early.
inline constexpr double kOctaUnknownUsdHour = 1600;

// The elements of a bare array or of `sessions`; none for any other answer.
std::optional<std::vector<OctaSession>> parse_octa_sessions(const Json& answer);
// base + 20 x storage + traffic, in USD an hour, when all three read and the sum is in (0, 1600].
std::optional<double> octa_node_price(const Json& node);
// The same price with its base and storage part.
struct OctaPrices {
  double usd_hour = 0;
  double fixed = 0;
};
std::optional<OctaPrices> octa_node_prices(const Json& node);
// 1 to 16 entries with a usable model, counted by card name, most numerous first.
std::optional<std::vector<GpuModelGroup>> parse_gpu_models(const Json& gpus);
// The expected margin at the pool's current rates over the hourly price, with the Clore hold
// hours' start-up share; none when no group has a revenue.
std::optional<double> octa_node_margin(const GpuCommon& state,
                                       const std::vector<GpuModelGroup>& groups, double usd_hour,
                                       int64_t now);
// One element of the compute-services list; none when it is no usable offer.
std::optional<OctaNodeOffer> parse_octa_node_offer(const Json& node, const GpuCommon& state,
                                                   int64_t now);

// The new session's id of a rental answer: a text `uuid` of 1 to 64 letters, digits or "-".
std::optional<std::string> octa_rental_id(const Json& answer);
// `balance` in USD when finite and at most 10,000,000 in size.
std::optional<double> parse_octa_balance(const Json& answer);

// "{n}x {model}" for fewer than two groups, else "{n} GPUs: " and gpu_groups_text.
std::string gpu_summary_text(uint32_t gpus, const std::vector<GpuModelGroup>& groups,
                             std::string_view model);
// One group: its model; else "{count}x {model}" joined with " + ".
std::string gpu_groups_text(const std::vector<GpuModelGroup>& groups);

}  // namespace zorv
