// Small readers of Vast answers: an offer's price, its GPU base price, the country of a location
// text, and the place of one of the account's instances. Pure; thread-safe.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/vast/vast_state.hpp"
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

inline constexpr std::string_view kVastLabelPrefix = "zorv-vast";
// Bids within this much of each other count as equal.
inline constexpr double kVastBidSlack = 1e-6;

// The worker name of an own label: what follows "zorv-vast-", else "vast1".
std::string vast_label_worker(std::string_view label);
// Is the label one of the program's ("zorv-vast" first)?
bool is_own_vast_label(const Json& entry);
// One held instance from a list entry; carried fields from the previous list's entry of the
// same id, queued_since from the saved map for an id it did not hold.
VastInstance vast_instance_from(const Json& entry, const std::vector<VastInstance>& previous,
                                const std::map<int64_t, int64_t>& queued_since, int64_t now);
// The credit of a users/current answer: `credit` (number or numeric text), else `balance`.
std::optional<double> vast_credit_of(const Json& answer);
// A listed rental's start for the history: `start_date` when finite, above 0 and not after now.
int64_t vast_history_start(const Json& entry, int64_t now);

}  // namespace zorv
