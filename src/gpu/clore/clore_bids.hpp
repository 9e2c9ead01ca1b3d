// The order guard's bid arithmetic: the profitable ceiling, the raise of an outbid order (the
// headroom step, the jump to above the highest rival seen in 7 days, the cap at the ceiling),
// the lowering of an order that wins with room to spare, and how long a raise waits for the
// rival's answer. Every amount is BTC a day for the whole order. Pure; thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace zorv {

// Rounded up to a whole satoshi (in double precision, as the bids are sent).
double ceil_to_sat(double btc);

// What the card earns a day after the margin and fees, in BTC, capped at max_sats_day; none
// without a dollar rate or a revenue figure.
std::optional<double> clore_bid_ceiling(std::optional<double> usd_day, double btc_usd,
                                        double min_margin, double max_sats_day);

// The highest rival bid seen on the server, as its sighting keeps it.
struct RivalSeen {
  double max_usd = 0;
  int64_t last_ts = 0;
  uint32_t wars = 0;
};

struct RaiseInputs {
  double price = 0;                     // what the order bids now
  std::optional<double> min_btc;        // the host's minimum
  std::optional<double> top_rival_btc;  // the best rival bid
  double step = 0.01;                   // headroom over the rival
  uint32_t outbid_passes = 0;           // earlier outbid passes within the hour
  std::optional<double> ceiling;
  std::optional<RivalSeen> seen;
  double btc_usd = 0;
  int64_t now = 0;
};
// The bid that beats the rival (or the host's minimum) by the step, raised straight to 1 % over
// the highest rival seen in 7 days when that is within the ceiling, and, after the first outbid
// pass of the hour, cut to the ceiling when that still beats the rival by 1 %.
double clore_raise_bid(const RaiseInputs& in);

struct LowerInputs {
  double price = 0;
  std::optional<double> min_btc;
  std::optional<double> top_rival_btc;
  std::vector<int64_t> outbid_times;  // of the last hour
  int64_t last_change_at = 0;
  int64_t now = 0;
  std::optional<double> max_step;  // Clore's largest step down, once it has said
  int64_t lower_after = 0;         // Clore's next allowed lowering, once it has said
};
// The lower bid of an order that wins with room to spare, or none: the lowest winning bid
// leaves more than 2 % room, no outbid pass in 1800 s, no change in 660 s; 5 % down at most
// (and no more than Clore's step).
std::optional<double> clore_lower_bid(const LowerInputs& in);

// How long a raise waits for the rival's answer: 900 s, or 1.5 times the 0.9 quantile of its
// reaction times (with two or more) within 300..1800 s, whole seconds.
int64_t raise_verdict_window(const std::vector<double>& react);

}  // namespace zorv
