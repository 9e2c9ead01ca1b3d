// One pass of the OctaSpace rental agent, run by the GPU-venue task once a cycle after the Vast
// tick: it reads the held sessions, the balance and the node offers, books charges and pool
// credit, checks pay through the Kryptex worker lists, keeps the OctaSpace AUTO state, runs the
// kill-switch, daily-cap, fork and guard stops and, with every gate open, rents one node. The pure
// steps are here for the tests and the engine; the pass itself is octa_pass (gpu_passes.hpp).
// Everything runs on the GPU-venue task alone, except the read-only helpers the engine calls on
// its published copy.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/gpu_common.hpp"
#include "gpu/gpu_pass.hpp"
#include "gpu/miners.hpp"
#include "gpu/octa/octa_choice.hpp"
#include "gpu/octa/octa_state.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

struct GpuVenue;

inline constexpr std::string_view kOctaNoKeyStatus =
    "watch only · add ZORV_OCTA_KEY to zorv.env to let ZORV rent on OctaSpace";
inline constexpr std::string_view kOctaSessionsUnreadable =
    "can't read your OctaSpace sessions - ZORV rents nothing until it can";
inline constexpr std::string_view kOctaImage = "nvidia/cuda:12.4.1-runtime-ubuntu22.04";
inline constexpr std::string_view kOctaRentalTagPrefix = "zorv-octa-";
inline constexpr GpuPassWords kOctaPassWords{.venue = "OctaSpace",
                                             .market = "octa",
                                             .held = "machine(s)",
                                             .none = "machines",
                                             .pause_setting = "ZORV_OCTA_PAUSED"};
inline constexpr int64_t kOctaReadGapSecs = 30;
inline constexpr int64_t kOctaListFreshSecs = 60;

// "o" and the first 30 ASCII letters and digits of the node id, lower-cased.
std::string octa_worker_name(std::string_view node);
// ZORV_OCTA_PAUSED, trimmed, is exactly "1"; read at every call.
bool octa_paused_setting();
// The hand pause, the AUTO waiting text, or none while AUTO is armed.
std::optional<std::string> octa_pause_text(const OctaState& state);

// The larger of today's booked charges and today's balance drop; 0 for figures of another day.
double octa_today_spend(const OctaState& state, int64_t now);
// Today's OctaSpace result in BTC for the daily loss cap: the day's credit minus the spend, 0
// without a BTC price.
double octa_loss_cap_day(const OctaState& octa, double btc_usd, int64_t now);
// "{n} machine(s): {r} mining, {s} starting · $x/h · today $y of $z · ", empty with none held.
std::string octa_status_beginning(const OctaState& state, int64_t now);

// Books the charge rises of the list just read and the pool credit of its ready sessions since
// the last accrual; saves the memory file.
void accrue_octa_books(const GpuCommon& gpu, OctaState& octa, int64_t now);
// One AUTO reading of the offers; notes an event when the armed state changes.
void update_octa_auto(const GpuCommon& gpu, OctaState& octa, OctaMarket& market, int64_t now);
// The records the node rule and the offer view read: offers, sessions, blocked nodes, limits.
void mirror_octa_market(const OctaState& octa, OctaMarket& market);
// What the run test, the notices and the markets rows read of the venue.
void mirror_octa_venue(GpuVenue& venue, const OctaState& state);

// The rental request for the node, keys in byte order.
Json octa_rental_body(std::string_view node, std::string_view worker, std::string_view miner,
                      std::string_view script);

enum class OctaRentalOutcome { kAccepted, kRefused, kUnclear };
// Accepted: 2xx with a plain `uuid` the program does not hold yet. Refused: 4xx but 408 and 429
// whose error, message or detail says why. Everything else (no answer: status none) is unclear.
OctaRentalOutcome octa_rental_outcome(std::optional<uint16_t> status, const Json& answer,
                                      const OctaState& state);

// The digests the pass builds its scripts with (none: the operator settings).
void set_octa_miner_digests_for_tests(const MinerDigests* digests);

// What the pass is lent: the shared links, the agent's record, the venue block the screen reads
// and the node view the rows read.
struct OctaLinks : GpuPassLinks {
  OctaState& octa;
  GpuVenue& block;
  OctaMarket& market;
};

// Reads the settings and the state file and marks the block loaded.
void load_octa_settings(OctaLinks& links);
// One pass of the agent.
Task<void> octa_pass(OctaLinks links, int64_t now, bool live);
// The pass's stops alone, before any market read: the session list when due, then the stops
// (sent again, kill switch, daily cap, fork).
Task<void> octa_stops_first(OctaLinks links, int64_t now);

}  // namespace zorv
