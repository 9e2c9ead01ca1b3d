// The Pearl FP8 fork gate: Pearl's block height read from the Kryptex pool, the two fork tests
// (strict for stops, conservative for holds), which card generations keep mining after the
// fork, and the per-card and venue-wide texts every GPU venue shows. Runs inside the GPU-venue
// watch task on the state it owns; no lock. Only pearl_fork_height sends a request.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/kryptex_rates.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

struct GpuCommon;

// The last good reading of Pearl's height.
struct PearlHeightReading {
  int64_t fetched_at = 0;
  double height = 0;  // whole, 1 to 1,000,000,000
  int64_t rose_at = 0;
};

// What the gate keeps for the run; nothing is saved.
struct PearlForkState {
  std::optional<PearlHeightReading> pearl_height;
  int64_t pearl_height_polled_at = 0;
  bool pearl_fork_confirmed = false;
};

enum class PearlMiner { SrbMiner, PeakMiner };

struct BuiltinMinerRate {
  std::string_view card;
  PearlMiner miner;
  bool after_fork;
  double rate;  // one card
};

// The 21 card models in the order the pause check and the market sweep walk them.
inline constexpr std::array<std::string_view, 21> kKnownGpuModels = {
    "RTX 5090", "RTX 4090", "RTX 5080",    "RTX 4080",    "RTX 5070 Ti", "RTX 4070 Ti", "RTX 5070",
    "RTX 4070", "RTX 3090", "RTX 3090 Ti", "RTX 3080 Ti", "RTX 3080",    "RTX 3070",    "RTX 3060",
    "H100 SXM", "H100 NVL", "H100 PCIE",   "H200",        "H200 NVL",    "B200",        "GH200"};
const std::array<std::string_view, 21>& known_gpu_models();

inline constexpr std::array<BuiltinMinerRate, 1> kBuiltinMinerRates = {
    BuiltinMinerRate{"H100 SXM", PearlMiner::PeakMiner, false, 7.51e14}};

// The pool-info path of the height reading.
inline constexpr std::string_view kPearlPoolInfoPath = "/prl/api/v1/pool/info";

// The longest prefix of ASCII digits.
std::string_view leading_digits(std::string_view text);
// Whether the card's generation keeps mining Pearl after the fork.
bool gpu_has_fp8(std::string_view card);
// A card the fork stops a running rental of: one with a model key whose generation cannot mine
// Pearl after the fork (a card without a model key is never stopped on a guess).
bool card_stops_at_fork(std::string_view card);
// The first built-in row for the card (matched by its normalized name), miner and era.
std::optional<double> builtin_miner_rate(std::string_view card, PearlMiner miner, bool after_fork);

// ZORV_PEARL_FP8_HEIGHT rounded down, or none when no fork is configured.
std::optional<double> pearl_fork_height_setting();
// "PRL" or "AUTO": the only coins the gate acts for.
bool gate_coin(std::string_view coin);
bool fork_ready_only_setting();

// The pool-info answer's "height": whole, 1 to 1,000,000,000, as a number or numeric text.
std::optional<double> parse_pool_height(const Json& answer);
// Stores a good height read at now (the rise time moves only when the height rose) and confirms
// the fork once the height reaches the configured one.
void record_pearl_height(PearlForkState& fork, double height, int64_t now);

// Polls the pool at most once per 120 s while a fork is configured, the coin is PRL or AUTO and
// the fork is not confirmed yet. Failures leave the reading as it was.
Task<void> pearl_fork_height(GpuCommon& state, int64_t now, const HttpClient& client);

bool pearl_reading_fresh(const PearlForkState& fork, int64_t now);
// Strict: stops only on a confirmed fork or a fresh reading at or above the height.
bool pearl_fork_active(const PearlForkState& fork, int64_t now);
bool pearl_fork_active(const GpuCommon& state, int64_t now);
// Conservative: holds unless a fresh reading stays below the height.
bool pearl_fork_counts_active(const GpuCommon& state, int64_t now);

std::optional<std::string> fork_skip_text(bool ready_only, std::string_view coin,
                                          std::string_view card);
std::optional<std::string> fork_ready_verdict(const GpuCommon& state, std::string_view card,
                                              int64_t now);
std::optional<std::string> clore_fork_ready_verdict(const GpuCommon& state, std::string_view card,
                                                    int64_t now);
std::optional<std::string> fork_pause_reason(const GpuCommon& state, int64_t now);

// The card's per-coin values (card_coin_values over the state's rates, factors and coin) with
// the Pearl rows corrected as the conservative fork test at now says.
std::optional<std::vector<KryptexAlgoRow>> card_coin_values_fork_aware(const GpuCommon& state,
                                                                       std::string_view card,
                                                                       int64_t now);

}  // namespace zorv
