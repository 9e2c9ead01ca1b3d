// What a Vast rental of a card should earn a day and what hashrate the pool should see from it,
// from the pool's per-card rates and the Pearl FP8 fork state. Pure.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "gpu/fork_gate.hpp"
#include "gpu/kryptex_rates.hpp"

namespace zorv {

// The strict fork test: a confirmed fork, or a fresh pool height that has reached
// ZORV_PEARL_FP8_HEIGHT.
bool vast_fork_active(const PearlForkState& fork, int64_t now);

// card_mining_usd_day x kMinerFeeFactor, times the H100 SXM Pearl correction when there is one.
std::optional<double> vast_card_usd_day(const CardValueInputs& in, const PearlForkState& fork,
                                        std::string_view card, uint32_t gpus);
// The coin row's hashrate per card (an H100 SXM with a correction: its reference rate) times
// the count, a count of 0 counting as 1.
std::optional<double> expected_rental_hashrate(const CardValueInputs& in,
                                               const PearlForkState& fork, std::string_view card,
                                               uint32_t gpus);

}  // namespace zorv
