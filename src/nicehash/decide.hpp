// The decide step's target and profitability sections: which book level is the market target,
// how many polls a new level must hold before the target follows it, the lock with its notice,
// the regime, what a unit of bought speed earns after the pool fee and the credit factor, the
// profitable and capped maximum, the bid, the profit guard with its park price and notices, and
// the learned order-book depth. The caps, kill switch and wallet are a section of their own.
//
// Everything runs on the engine cycle's task: the functions take their inputs explicitly and
// hand notices back as values for the cycle to send. The process-wide credit factor is atomic
// so the other venues' step may read it; only the decide step writes it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "market/market_memory.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/orderbook.hpp"
#include "nicehash/own_orders.hpp"
#include "nicehash/park_plan.hpp"
#include "nicehash/reading.hpp"
#include "records/notify.hpp"

namespace zorv {

inline constexpr int64_t kParkEvalGapSecs = 600;
inline constexpr double kCreditFactorLow = 0.85;
inline constexpr double kCreditFactorHigh = 1.02;
inline constexpr int64_t kCreditSampleGapSecs = 3600;
inline constexpr int64_t kCreditSampleKeepSecs = 259200;
inline constexpr int64_t kDeliveryEstimateGapSecs = 3600;

// ---- Level keys ----

// price × 10000 rounded half away from zero (0.45125 → 4513), NaN 0, saturating.
int64_t level_key(double price);

// ---- Regime ----

// "CHOPPY", "CALM" or "NORMAL" from the fast and slow move averages.
std::string market_regime(const PriceMoves& moves);
bool market_is_choppy(const PriceMoves& moves);

// ---- Chosen level ----

bool level_is_candidate(const LevelSupportHistory& support, const BookLevel& level,
                        const TradingLimits& limits);

struct LevelChoice {
  std::optional<BookLevel> first_candidate;
  std::optional<BookLevel> chosen;
};

// The level to aim at: the best margin × fill among the candidates (the locked one keeps its
// place unless another beats it by more than 3 %); the first candidate without network numbers.
// credit_factor is the previous cycle's.
LevelChoice choose_target_level(const std::vector<BookLevel>& levels,
                                const std::optional<NetworkNumbers>& numbers,
                                const LevelSupportHistory& support, double delivery_share,
                                std::optional<int64_t> lock_key, double credit_factor,
                                const TradingLimits& limits);

// ---- Polls needed ----

// Chance (0..1) that a level which has lived a seconds lives b seconds.
double level_persistence(const std::array<double, kLifetimeBuckets>& hist, double a, double b);

struct ConfirmPolls {
  uint32_t polls = 0;
  double value = 0;
};
ConfirmPolls confirm_polls(const BrainState& brain, int direction, double poll_interval_secs,
                           bool choppy);
// confirm_polls, then at most 3 for a fall while one of the program's orders fills 80 % of its
// limit.
uint32_t polls_needed(const BrainState& brain, int direction, double poll_interval_secs,
                      bool choppy, const std::vector<NhOwnOrder>& own_orders);

// Adds a lifetime to hist_down (direction < 0) or hist_up (> 0); gives the bucket's new count.
// Direction 0 or an age under 1 s records nothing and gives 1.
double record_level_lifetime(BrainState& brain, int direction, double age_secs);

// ---- State carried between cycles ----

struct StoredParkChoice {
  ParkChoice choice;
  ParkParams params;
};

struct DecideMemory {
  // Target and lock.
  std::optional<int64_t> pending_level;
  uint32_t pending_polls = 0;
  std::optional<double> target;
  std::optional<int64_t> lock_key;
  std::optional<double> locked_target;
  int64_t target_since = 0;
  int32_t last_move = 0;
  std::string lock_event;
  // Profitability. Set last_park_eval to 0 to have the next cycle search at once.
  int64_t last_park_eval = 0;
  std::optional<ParkEstimate> fill_record;
  std::optional<StoredParkChoice> park_result;
  std::optional<std::string> park_note;  // why the last park search gave no answer
  bool guard_on = false;
  int64_t delivery_series_time = 0;
  double credit_factor = 1.0;  // the last cycle's, for the chosen-level rule
};

// ---- Revenue and ceilings ----

// net_revenue_rate (market/network.hpp) with the pool fee of trading_limits() and the
// process-wide credit factor.
std::pair<double, double> net_revenue_rate(const NetworkNumbers& numbers, bool adjust);
// Adjusted only when the retarget is 24 hours away or less.
double revenue_for_now(const NetworkNumbers& numbers, double pool_fee, double credit_factor);

// How far the glide walks the bid down in an hour (BTC/EH/day): half of six cuts of the
// learned step (at most 0.0001), else 0.0003.
double glide_step_per_hour(double down_step);
// Price the order can pay now and still be walked down to the post-retarget maximum in time;
// only ahead of a known rising retarget.
std::optional<double> pre_retarget_ceiling(const NetworkNumbers& numbers, double delivery_share,
                                           double down_step, const TradingLimits& limits,
                                           double credit_factor);
std::optional<double> post_retarget_max(const NetworkNumbers& numbers, double delivery_share,
                                        const TradingLimits& limits, double credit_factor);

struct MaxPrices {
  std::optional<double> profitable_max;
  std::optional<double> capped_max;
  bool retarget_capped = false;
};
MaxPrices max_prices(const std::optional<NetworkNumbers>& numbers, double delivery_share,
                     double down_step, const TradingLimits& limits, double credit_factor);

// ---- Credit factor and payout lag ----

// Appends (now, earned, spent + pnl) at most once an hour while the pool has credited anything;
// keeps 72 hours.
void record_credit_sample(BrainState& brain, int64_t now);

struct CreditFactor {
  double factor = 1.0;
  double raw = 1.0;
  std::optional<double> payout_lag_h;  // only when the factor came from the series
};
// hash_cost is the engine's NiceHash hash-cost figure (BTC, 0 until worked out).
CreditFactor credit_factor(const BrainState& brain, double hash_cost);
// Hours (0, 1, 2, 3, 4 or 6) the pool's credits lag behind what was bought; 1 when unclear.
int estimate_payout_lag(const BrainState& brain);
// True once an hour; the cycle then builds the hourly delivery series with the lag.
bool delivery_estimate_due(DecideMemory& memory, int64_t now);

double current_credit_factor();
void set_current_credit_factor(double factor);

// ---- Bid, guard and park ----

struct BidAndReason {
  std::optional<double> bid;
  std::optional<std::string> guard_reason;
};
BidAndReason bid_and_guard_reason(const std::optional<BookLevel>& locked_level,
                                  const std::optional<double>& capped_max,
                                  const TradingLimits& limits);

struct ParkInputs {
  const std::vector<NhOwnOrder>& own_orders;
  std::optional<double> wallet_spendable_btc;  // none while unknown
  int64_t now = 0;
  uint32_t utc_hour = 0;
  double budget_days = 7.0;
  double delivery_share = 1.0;
  bool credit_from_series = false;
  double verified_paid = 0;
  std::optional<double> speed_cap;
};
ParkParams park_params(const NetworkNumbers& numbers, const MaxPrices& prices, const ParkInputs& in,
                       const TradingLimits& limits, double credit_factor);

// Runs the searches when 600 s have passed since the last: fills in the fill record and the park
// search result (or clears them without network numbers or capped maximum).
void park_search(DecideMemory& memory, const MarketHistory& history,
                 const std::optional<NetworkNumbers>& numbers, const MaxPrices& prices,
                 const ParkInputs& in, const TradingLimits& limits, const TunedParams& tuned,
                 const ParkContext& ctx, double credit_factor);

struct GuardResult {
  bool guard_on = false;
  bool parking = false;
  std::optional<double> park_price;
  std::optional<double> effective_price;
  std::optional<Notice> notice;
};
// Parks below the capped maximum or holds while the guard is on; the notice goes out when the
// guard state changes on a cycle with a bid.
GuardResult profit_guard(DecideMemory& memory, const BidAndReason& bid,
                         const std::optional<double>& capped_max,
                         std::optional<double> park_price_setting, const TradingLimits& limits,
                         int64_t now);

// ---- Depth and result ----

// The verified result (pool credit less what NiceHash charged) is not negative.
bool decide_in_profit(const BrainState& brain, double nh_cost);
// Learns the supported depth below the capped maximum.
void learn_depth(BrainState& brain, const std::vector<BookLevel>& levels,
                 const std::optional<double>& capped_max, const TradingLimits& limits);

// ---- The step ----

struct DecideInputs {
  int64_t now = 0;        // cycle time, Unix seconds
  uint32_t utc_hour = 0;  // 0..23
  double poll_interval_secs = 2;
  double delivery_share = 1;
  double down_step = 0;  // learned price down-step, BTC/EH/day
  const NhOrderBook& book;
  int64_t book_read_at = 0;  // Unix seconds of the book reading
  const std::optional<NetworkNumbers>& numbers;
  const LevelSupportHistory& support;
  const std::vector<NhOwnOrder>& own_orders;  // the program's own, not the account's others
  std::optional<double> wallet_spendable_btc;
  const MarketHistory& history;
  const CoreSettings& core;
  const TradingLimits& limits;
  const TunedParams& tuned;
  double nh_cost = 0;      // BTC, what left the wallet for the program's orders
  double hash_cost = 0;    // BTC, what the hash itself cost
  int64_t shift_time = 0;  // latest market shift, Unix seconds
};

struct DecideOutcome {
  std::optional<int64_t> chosen;
  std::optional<int64_t> lock;
  bool credit_from_series = false;
  std::optional<double> payout_lag_h;
  std::optional<double> profitable_max;
  std::optional<double> capped_max;
  std::optional<double> bid;
  std::optional<double> park_price;
  std::optional<double> effective_price;
  bool depth_ready = false;
  double depth_half = 0;
  std::optional<std::string> guard_reason;
  std::optional<BookLevel> first_candidate_level;
  std::optional<BookLevel> chosen_level;
  std::optional<BookLevel> locked_level;
  double credit_factor = 1.0;
  double credit_raw = 1.0;
  // Filled by the caps section.
  double loss_cap_btc = 0;  // the daily loss cap in force
  uint32_t raises_last_hour = 0;
  double raise_sum = 0;
  std::optional<double> price_band;
  uint32_t polls_needed = 0;
  bool choppy = false;
  bool retarget_capped = false;
  bool killed = false;
  bool raises_frozen = false;
  bool in_profit = false;
  // Beside the fields above.
  std::string regime = "NORMAL";
  int direction = 0;
  // Why nothing may be bought this cycle, whatever the guard says (stale book).
  std::optional<std::string> hold_reason;
  bool delivery_estimate_due = false;
  int payout_lag_for_series = 1;  // the lag to build the hourly delivery series with
  std::vector<Notice> notices;    // to hand to notify_event, in order
};

// Chosen level, pending count, direction, regime, polls needed, target, lock and the target
// statistics. Does nothing on a stale book.
void decide_target(DecideMemory& memory, BrainState& brain, const DecideInputs& in,
                   DecideOutcome& out);
// Credit sample and factor, payout lag, maxima, bid and guard reason, park search, guard.
void decide_profit(DecideMemory& memory, BrainState& brain, const DecideInputs& in,
                   DecideOutcome& out);
// Depth learning and in_profit, after the caps section.
void decide_finish(BrainState& brain, const DecideInputs& in, DecideOutcome& out);
// The three in order (for callers without a caps section in between).
DecideOutcome decide_target_and_profit(DecideMemory& memory, BrainState& brain,
                                       const DecideInputs& in);

// "HH:MM:SS" of the UTC time of day.
std::string utc_time_of_day(int64_t unix_seconds);

}  // namespace zorv
