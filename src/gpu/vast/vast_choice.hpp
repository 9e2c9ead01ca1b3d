// The Vast offer choice: of the scored offers, the one rental (on demand, or a bid 2 % over the
// floor) that promises the most profit a day once the start-up and the host's staying power are
// weighed; and the skip summary for the status line. Pure.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gpu/vast/vast_history.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/vast/vast_offer_board.hpp"
#include "gpu/vast/vast_state.hpp"

namespace zorv {

// One scored offer as the choice reads it. The caller fills rejection from the quality filters.
struct VastChoiceOffer {
  StayKeys keys;  // card, machine, host, country
  uint32_t gpus = 0;
  std::optional<double> ondemand_usd_day;  // per GPU
  double bid_usd_day = 0;                  // per GPU
  double total_usd_day = 0;                // per GPU
  bool no_floor = false;
  bool profitable = false;
  double revenue_usd_day = 0;  // per GPU, after the realisation factor and fees
  std::optional<std::string> rejection;
};

struct VastChoiceInputs {
  const std::vector<VastChoiceOffer>& offers;
  double min_margin = 0;  // fraction
  double hold_hours = 6;
  uint32_t max_gpus = 1;
  double budget_usd_hour = 0;
  const std::set<int64_t>& excluded_machines;
  const VastFilters& filters;
  const VastHistory& history;
  int64_t now = 0;
};

struct VastSkipSummary {
  uint32_t quality = 0;
  uint32_t weak_stay = 0;
  uint32_t headroom = 0;
  std::optional<std::string> weakest;
  double weakest_score = 2;
};

struct VastChoice {
  std::optional<size_t> offer;  // position in the offer list
  bool ondemand = false;
  double bid_usd_hour = 0;  // the machine's bid, when the choice is a bid
  double value_usd_day = 0;
  VastSkipSummary skipped;
};

// How long a rental at that price must last to earn back its start-up.
int64_t vast_needed_secs(double revenue, double price, double hold_hours);

VastChoice choose_vast_offer(const VastChoiceInputs& in);
// " · skipped: ..." or empty.
std::string vast_skip_summary(const VastSkipSummary& skipped);

// What a queued rental is worth a day (USD): its hourly price and disk at its margin.
double vast_queued_worth(const VastInstance& rental);
// The queued rental worth least a day, to make room for a better one: waiting, bid at its
// minimum and never started.
std::optional<std::pair<size_t, const VastInstance*>> weakest_queued_vast_rental(
    const std::vector<VastInstance>& rentals);
// The fork gate's reason for the first profitable offer it refused, if any.
std::optional<std::string> first_fork_skip_reason(const std::vector<GpuOfferVerdict>& judged,
                                                  const GpuCommon& gpu, int64_t now);

}  // namespace zorv
