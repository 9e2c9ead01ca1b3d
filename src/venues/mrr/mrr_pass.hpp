// The MiningRigRentals rental agent: one tick per engine cycle keeps the account's rentals and
// the day's books current, checks at the Kryptex pool that rented hashrate arrives, reports
// rentals that under-deliver, and, only while MRR is live, auto-rent is on and every gate
// passes, rents the best qualifying rig. MRR rentals are paid up front and cannot be cancelled,
// so a rental request without a clear answer counts as an attempt and nothing is rented again
// until a rentals read sent after it has succeeded. Runs on the engine loop's task with the
// MRR record held exclusively; all signed requests come from it, one at a time.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "venues/mrr/mrr_market.hpp"

namespace zorv::mrr {

inline constexpr double kMrrAutoMarginFloor = 0.03;
inline constexpr int64_t kMrrSkipSecs = 21600;

// Removes every entry put aside more than 21,599 s before now.
void prune_blocked_entries(std::map<std::string, int64_t, std::less<>>& entries, int64_t now);

// ZORV_MRR_PROFILE_ALGO trimmed, "sha256ab" when absent or empty.
std::string mrr_profile_algo();

// The highest margin of a profitable, available rig of the profile's algorithm that delivers at
// least 80 %.
std::optional<double> best_mrr_margin(const std::vector<RankedMrrRig>& rigs,
                                      std::string_view profile_algo);
// The first rig, in list order, that passes every rule of the agent and its sats caps.
const RankedMrrRig* pick_mrr_rig(const std::vector<RankedMrrRig>& rigs,
                                 std::string_view profile_algo, double max_sats_rental,
                                 double charged_sats, double max_sats_day,
                                 const MrrRentalSkipList& skip);
// The paid price of the running rentals spread over their lives, for elapsed seconds.
double accrue_mrr_used(const std::vector<MrrRental>& rentals, int64_t now, int64_t elapsed);
// The rental request's body.
Json mrr_rental_body(const RankedMrrRig& chosen, int64_t profile);

struct MrrTickInputs {
  int64_t now = 0;
  std::optional<std::string> block_reason;  // why no new money action may start
  bool revenue_known = false;
  double revenue_now = 0;  // BTC per EH per day after the pool fee
  bool live = false;       // the MRR market mode is live
  std::optional<std::string> kryptex_account;
};

// One tick. Ends with the agent's status text; new notices are left in the agent's list.
Task<void> mrr_tick(MrrMarket& market, MrrCall call, MrrTickInputs in);

}  // namespace zorv::mrr
