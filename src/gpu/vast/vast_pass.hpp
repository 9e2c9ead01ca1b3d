// One pass of the Vast rental agent, run by the GPU-venue task once a cycle: it reads the held
// instances (every page) and the credit, asks the pool about their workers, books cost and pool
// credit, keeps the Vast AUTO state, runs the kill-switch, fork and guard stops, fights bidding
// wars and, with every gate open, rents one offer. The pure steps are here for the tests; the
// pass itself is vast_tick (gpu_passes.hpp). Everything runs on the GPU-venue task alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_common.hpp"
#include "gpu/gpu_pass.hpp"
#include "gpu/miners.hpp"
#include "gpu/vast/vast_choice.hpp"
#include "gpu/vast/vast_offer_board.hpp"
#include "gpu/vast/vast_readers.hpp"
#include "gpu/vast/vast_state.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

inline constexpr std::string_view kVastNoKeyStatus =
    "watch only · add ZORV_VAST_KEY to zorv.env to let ZORV rent";
inline constexpr GpuPassWords kVastPassWords{
    .venue = "Vast",
    .market = "vast",
    .held = "rental(s)",
    .none = "rentals",
    .all_stopped = "paused: kill switch tripped - your Vast rentals were stopped",
    .pause_setting = "ZORV_VAST_PAUSED",
    .pause_note =
        "running rentals finish and safety stops still run. Remove it (or set 0) to let "
        "Vast AUTO decide",
    .holds = "no new rentals or re-bids",
    .pool_for = "verify shares",
    .script = "a Vast start-up script"};
inline constexpr std::string_view kVastImage = "nvidia/cuda:12.4.1-runtime-ubuntu22.04";
// The instance list is read at most this often, and trusted for stops this long.
inline constexpr int64_t kVastListGapSecs = 60;
inline constexpr int64_t kVastListFreshSecs = 120;
inline constexpr size_t kVastListPagesMax = 40;

// The day book of the credit: the basis grows by every rise of the credit within a day.
void vast_credit_book(VastState& state, double credit, int64_t now);
void retain_listed_queue_times(std::map<int64_t, int64_t>& queued_since,
                               const std::vector<int64_t>& ids);
// At most once a minute: the interval's cost and pool credit of every held instance.
void vast_books_update(VastState& state, const GpuCommon& gpu, std::string_view coin, int64_t now);
// Credit minus cost of the books' day, USD; 0 for another day.
double vast_day_result_usd(const VenueDayBooks& books, int64_t today);
// Today's Vast result in BTC for the daily loss cap (0 without a BTC price or books of today).
double vast_loss_cap_day(const VastState& vast, double btc_usd, int64_t now);

// One scored offer as the tick reads it.
struct VastTickOffer {
  int64_t id = 0;
  std::string geolocation;
  VastChoiceOffer choice;
};
struct VastTickOffers {
  std::vector<VastTickOffer> offers;
  int64_t read_at = 0;  // the last good search, 0 before the first
};

struct VastAutoInputs {
  double hold_hours = 6;
  double btc_usd = 0;
  int64_t btc_at = 0;
};
void update_vast_auto_status(VastState& state, const VastTickOffers& offers,
                             const VastAutoInputs& in, int64_t now);
// The hand pause, the AUTO waiting text, or none while AUTO is armed.
std::optional<std::string> vast_hand_pause_text(const VastState& state);

// The highest hourly bid that still earns the minimum margin after start-up and disk; 0 without
// an income figure.
double vast_bid_ceiling(std::optional<double> usd_day, double min_margin, double hold_hours,
                        double disk_usd_hour);
// min_bid x 1.02 within [dph_base, ceiling], rounded down to 4 decimals.
double vast_rebid_price(double min_bid, double dph_base, double ceiling);
bool vast_queued(const VastInstance& instance);
std::string vast_worker_name(bool peakminer, int64_t offer_id);
// "{n} rental(s): ... · up to $x/h · ", empty with nothing held.
std::string vast_rentals_summary(const VastState& state);
double vast_current_spend(const VastState& state);

// The on-start script of a new rental and its image: PeakMiner checked against its compiled-in
// digest, else the shared SRBMiner-MULTI script; then the CPU part. No script without a usable
// digest or with an account or worker outside 1-64 of A-Z a-z 0-9 _ -.
struct VastStartScript {
  std::string script;
  std::string image;
};
std::expected<VastStartScript, std::string> vast_start_script(
    bool peakminer, std::string_view account, std::string_view worker,
    const MinerDigests& digests = miner_digests());
// The digests the pass builds its scripts with (none: the compiled-in ones).
void set_vast_miner_digests_for_tests(const MinerDigests* digests);

// What the screen and the snapshot show of one held instance: what its cards earn a day at the
// pool (USD), the hashrate the pool should see, the highest hourly bid that keeps the minimum
// margin, and the fork gate's hold on its card; each none when it can't be figured.
struct VastInstanceFigures {
  std::optional<double> rev_day;
  std::optional<double> rated;
  std::optional<double> ceiling;
  std::optional<std::string> fork_hold;
  std::optional<double> cost_day;  // USD a day at the instance's full hourly price
};
VastInstanceFigures vast_instance_figures(const GpuCommon& gpu, const VastInstance& instance,
                                          int64_t now);
std::vector<VastInstanceFigures> vast_instance_figures(const GpuCommon& gpu,
                                                       const std::vector<VastInstance>& list,
                                                       int64_t now);

// What the pass is lent: the shared links, the agent's record, the venue block the screen reads
// and the judged offers of the last sweep.
struct VastLinks : GpuPassLinks {
  VastState& vast;
  GpuVenue& block;
  const GpuOfferBoard& board;
};

// Reads the settings and the state file and marks the block loaded.
void load_vast_state(VastLinks& links);
// One pass of the agent.
Task<void> vast_tick(VastLinks links, int64_t now, bool live);
// The pass's stops alone, before any market read: the instance list when due, then the stops
// (sent again, kill switch, fork).
Task<void> vast_stops_first(VastLinks links, int64_t now);

}  // namespace zorv
