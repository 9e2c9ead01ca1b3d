// The NiceHash figures the screen and the snapshot show: net income now and after the retarget,
// the break-even bid, the glide, the cost and margin at the target, the order planner's rows,
// the GPU-funded bankroll, the spend cap, the verified result, each order's hours left and the
// books' fees. The engine works them out once a cycle from its own copies, so the painter only
// formats them. Pure; safe from any thread.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "market/network.hpp"
#include "nicehash/nh_books.hpp"
#include "nicehash/nh_economics.hpp"
#include "nicehash/orderbook.hpp"
#include "nicehash/own_orders.hpp"

namespace zorv {

inline constexpr double kGpuBatchSats = 208000.0;

// The NiceHash market's size and price: the dashboard feed's when it is there, else the book's.
struct MarketSummary {
  double hashrate_ehs = 0;
  int64_t miners = 0;
  int64_t orders = 0;
  double paying = 0;  // BTC per EH/s per day
  friend bool operator==(const MarketSummary&, const MarketSummary&) = default;
};

// The NiceHash dashboard feed's market figures.
struct DashboardFeed {
  double hashrate_ehs = 0;
  int64_t miners = 0;
  int64_t orders = 0;
  double paying = 0;
};

// The feed when present, else the book's totals with its speed-weighted paying price.
MarketSummary market_summary(const std::optional<DashboardFeed>& feed, const NhOrderBook& book);

// Market summaries, at most one hour of them.
struct SummarySample {
  int64_t at = 0;
  MarketSummary summary;
};
using SummaryHistory = std::deque<SummarySample>;
// Adds the summary when it moved, then drops samples older than an hour.
void update_summary_history(SummaryHistory& history, int64_t now, const MarketSummary& summary);

// How the market moved since the oldest kept summary.
struct MarketChange {
  int64_t age_s = 0;  // seconds since that summary
  double mins = 0;    // the same in minutes, unrounded
  double hashrate_ehs = 0;
  int64_t miners = 0;
  int64_t orders = 0;
  double paying = 0;
};
// None while the history is empty.
std::optional<MarketChange> market_change(const SummaryHistory& history,
                                          const MarketSummary& summary, int64_t now);

// Network revenue samples (BTC per EH per day), about one hour of them.
struct IncomeSample {
  int64_t at = 0;
  double revenue = 0;
};
using IncomeHistory = std::deque<IncomeSample>;
// Appends an income sample when due, trims the history to an hour and gives the change against
// the hour's mean in percent once 10 samples are there.
std::optional<double> update_income_history(IncomeHistory& history, int64_t now, double revenue);
inline bool is_payout_surge(std::optional<double> pct) { return pct && *pct >= 3.0; }

// What the GPU earnings add to the order bankroll: the sats waiting at Kryptex since the last
// deposit (else since ZORV_KRYPTEX_SATS was set, counted from it) and the days until the next
// batch.
struct GpuFundingForecast {
  bool since_deposit = false;
  double waiting_sats = 0;
  double shown_sats = 0;  // waiting, held to the batch
  double days = 0;        // never below 0
};
GpuFundingForecast gpu_funding_forecast(double sats_per_day, double kryptex_sats,
                                        int64_t last_deposit_ts, int64_t funding_start,
                                        int64_t now);
// TH/s a batch adds as one 205,000-sat order lasting 4.5 days at the bid; 0 when the bid is not
// above 0.
double gpu_batch_speed_ths(double price);

// The screen's income figures (BTC per EH/s per day): now, after the next retarget with its
// range, and the profitable maximum after it.
struct NhIncomeFigures {
  double now = 0;
  double after = 0;
  double low = 0;
  double high = 0;
  double post_max = 0;
};
NhIncomeFigures nh_income_figures(const NetworkNumbers& numbers, double delivery_share,
                                  double pool_fee, double calibration, double min_margin_pct);
// Hours before a known rising retarget at which walking the ceiling down to the post-retarget
// maximum must start; none without one.
std::optional<double> glide_lead_hours(const NetworkNumbers& numbers, double delivery_share,
                                       double down_step, double ceiling,
                                       const TradingLimits& limits, double calibration);

// The learned speed cap the next order takes, within the order speeds. Where the two speed
// settings cross this shows the order limit, while the order itself takes the maximum
// (budget_speed_limit); a cap that is not a number shows the order limit.
double next_order_speed_cap(double learned_cap, const TradingLimits& limits);

// One order of the planner at a bid: what it spends, how long it lasts, what it would earn.
struct NhPlanRow {
  enum class Mark { kNone, kTarget, kBreakEven, kPark };
  double bid = 0;
  double spend_sats_day = 0;
  double lifetime_days = 0;
  double expected_sats = 0;
  Mark mark = Mark::kNone;
};

// One running order: the hours its amount lasts and, when the books hold it, its fees.
struct NhOrderFigures {
  std::optional<double> hours_left;
  std::optional<double> hours_to_end;  // none without an end time
  bool ends_within_day = false;        // so nothing more is put into it
  std::optional<BooksOrderFee> books;
};
// One per order, in their order.
std::vector<NhOrderFigures> nh_order_figures(const std::vector<NhOwnOrder>& own,
                                             const NiceHashBooks& books, int64_t now);

struct NhFigureInputs {
  int64_t now = 0;
  const std::optional<NetworkNumbers>& network;
  const TradingLimits& limits;
  double calibration = 1.0;  // the credit factor applied to the income
  double delivery_share = 1.0;
  double down_step = 0;
  std::optional<double> max_bid;    // after the glide cap
  std::optional<double> model_max;  // before it
  std::optional<double> target;
  std::optional<double> sim_bid;  // the bid a watch-only run would use
  bool glide_active = false;
  const std::vector<NhOwnOrder>& own_orders;
  const NiceHashBooks& books;
  double charged_btc = 0;  // 0 or below until worked out
  double verified_paid_btc = 0;
  double verified_earned_btc = 0;
  std::optional<double> gpu_sats_per_day;
  double kryptex_sats = 0;
  int64_t last_deposit_ts = 0;
  int64_t funding_start = 0;
  std::optional<double> wallet_btc;  // none while unread
};

struct NhFigures {
  // With network numbers.
  std::optional<NhIncomeFigures> income;
  std::optional<double> breakeven;
  // With the last 15 blocks read: what their fees add to the day's average reward, in percent.
  std::optional<double> recent_fees_pct;
  // While a known rising retarget comes and the glide is not walking yet.
  std::optional<double> glide_lead_h;
  std::optional<double> glide_starts_in_h;  // none: it starts now
  // At the market target.
  std::optional<double> target_cost;
  std::optional<double> margin_now_pct;    // with network numbers and a cost above 0
  std::optional<double> margin_after_pct;  // the same after the retarget
  // The planner: the candidate bids in rising order, and whether the order at the maximum (else
  // the break-even) outlives the next retarget at full speed.
  std::vector<NhPlanRow> plan;
  bool plan_outlives_retarget = false;
  // With a GPU funding rate.
  std::optional<GpuFundingForecast> funding;
  double funding_adds_ths = 0;
  double spend_cap_btc = 0;
  double min_order_sats = 0;  // an order's amount with the 1000-sat minimum above it
  // Sats to send so an idle wallet below NiceHash's minimum unlocks a refill or dip order.
  std::optional<double> idle_unlock_sats;
  double verified_cost_btc = 0;  // the measured charge, else what the pool saw paid
  double verified_pnl_btc = 0;
  std::vector<NhOrderFigures> orders;           // one per own order, in their order
  std::vector<BooksOrderFee> books_order_fees;  // one per books entry, in their order
  BooksFeeTotals fee_totals;
  BooksFees books_fees;
};
NhFigures nh_figures(const NhFigureInputs& in);

// Today's verified profit samples for the dashboard's day chart.
struct TodayPnlHistory {
  std::optional<double> last_credited;               // sats, at the previous cycle
  std::optional<int64_t> last_credit_at;             // when the credited figure last rose
  std::vector<std::pair<int64_t, int64_t>> samples;  // (Unix seconds, sats), oldest first
  std::optional<int64_t> day;                        // UTC day the samples belong to
};

// Appends today's verified profit sample (credited less charged) when due, in place; a new UTC
// day starts the samples afresh.
void update_today_pnl(TodayPnlHistory& history, int64_t now, double credited_sats,
                      double charged_sats);

}  // namespace zorv
