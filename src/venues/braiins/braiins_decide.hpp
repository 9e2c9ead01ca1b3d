// The Braiins bid decision: what the bid manager does on one tick (wait with a reason, place a
// bid, move its price, or cancel it) from the market's price, the profitable maximum, the bid it
// has and its money limits. Pure; thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "venues/braiins/braiins_venue.hpp"

namespace zorv {

inline constexpr std::string_view kBraiinsKillReason = "kill switch tripped";

struct BidDecisionInput {
  std::optional<double> bid_price;             // BTC per EH per day
  std::optional<double> max_profitable_price;  // BTC per EH per day
  std::optional<BraiinsBid> current_bid;
  int64_t available_sat = 0;
  int64_t budget_sat = 0;
  // Today's spend of ended bids plus all that the live ones (a cancelling one included) may
  // spend: a new bid fits when this and its amount stay within the cap.
  int64_t committed_sat = 0;
  int64_t daily_cap_sat = 0;
  uint32_t raises_last_hour = 0;
  int64_t secs_since_cut = 0;
  double price_ceiling = 0;
  bool can_act = false;
  bool kill_tripped = false;
  bool armed = false;
  // The AUTO status has judged the market on a fresh reading of this run (armed, or found no
  // margin). Until then a bid listed at the start is kept: no cancel for data not read yet.
  bool auto_judged = true;
  // The market's rules (GET /spot/settings); until they are read this run, no bid or raise.
  BraiinsSpotRules rules;
  double speed_limit_ph = 1;
  // The current bid's price cut was refused while it stood above the maximum.
  bool cut_refused = false;
};

struct BidWait {
  std::string reason;
  friend bool operator==(const BidWait&, const BidWait&) = default;
};
struct BidCreate {
  double price = 0;
  int64_t amount_sat = 0;
  friend bool operator==(const BidCreate&, const BidCreate&) = default;
};
struct BidChangePrice {
  double price = 0;
  bool over_maximum = false;  // a cut of a bid that stands above the profitable maximum
  friend bool operator==(const BidChangePrice&, const BidChangePrice&) = default;
};
struct BidCancel {
  std::string reason;
  friend bool operator==(const BidCancel&, const BidCancel&) = default;
};
using BidAction = std::variant<BidWait, BidCreate, BidChangePrice, BidCancel>;

// Not cancelling, cancelled or fulfilled (any other state, the empty one included).
bool braiins_bid_active(const std::optional<BraiinsBid>& bid);
// Cancelling, cancelled or fulfilled: the bid takes no new action.
bool braiins_state_ended(std::string_view state);
// Cancelled or fulfilled: the bid spends nothing more. A cancelling bid still may, so it stays
// the current bid until Braiins lists it ended.
bool braiins_state_finished(std::string_view state);

// The price on the grid of tick_sat sats: x 1e8, + 0.001, floored, saturating, down to a whole
// number of ticks, / 1e8.
double braiins_grid_price(double price, int64_t tick_sat);
// price x 1e8 rounded half away from zero, saturating; not-a-number gives 0.
int64_t braiins_price_sat(double price);

BidAction decide_braiins_bid(const BidDecisionInput& in);

}  // namespace zorv
