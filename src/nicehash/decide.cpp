/*
 * Turns one poll of the order book into a target price and then into the price to bid, park at or
 * hold. decide_target_and_profit runs three stages in a fixed order: decide_target picks a level
 * and waits for enough polls before locking it, decide_profit works out the highest price that
 * still pays and applies the guard, and decide_finish updates the depth average. DecideMemory and
 * BrainState carry state from poll to poll, while DecideOutcome passes results between the stages.
 * The credit factor computed in one poll feeds the level choice of the next, so the stages cannot
 * be reordered freely. A stale book skips the target stage's changes, keeps the lock and leaves no
 * effective price.
 */
#include "nicehash/decide.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/money.hpp"
#include "core/units.hpp"
#include "nicehash/nh_economics.hpp"

namespace zorv {

namespace {

// The locked level keeps its place unless another scores more than 3 % better.
constexpr double kLockKeepEdge = 1.03;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lower bounds of the lifetime buckets in seconds; the last bucket is open.
constexpr std::array<double, kLifetimeBuckets + 1> kBucketBounds = {
    0, 5, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, kInf};

// Holds the factor last published by decide_profit, for callers that have no DecideMemory at hand.
// It starts at 1.0, which means no correction. Relaxed access is enough because no other data is
// published together with this one number.
std::atomic<double> g_credit_factor{1.0};

// Searches from the longest bucket down, so the first bound reached is the right one: an age of 45
// s passes 80 and stops at 40, giving bucket 4. Anything under 5 s, negative ages included, falls
// into bucket 0.
size_t lifetime_bucket(double age) {
  for (size_t i = kLifetimeBuckets - 1; i > 0; --i)
    if (age >= kBucketBounds[i]) return i;
  return 0;
}

bool rising_retarget_known(const NetworkNumbers& n) {
  return std::isfinite(n.hours_to_retarget) && n.retarget_change_pct > 0.0;
}

// A series value at t: straight line between the samples around it, the last value past it.
double series_at(const std::vector<std::array<double, 3>>& snaps, size_t column, double t) {
  // The samples must be in ascending time order and there must be at least one, because the last
  // line reads back(). A time before the first sample gets the first value, so callers that take
  // differences check their range first.
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (snaps[i][0] < t) continue;
    if (i == 0 || snaps[i][0] == t) return snaps[i][column];
    const auto& a = snaps[i - 1];
    const auto& b = snaps[i];
    const double span = b[0] - a[0];
    if (!(span > 0.0)) return b[column];
    // Example: samples of 10 at t=0 and 20 at t=100 give 10 + 10 * 25 / 100 = 12.5 at t=25.
    return a[column] + (b[column] - a[column]) * (t - a[0]) / span;
  }
  return snaps.back()[column];
}

// Column 1 is the verified earnings and column 2 the matching cost, in the layout that
// record_credit_sample writes; the three places must change together.
double earned_at(const std::vector<std::array<double, 3>>& s, double t) {
  return series_at(s, 1, t);
}
double cost_at(const std::vector<std::array<double, 3>>& s, double t) { return series_at(s, 2, t); }

std::string four_decimals_or_dash(const std::optional<double>& price) {
  return price ? fmt::format("{:.4f}", *price) : std::string("-");
}

}  // namespace

// ---- Level keys ----

int64_t level_key(double price) { return book_price_key(price); }

// ---- Regime ----

std::string market_regime(const PriceMoves& moves) {
  // With almost no movement in the slow average the ratio would mean nothing, so the market counts
  // as normal. Example with slow at 0.0010: fast at 0.0030 exceeds 0.0025 and is choppy, fast at
  // 0.0003 is below 0.0004 and is calm.
  if (!(moves.slow > 0.0000001)) return "NORMAL";
  if (moves.fast > 2.5 * moves.slow) return "CHOPPY";
  if (0.4 * moves.slow > moves.fast) return "CALM";
  return "NORMAL";
}

bool market_is_choppy(const PriceMoves& moves) { return market_regime(moves) == "CHOPPY"; }

// ---- Chosen level ----

bool level_is_candidate(const LevelSupportHistory& support, const BookLevel& level,
                        const TradingLimits& limits) {
  // The tests on price, speed and spend are written as negated conditions so that a NaN fails them
  // and the level is rejected.
  if (!(level.price >= limits.market_floor && level.price <= limits.hard_ceiling)) return false;
  // Rounding to four decimals, and the tiny tolerance in the next test, keep a speed that equals
  // the minimum from failing through floating-point error. The spend below gets the same treatment
  // at whole satoshis.
  const double speed = std::round(level.speed * 10000.0 + 0.000001) / 10000.0;
  if (!(speed >= limits.min_speed_ehs - 0.000000001)) return false;
  if (level.miners < limits.min_miners) return false;
  const double spend = std::round(level.spend_15m * kSatsPerBtcF + 0.000001) / kSatsPerBtcF;
  if (!(spend >= limits.min_volume_sats / kSatsPerBtcF - 0.000000000001)) return false;
  const auto it = support.find(level_key(level.price));
  // A level needs at least five recorded readings before its support counts, which also keeps the
  // division below away from zero.
  if (it == support.end() || it->second.size() < 5) return false;
  const auto set = static_cast<uint64_t>(std::count(it->second.begin(), it->second.end(), true));
  // Integer division makes this a test for at least half: 3 of 5 gives 60 and passes, 2 of 5 gives
  // 40 and fails, and 499 of 1000 is cut to 49 and fails.
  return set * 100 / it->second.size() > 49;
}

namespace {

// Gives the filled part of the level's limit, capped at 1, or nothing when there is no limit or
// less than half is filled. Speed 3 on a limit of 4 gives 0.75; speed 1 on a limit of 4 gives no
// value.
std::optional<double> fill_share_of(const BookLevel& level) {
  if (!(level.limit_total > 0.0)) return std::nullopt;
  const double share = std::min(level.speed / level.limit_total, 1.0);
  if (!(share >= 0.5)) return std::nullopt;
  return share;
}

}  // namespace

// Works in falling order of preference: the best score among levels with enough margin and fill,
// then the first candidate that is at least half filled, then the first candidate. Candidates keep
// the order of the input list, so that order decides the fallbacks. A fallback level may cost more
// than it earns; profit_guard deals with that later.
LevelChoice choose_target_level(const std::vector<BookLevel>& levels,
                                const std::optional<NetworkNumbers>& numbers,
                                const LevelSupportHistory& support, double delivery_share,
                                std::optional<int64_t> lock_key, double credit_factor,
                                const TradingLimits& limits) {
  std::vector<const BookLevel*> kept;
  for (const BookLevel& level : levels)
    if (level_is_candidate(support, level, limits)) kept.push_back(&level);
  LevelChoice choice;
  if (kept.empty()) return choice;
  choice.first_candidate = *kept.front();
  // Without network numbers no margin can be worked out, so the first candidate is taken as it is.
  if (!numbers) {
    choice.chosen = *kept.front();
    return choice;
  }
  const double revenue = revenue_for_now(*numbers, limits.pool_fee, credit_factor);
  const BookLevel* best = nullptr;
  double best_score = 0.0;
  std::optional<double> locked_score;
  const BookLevel* locked = nullptr;
  for (const BookLevel* level : kept) {
    const auto fill = fill_share_of(*level);
    if (!fill) continue;
    const double cost = nh_delivered_cost(level->price, delivery_share);
    if (!(cost > 0.0)) continue;
    const double margin = revenue - cost;
    if (nh_margin_pct(revenue, cost) < limits.min_margin_pct) continue;
    // The margin is weighted by the fill share, so a dearer but fuller level can win: margin 10 at
    // fill 0.6 scores 6, margin 8 at fill 0.9 scores 7.2.
    const double score = margin * *fill;
    // The strict comparison leaves the earlier level in place on a tie.
    if (!best || score > best_score) {
      best = level;
      best_score = score;
    }
    // The locked level gets its advantage only if it passed the same candidate, fill and margin
    // tests in this poll; otherwise it has no score and cannot hold its place.
    if (lock_key && level_key(level->price) == *lock_key) {
      locked = level;
      locked_score = score;
    }
  }
  if (best) {
    // Example: a locked score of 1.00 is weighed as 1.03, so it stays against a best of 1.02 and
    // gives way to 1.04. This damps switching between levels of nearly equal worth.
    choice.chosen = (locked && *locked_score * kLockKeepEdge > best_score) ? *locked : *best;
    return choice;
  }
  for (const BookLevel* level : kept) {
    if (fill_share_of(*level)) {
      choice.chosen = *level;
      return choice;
    }
  }
  choice.chosen = *kept.front();
  return choice;
}

// ---- Polls needed ----

namespace {

// Estimates how many recorded lifetimes lasted at least x seconds, assuming an even spread within
// a bucket. For x = 30 the bucket from 20 to 40 adds (40 - 30) / 20, half of its count, and the
// buckets above it add everything.
double lifetimes_at_least(const std::array<double, kLifetimeBuckets>& hist, double x) {
  double count = 0.0;
  for (size_t i = 0; i < kLifetimeBuckets; ++i) {
    const double lower = kBucketBounds[i];
    const double upper = kBucketBounds[i + 1];
    // The open last bucket always counts in full; interpolating towards its infinite upper bound
    // would give NaN.
    if (i == kLifetimeBuckets - 1 || lower >= x) {
      count += hist[i];
    } else if (upper > x) {
      count += (upper - x) / (upper - lower) * hist[i];
    }
  }
  return count;
}

}  // namespace

// Estimates the chance that a level which lasted a seconds also lasts b seconds. The added 0.5 and
// 1.0 keep the result defined and cautious on little data: no records give 0.5, and 7 survivors
// out of 9 give 7.5 / 10 = 0.75.
double level_persistence(const std::array<double, kLifetimeBuckets>& hist, double a, double b) {
  return std::min((lifetimes_at_least(hist, b) + 0.5) / (lifetimes_at_least(hist, a) + 1.0), 1.0);
}

// Finds how many polls in a row a new level must be seen before the target moves. Downward moves
// start from a longer wait than upward ones, and a choppy market doubles the downward wait.
ConfirmPolls confirm_polls(const BrainState& brain, int direction, double poll_interval_secs,
                           bool choppy) {
  const bool down = direction < 0;
  const auto& hist = down ? brain.hist_down : brain.hist_up;
  double total = 0.0;
  for (double c : hist) total += c;
  double polls;
  // Too few recorded lifetimes in this direction leave the fixed starting values in force.
  if (total < kEpisodesToAdapt) {
    polls = down ? 10.0 : 3.0;
  } else {
    double window = 384.0;
    // Takes the shortest window after which a level has at least a 75 % chance of lasting another
    // 300 s. If none qualifies, the window stays at 384 s.
    for (double w : {6.0, 12.0, 24.0, 48.0, 96.0, 192.0}) {
      if (level_persistence(hist, w, w + 300.0) >= 0.75) {
        window = w;
        break;
      }
    }
    // An interval below one second, or NaN, counts as one second, so the division stays bounded. A
    // 48 s window at a 10 s interval gives 4.8, rounded up to 5 polls.
    const double interval = poll_interval_secs >= 1.0 ? poll_interval_secs : 1.0;
    polls = std::ceil(window / interval);
  }
  if (down && choppy) polls *= 2.0;
  // The limits come after the doubling, so a choppy market cannot push a downward wait beyond 60
  // polls.
  polls = std::clamp(polls, down ? 3.0 : 2.0, down ? 60.0 : 8.0);
  polls = std::clamp(polls, 0.0, 4294967295.0);
  return ConfirmPolls{static_cast<uint32_t>(polls), polls};
}

// Shortens the wait for a downward move when one of the own orders already gets at least 80 % of
// its limit. Since confirm_polls never returns less than 3 for that direction, the result is then
// exactly 3, for example instead of 20 in a choppy market before enough lifetimes are recorded.
uint32_t polls_needed(const BrainState& brain, int direction, double poll_interval_secs,
                      bool choppy, const std::vector<NhOwnOrder>& own_orders) {
  uint32_t polls = confirm_polls(brain, direction, poll_interval_secs, choppy).polls;
  if (direction < 0) {
    for (const NhOwnOrder& order : own_orders) {
      if (order.limit > 0.0 && order.accepted_speed >= 0.8 * order.limit) {
        polls = std::min<uint32_t>(polls, 3);
        break;
      }
    }
  }
  return polls;
}

// Adds one finished lifetime to the histogram of the given direction and returns that bucket's new
// count. Direction 0, an age under one second or a NaN age records nothing and returns 1.0.
double record_level_lifetime(BrainState& brain, int direction, double age_secs) {
  if (direction == 0 || !(age_secs >= 1.0)) return 1.0;
  auto& hist = direction < 0 ? brain.hist_down : brain.hist_up;
  const size_t bucket = lifetime_bucket(age_secs);
  hist[bucket] += 1.0;
  return hist[bucket];
}

// ---- Revenue and ceilings ----

std::pair<double, double> net_revenue_rate(const NetworkNumbers& numbers, bool adjust) {
  // This overload uses the shared trading limits and the published credit factor, so its result
  // changes once decide_profit has stored a new factor.
  return net_revenue_rate(numbers, adjust, trading_limits().pool_fee, current_credit_factor());
}

double revenue_for_now(const NetworkNumbers& numbers, double pool_fee, double credit_factor) {
  return retarget_adjusted_net(numbers, pool_fee, credit_factor);
}

// Gives the highest bid that keeps the minimum margin on the revenue adjusted for the coming
// retarget. It has a value only when the retarget time is finite and the change is upward, so a
// falling or unknown retarget puts no cap on the price.
std::optional<double> post_retarget_max(const NetworkNumbers& numbers, double delivery_share,
                                        const TradingLimits& limits, double credit_factor) {
  if (!rising_retarget_known(numbers)) return std::nullopt;
  const double revenue = net_revenue_rate(numbers, true, limits.pool_fee, credit_factor).first;
  return nh_profitable_bid(revenue, delivery_share, limits.min_margin_pct);
}

// Sets how fast the ceiling may fall per hour. A step of 0.00005 gives 0.00015; steps of 0.0001 or
// more are capped and give 0.0003, the same as when no positive step is known.
double glide_step_per_hour(double down_step) {
  return down_step > 0.0 ? std::min(down_step, 0.0001) * 6.0 * 0.5 : 0.0003;
}

std::optional<double> pre_retarget_ceiling(const NetworkNumbers& numbers, double delivery_share,
                                           double down_step, const TradingLimits& limits,
                                           double credit_factor) {
  const auto after = post_retarget_max(numbers, delivery_share, limits, credit_factor);
  if (!after) return std::nullopt;
  // The ceiling slopes down in a straight line and reaches the post-retarget price three hours
  // before the retarget, then stays there. With 13 hours left and 0.0003 per hour it lies 10 *
  // 0.0003 = 0.003 above that price.
  return std::max(numbers.hours_to_retarget - 3.0, 0.0) * glide_step_per_hour(down_step) + *after;
}

// Without network numbers both maxima stay empty, which later switches the guard on. Otherwise the
// capped maximum is the lower of today's profitable price and the pre-retarget ceiling, and the
// flag is set only when the ceiling really lowers it.
MaxPrices max_prices(const std::optional<NetworkNumbers>& numbers, double delivery_share,
                     double down_step, const TradingLimits& limits, double credit_factor) {
  MaxPrices out;
  if (!numbers) return out;
  const double revenue = revenue_for_now(*numbers, limits.pool_fee, credit_factor);
  out.profitable_max = nh_profitable_bid(revenue, delivery_share, limits.min_margin_pct);
  out.capped_max = out.profitable_max;
  const auto ceiling =
      pre_retarget_ceiling(*numbers, delivery_share, down_step, limits, credit_factor);
  if (ceiling) {
    out.capped_max = std::min(*out.profitable_max, *ceiling);
    out.retarget_capped = *out.profitable_max > *ceiling;
  }
  return out;
}

// ---- Credit factor and payout lag ----

void record_credit_sample(BrainState& brain, int64_t now) {
  auto& snaps = brain.calib_snaps;
  const double t = static_cast<double>(now);
  // Limits how often samples are stored. With a positive gap setting, a clock that steps back is
  // skipped too, which keeps the times ascending as series_at needs.
  if (!snaps.empty() && t - snaps.back()[0] < kCreditSampleGapSecs) return;
  if (!(brain.verified.earned > 0.0)) return;
  // The cost column is spending plus the ledger result, so a ratio of earned to cost compares
  // verified earnings with what the ledger expected.
  snaps.push_back({t, brain.verified.earned, brain.ledger.spent + brain.ledger.pnl});
  const double cutoff = t - kCreditSampleKeepSecs;
  std::erase_if(snaps, [cutoff](const std::array<double, 3>& s) { return s[0] < cutoff; });
}

// Finds by how many hours earnings trail costs, by matching hourly earnings with the hourly costs
// of some hours before. Whenever the data is too short or does not tell the lags apart, the answer
// is 1 hour.
int estimate_payout_lag(const BrainState& brain) {
  const auto& snaps = brain.calib_snaps;
  if (snaps.size() < 2) return 1;
  const double first = snaps.front()[0];
  const double last = snaps.back()[0];
  const double span = std::floor((last - first) / 3600.0);
  // Seven hours are held back: six for the longest lag tried and one for the hour being measured.
  // So 20 hours of samples leave n = 13, and fewer than 19 whole hours give the default.
  const double n = span - 7.0;
  if (n <= 11.0) return 1;

  struct Scored {
    int lag;
    double score;
  };
  std::vector<Scored> counted;
  for (int lag : {0, 1, 2, 3, 4, 6}) {
    uint32_t k = 0;
    double sum_ec = 0.0, sum_ee = 0.0, sum_cc = 0.0;
    for (int h = 0; h < static_cast<int>(n); ++h) {
      const double m = last - 3600.0 * h;
      // Hours reaching back before the first sample are left out, because series_at would return
      // the first value there and make the change look smaller than it was.
      if (m - 3600.0 < first) continue;
      const double mc = m - 3600.0 * lag;
      if (mc - 3600.0 < first) continue;
      const double e = earned_at(snaps, m) - earned_at(snaps, m - 3600.0);
      const double c = cost_at(snaps, mc) - cost_at(snaps, mc - 3600.0);
      ++k;
      sum_ec += e * c;
      sum_ee += e * e;
      sum_cc += c * c;
    }
    // The score is one minus the squared cosine between the two hourly series: 0 when they are
    // exactly proportional, 1 when they have nothing in common. Only lags with 12 or more hours
    // and some movement in both series take part.
    if (k >= 12 && sum_ee > 0.0 && sum_cc > 0.0)
      counted.push_back({lag, 1.0 - (sum_ec * sum_ec) / (sum_ee * sum_cc)});
  }
  if (counted.empty()) return 1;
  std::stable_sort(counted.begin(), counted.end(),
                   [](const Scored& a, const Scored& b) { return a.score < b.score; });
  // When best and worst score lie within 0.02 the choice would be noise. A single scored lag has a
  // spread of zero and ends here too.
  if (counted.back().score - counted.front().score < 0.02) return 1;
  return counted.front().lag;
}

// Compares verified earnings with expected earnings, preferring a recent window of the sample
// series and falling back to the running totals. Both ways clamp the raw ratio and pull it towards
// 1.0 while the amounts behind it are small.
CreditFactor credit_factor(const BrainState& brain, double hash_cost) {
  const auto& snaps = brain.calib_snaps;
  if (snaps.size() >= 2) {
    const double first = snaps.front()[0];
    const double last = snaps.back()[0];
    const double lag = estimate_payout_lag(brain);
    // The window leaves room for the lag and is at most 24 hours. With 30 hours of samples and a
    // lag of 2, earnings come from the last 24 hours and costs from the 24 hours that ended 2
    // hours ago.
    const double window = std::min((last - first) / 3600.0 - lag, 24.0);
    const double t_window = last - window * 3600.0;
    const double t_lagged = last - lag * 3600.0;
    const double t_both = t_window - lag * 3600.0;
    if (window >= 6.0 && t_window >= first && t_lagged >= first && t_both >= first) {
      const double d_earned = earned_at(snaps, last) - earned_at(snaps, t_window);
      const double d_cost = cost_at(snaps, t_lagged) - cost_at(snaps, t_both);
      if (kSatsPerBtcF * d_cost >= 3000.0) {
        CreditFactor out;
        out.raw = std::clamp(d_earned / d_cost, kCreditFactorLow, kCreditFactorHigh);
        // Trust grows with the cost covered, in full from 30000 satoshis. At 15000 the weight is
        // 0.5, so a raw ratio of 0.90 becomes 0.95.
        const double weight = std::min(kSatsPerBtcF * d_cost / 30000.0, 1.0);
        out.factor = (out.raw - 1.0) * weight + 1.0;
        // The lag is set only on this path; decide_profit reads its presence as the sign that the
        // factor came from the series.
        out.payout_lag_h = lag;
        return out;
      }
    }
  }
  CreditFactor out;
  const auto& v = brain.verified;
  const auto& l = brain.ledger;
  if (v.paid * kSatsPerBtcF < 20000.0 || !(l.spent > 0.0) || !(v.earned > 0.0)) return out;
  // The fallback divides the overall earnings ratio by the ledger's own return, so that only the
  // difference between the two remains. The return is held at 0.5 or more below, which keeps a
  // poor ledger from inflating the factor.
  const double d = (l.pnl + l.spent) / l.spent;
  const double paid_for_hash = hash_cost > 0.0 ? hash_cost : v.paid;
  out.raw =
      std::clamp(v.earned / paid_for_hash / std::max(d, 0.5), kCreditFactorLow, kCreditFactorHigh);
  const double weight = std::min(v.paid * kSatsPerBtcF / 100000.0, 1.0);
  out.factor = (out.raw - 1.0) * weight + 1.0;
  return out;
}

// A true answer also starts the next gap, so ask once per poll: a second call within the gap
// returns false.
bool delivery_estimate_due(DecideMemory& memory, int64_t now) {
  if (now - memory.delivery_series_time < kDeliveryEstimateGapSecs) return false;
  memory.delivery_series_time = now;
  return true;
}

double current_credit_factor() { return g_credit_factor.load(std::memory_order_relaxed); }

void set_current_credit_factor(double factor) {
  g_credit_factor.store(factor, std::memory_order_relaxed);
}

// ---- Bid, guard and park ----

BidAndReason bid_and_guard_reason(const std::optional<BookLevel>& locked_level,
                                  const std::optional<double>& capped_max,
                                  const TradingLimits& limits) {
  BidAndReason out;
  // No locked level gives neither a bid nor a reason, so profit_guard sees no bid and leaves its
  // remembered state alone.
  if (!locked_level) return out;
  const double bid =
      std::min(std::max(locked_level->price, limits.market_floor), limits.hard_ceiling);
  out.bid = bid;
  // An unknown maximum is itself a reason to guard, so trading does not go on without a revenue
  // figure.
  if (!capped_max)
    out.guard_reason = "network revenue unknown";
  else if (bid > *capped_max)
    out.guard_reason = fmt::format("the target {:.4f} is above your profitable maximum {}", bid,
                                   nh_price_figure(*capped_max));
  return out;
}

// Gathers the budget, horizon, prices and uncertainty for choose_park_price. The budget is what
// remains in the own orders plus any positive wallet amount.
ParkParams park_params(const NetworkNumbers& numbers, const MaxPrices& prices, const ParkInputs& in,
                       const TradingLimits& limits, double credit_factor) {
  ParkParams p;
  p.speed_cap = in.speed_cap;
  double budget = 0.0;
  double soonest_end = kInf;
  for (const NhOwnOrder& order : in.own_orders) {
    budget += order.available_amount;
    if (order.end_time > 0)
      soonest_end =
          std::min(soonest_end,
                   (static_cast<double>(order.end_time) - static_cast<double>(in.now)) / 3600.0);
  }
  if (in.wallet_spendable_btc && *in.wallet_spendable_btc > 0.0) budget += *in.wallet_spendable_btc;
  p.budget_btc = budget;
  // An order that ends within the hour, or has already ended, still leaves a horizon of one hour
  // unless the budget days are shorter, so the horizon does not turn zero or negative through an
  // order's end.
  if (std::isfinite(soonest_end)) soonest_end = std::max(soonest_end, 1.0);
  p.horizon_h = std::min(in.budget_days * 24.0, soonest_end);
  p.hour_now = in.utc_hour % 24;
  p.revenue_now = net_revenue_rate(numbers, false, limits.pool_fee, credit_factor).first;
  const auto [after, uncertainty] = net_revenue_rate(numbers, true, limits.pool_fee, credit_factor);
  p.revenue_after = after;
  p.hours_to_retarget = numbers.hours_to_retarget;
  p.price_now = prices.capped_max.value_or(0.0);
  const auto post = post_retarget_max(numbers, in.delivery_share, limits, credit_factor);
  // Without a rising retarget the later price is today's uncapped profitable maximum, or the
  // current price if that is unknown.
  p.price_after = post ? *post : prices.profitable_max.value_or(p.price_now);
  p.delivery_share = in.delivery_share;
  // Retarget uncertainty counts only if the retarget falls within the budget days. It adds to the
  // credit uncertainty as squares: 0.04 and 0.03 give a sigma of 0.05.
  const double retarget_term =
      numbers.hours_to_retarget <= in.budget_days * 24.0 ? uncertainty * uncertainty : 0.0;
  // These are squared errors of 1, 2 and 3 %: smallest when the credit factor comes from the
  // sample series, larger when it rests on the totals, largest with little verified payment.
  const double credit_term = in.credit_from_series                        ? 0.0001
                             : in.verified_paid * kSatsPerBtcF >= 20000.0 ? 0.0004
                                                                          : 0.0009;
  p.sigma = std::sqrt(retarget_term + credit_term);
  return p;
}

void park_search(DecideMemory& memory, const MarketHistory& history,
                 const std::optional<NetworkNumbers>& numbers, const MaxPrices& prices,
                 const ParkInputs& in, const TradingLimits& limits, const TunedParams& tuned,
                 const ParkContext& ctx, double credit_factor) {
  if (in.now - memory.last_park_eval < kParkEvalGapSecs) return;
  // The time is stored before the revenue check, so a search without revenue also waits the full
  // gap before the next try.
  memory.last_park_eval = in.now;
  if (!numbers || !prices.capped_max) {
    // Old results are cleared here, or profit_guard would go on parking at a price worked out from
    // earlier revenue.
    memory.fill_record.reset();
    memory.park_result.reset();
    memory.park_note = "park search waits for the network revenue";
    return;
  }
  const double revenue = revenue_for_now(*numbers, limits.pool_fee, credit_factor);
  memory.fill_record =
      best_park_price(history, revenue, *prices.capped_max, true, in.utc_hour % 24, tuned, ctx);
  const ParkParams params = park_params(*numbers, prices, in, limits, credit_factor);
  const auto choice = choose_park_price(history, params, tuned, ctx);
  memory.park_result.reset();
  memory.park_note.reset();
  if (choice) {
    memory.park_result = StoredParkChoice{*choice, params};
    if (memory.fill_record) {
      // The budget-based choice replaces the price in the fill record, which profit_guard reads.
      // Without a choice, the record keeps the price found by best_park_price.
      memory.fill_record->price = choice->price;
      memory.fill_record->fill_share = choice->fill_share_now;
      memory.fill_record->profit_per_unit = choice->profit_rate_now;
    }
  }
  const double hours = covered_hours(history);
  // The note about short history comes first and does not discard a choice already stored above.
  if (hours < kParkMinCoveredHours)
    memory.park_note =
        fmt::format("park search waits for 24 h of market history ({:.1f} h so far)", hours);
  else if (!choice)
    memory.park_note = "park search found no price that pays within the budget";
}

// Decides between bidding, parking and holding. Parking needs a bid above the maximum and a
// maximum not below the market floor; a guard without parking leaves the effective price empty,
// which means hold.
GuardResult profit_guard(DecideMemory& memory, const BidAndReason& bid,
                         const std::optional<double>& capped_max,
                         std::optional<double> park_price_setting, const TradingLimits& limits,
                         int64_t now) {
  GuardResult out;
  out.parking =
      bid.bid && capped_max && *bid.bid > *capped_max && *capped_max >= limits.market_floor;
  if (out.parking) {
    double price = floor_to_4_decimals(*capped_max);
    std::optional<double> other = park_price_setting;
    if (!other && memory.fill_record) other = memory.fill_record->price;
    // The setting, or else the searched price, can lower the park price but not lift it above the
    // maximum, and the floor has the last word. With a floor of 0.4000 and a maximum of 0.4537, a
    // setting of 0.4500 gives 0.4500, 0.3900 gives 0.4000 and 0.5000 gives 0.4537.
    if (other) price = std::max(std::min(price, *other), limits.market_floor);
    out.park_price = price;
  }
  out.guard_on = bid.guard_reason.has_value();
  if (out.guard_on)
    out.effective_price = out.parking ? out.park_price : std::nullopt;
  else
    out.effective_price = bid.bid;
  // A notice goes out only when the guard changes while there is a bid. Without that condition, a
  // poll with a stale book would announce that the guard is off.
  if (bid.bid && out.guard_on != memory.guard_on) {
    std::string text;
    if (!out.guard_on)
      text = "profit guard off: trading allowed again";
    else if (out.parking)
      text = fmt::format("PROFIT GUARD ON: {} - parking at {}", *bid.guard_reason,
                         nh_price_figure(*out.park_price));
    else
      text = fmt::format("PROFIT GUARD ON: {} - holding", *bid.guard_reason);
    out.notice = Notice{"guard", std::move(text), now, NoticeLevel::Info};
    memory.guard_on = out.guard_on;
  }
  return out;
}

// ---- Depth and result ----

bool decide_in_profit(const BrainState& brain, double nh_cost) {
  // Verified payments decide once there are some, with the given cost preferred over the paid
  // total when it is positive; before that the ledger result counts. Breaking even counts as
  // profit.
  const auto& v = brain.verified;
  const double result =
      v.paid > 0.0 ? v.earned - (nh_cost > 0.0 ? nh_cost : v.paid) : brain.ledger.pnl;
  return result >= 0.0;
}

void learn_depth(BrainState& brain, const std::vector<BookLevel>& levels,
                 const std::optional<double>& capped_max, const TradingLimits& limits) {
  if (!capped_max) return;
  const double x = supported_supply_below(levels, *capped_max, limits);
  if (!(x > 0.0)) return;
  auto& depth = brain.depth;
  depth.n += 1.0;
  // This is a plain mean for the first 50 readings and an exponential average with weight 0.02
  // afterwards. The first reading replaces the start value, and 10 followed by 20 gives 15. The
  // readiness test at 50 elsewhere matches this switch.
  depth.ewma += (x - depth.ewma) * std::max(1.0 / depth.n, 0.02);
}

// ---- The step ----

std::string utc_time_of_day(int64_t unix_seconds) {
  int64_t secs = unix_seconds % 86400;
  // The remainder of a negative time is negative in C++, so a day is added: -1 becomes 86399 and
  // prints as 23:59:59.
  if (secs < 0) secs += 86400;
  return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

namespace {

bool book_is_fresh(const DecideInputs& in) { return zorv::book_is_fresh(in.book_read_at, in.now); }

// The lock's move in words for the events log.
std::string target_move_text(const std::optional<double>& from, const std::optional<double>& to) {
  if (from && to) {
    return fmt::format("target price {} from {} to {}", *to > *from ? "raised" : "lowered",
                       four_decimals_or_dash(from), nh_price_figure(*to));
  }
  if (to) return fmt::format("target price locked at {}", nh_price_figure(*to));
  if (from) {
    return fmt::format("target price dropped (it was {}): no level of the book qualifies now",
                       nh_price_figure(*from));
  }
  return "no target price: no level of the book qualifies";
}

// Brings the lock in line with memory.target and records the change. If the book no longer lists
// the target's level, the lock stays but locked_level is empty, so there is no bid in this poll.
void lock_section(DecideMemory& memory, BrainState& brain, const DecideInputs& in,
                  DecideOutcome& out) {
  std::optional<int64_t> key;
  if (memory.target) {
    key = level_key(*memory.target);
    for (const BookLevel& level : in.book.levels)
      if (level_key(level.price) == *key) out.locked_level = level;
  }
  out.lock = key;
  if (key == memory.lock_key) {
    // A quiet poll counts as a move of size zero, so both averages fade, the fast one sooner.
    brain.moves.fast *= 0.9;
    brain.moves.slow *= 0.99;
    return;
  }
  // The lifetime is filed under the direction of the move that set the old level, not of the move
  // ending it. This must run before target_since and last_move are overwritten below.
  if (memory.locked_target)
    record_level_lifetime(brain, memory.last_move,
                          static_cast<double>(in.now) - static_cast<double>(memory.target_since));
  const std::string old_text = four_decimals_or_dash(memory.locked_target);
  const std::string new_text = four_decimals_or_dash(memory.target);
  std::string verb = "○ cleared";
  int move = 0;
  double size = 0.0;
  if (memory.locked_target && memory.target) {
    if (*memory.target > *memory.locked_target) {
      verb = "▲ raised";
      move = 1;
    } else {
      verb = "▼ lowered";
      move = -1;
    }
    size = std::fabs(*memory.target - *memory.locked_target);
  } else if (!memory.locked_target && memory.target) {
    // A first lock counts as an upward move for the lifetime records but has size zero, so it does
    // not stir up the market regime. Clearing the target has size zero as well.
    verb = "● locked";
    move = 1;
  }
  // Starting from zero, one move of 0.0010 gives fast 0.0001 and slow 0.00001, a ratio of 10 and
  // thus a choppy market. About 15 quiet polls bring the ratio back under 2.5.
  brain.moves.fast = 0.9 * brain.moves.fast + 0.1 * size;
  brain.moves.slow = 0.99 * brain.moves.slow + 0.01 * size;
  memory.lock_event =
      fmt::format("{} {} → {} at {}", verb, old_text, new_text, utc_time_of_day(in.now));
  out.notices.push_back(Notice{"lock", target_move_text(memory.locked_target, memory.target),
                               in.now, NoticeLevel::Info});
  memory.lock_key = key;
  memory.locked_target = memory.target;
  memory.target_since = in.now;
  memory.last_move = move;
}

void target_statistics(BrainState& brain, double target, uint32_t utc_hour) {
  brain.polls += 1;
  RunningStat& hour = brain.hourly[utc_hour % 24];
  hour.n += 1.0;
  const double old_mean = hour.mean;
  hour.mean += (target - old_mean) / hour.n;
  // The running sum of squares needs the distance to both the old and the new mean, so the old
  // mean is saved before the update.
  hour.m2 += (target - hour.mean) * (target - old_mean);
  // Scaling the sum along with the count keeps the variance unchanged while the cap lets new
  // targets keep some weight in the hourly mean.
  if (hour.n > 30000.0) {
    hour.m2 *= 30000.0 / hour.n;
    hour.n = 30000.0;
  }
  // The first target seeds the average; otherwise it would climb slowly from its start value and
  // show a false variance.
  if (!brain.price_started) {
    brain.price_started = true;
    brain.price.mean = target;
    brain.price.var = 0.0;
  } else {
    const double d = target - brain.price.mean;
    brain.price.mean += 0.01 * d;
    brain.price.var = 0.99 * (brain.price.var + 0.01 * d * d);
  }
}

}  // namespace

void decide_target(DecideMemory& memory, BrainState& brain, const DecideInputs& in,
                   DecideOutcome& out) {
  // The regime is read before lock_section updates the moves, so a change in this poll affects the
  // waiting time only from the next poll on.
  out.regime = market_regime(brain.moves);
  out.choppy = out.regime == "CHOPPY";
  if (!book_is_fresh(in)) {
    // A stale book leaves the target, the lock and the pending count untouched. The hold reason
    // later empties the effective price in decide_profit.
    out.hold_reason =
        fmt::format("the order book is {} s old (limit 20 s) - holding until a fresh reading",
                    in.now - in.book_read_at);
    out.lock = memory.lock_key;
    return;
  }
  // The credit factor in memory is the one from the previous step, because decide_profit renews it
  // only after this stage.
  const LevelChoice choice =
      choose_target_level(in.book.levels, in.numbers, in.support, in.delivery_share,
                          memory.lock_key, memory.credit_factor, in.limits);
  out.first_candidate_level = choice.first_candidate;
  out.chosen_level = choice.chosen;
  std::optional<int64_t> chosen_key;
  if (choice.chosen) chosen_key = level_key(choice.chosen->price);
  out.chosen = chosen_key;

  // Counts how many fresh polls in a row gave the same answer; a different level starts again at
  // 1. Having no level is an answer too and is counted the same way. The limit check stops the
  // counter from wrapping round to zero.
  if (chosen_key) {
    if (memory.pending_level == chosen_key) {
      if (memory.pending_polls < UINT32_MAX) memory.pending_polls += 1;
    } else {
      memory.pending_level = chosen_key;
      memory.pending_polls = 1;
    }
  } else if (memory.pending_level) {
    memory.pending_level.reset();
    memory.pending_polls = 1;
  } else if (memory.pending_polls < UINT32_MAX) {
    memory.pending_polls += 1;
  }

  // The tolerance of half a unit in the fourth decimal hides rounding differences. If a target
  // exists but no level qualifies, the direction stays 0 and polls_needed uses the upward counts,
  // so with the starting values three empty polls drop the target.
  int direction = 0;
  if (memory.target) {
    if (choice.chosen) {
      if (choice.chosen->price < *memory.target - 0.00005)
        direction = -1;
      else if (choice.chosen->price > *memory.target + 0.00005)
        direction = 1;
    }
  } else if (choice.chosen) {
    direction = 1;
  }
  out.direction = direction;
  out.polls_needed =
      polls_needed(brain, direction, in.poll_interval_secs, out.choppy, in.own_orders);

  if (memory.pending_polls >= out.polls_needed) {
    // A target with the same key is left as it is, so small price differences within one book
    // level do not rewrite it.
    const bool same = memory.target && chosen_key && level_key(*memory.target) == *chosen_key;
    if (!same) {
      if (choice.chosen)
        memory.target = choice.chosen->price;
      else
        memory.target.reset();
    }
  }

  lock_section(memory, brain, in, out);
  if (memory.target) target_statistics(brain, *memory.target, in.utc_hour);
}

void decide_profit(DecideMemory& memory, BrainState& brain, const DecideInputs& in,
                   DecideOutcome& out) {
  // The sample goes in first so that the credit factor below already includes this poll's
  // earnings.
  record_credit_sample(brain, in.now);
  const CreditFactor credit = credit_factor(brain, in.hash_cost);
  out.credit_factor = credit.factor;
  out.credit_raw = credit.raw;
  out.credit_from_series = credit.payout_lag_h.has_value();
  out.payout_lag_h = credit.payout_lag_h;
  // The factor is kept twice: in memory for the next level choice, and in the shared value for the
  // overload of net_revenue_rate that takes no factor.
  memory.credit_factor = credit.factor;
  set_current_credit_factor(credit.factor);

  out.delivery_estimate_due = delivery_estimate_due(memory, in.now);
  if (out.delivery_estimate_due) out.payout_lag_for_series = estimate_payout_lag(brain);

  const MaxPrices prices =
      max_prices(in.numbers, in.delivery_share, in.down_step, in.limits, credit.factor);
  out.profitable_max = prices.profitable_max;
  out.capped_max = prices.capped_max;
  out.retarget_capped = prices.retarget_capped;

  // A stale book gives no locked level: no bid, nothing to buy.
  const BidAndReason bid = bid_and_guard_reason(out.locked_level, prices.capped_max, in.limits);
  out.bid = bid.bid;
  out.guard_reason = bid.guard_reason;

  std::optional<double> speed_cap;
  // The cap is half the average depth and applies only after 50 readings; until then the park
  // search gets none. The depth is that of earlier polls, since decide_finish adds the current one
  // later.
  if (brain.depth.n >= 50.0) speed_cap = 0.5 * brain.depth.ewma;
  // The values are given by position, so they must follow the field order of ParkInputs; several
  // are plain numbers that could be swapped unnoticed.
  const ParkInputs park_in{in.own_orders,          in.wallet_spendable_btc, in.now,
                           in.utc_hour % 24,       in.core.budget_days,     in.delivery_share,
                           out.credit_from_series, brain.verified.paid,     speed_cap};
  ParkContext ctx = park_context(in.limits, in.shift_time);
  park_search(memory, in.history, in.numbers, prices, park_in, in.limits, in.tuned, ctx,
              credit.factor);

  const GuardResult guard =
      profit_guard(memory, bid, prices.capped_max, in.core.park_price, in.limits, in.now);
  out.park_price = guard.park_price;
  // The guard still runs during a hold, but its price is withheld so that nothing is bid on an old
  // book.
  out.effective_price = out.hold_reason ? std::nullopt : guard.effective_price;
  if (guard.notice) out.notices.push_back(*guard.notice);
}

void decide_finish(BrainState& brain, const DecideInputs& in, DecideOutcome& out) {
  out.in_profit = decide_in_profit(brain, in.nh_cost);
  // Only a fresh book adds a depth reading, so one old book is not averaged in again at each poll.
  // The step needs capped_max and therefore comes after decide_profit.
  if (book_is_fresh(in)) learn_depth(brain, in.book.levels, out.capped_max, in.limits);
  out.depth_ready = brain.depth.n >= 50.0;
  out.depth_half = 0.5 * brain.depth.ewma;
}

DecideOutcome decide_target_and_profit(DecideMemory& memory, BrainState& brain,
                                       const DecideInputs& in) {
  DecideOutcome out;
  decide_target(memory, brain, in, out);
  decide_profit(memory, brain, in, out);
  decide_finish(brain, in, out);
  return out;
}

}  // namespace zorv
