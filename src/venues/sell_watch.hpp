// The sell-side watch: once a minute it scores what a unit of the operator's own hashrate earns
// mining to the pool against selling it on NiceHash or listing it on MiningRigRentals, after
// each venue's fee and a switching cost, and keeps running totals, the best moment, a seven-day
// edge history and three reference pool tiers. It survives restarts in zorv_sell_watch.json and
// is shown as the snapshot's `sell` section; it never trades. The pool shares of the last month
// (from the block explorer) are kept in the same record, in memory only.
// Prices are BTC per EH per day; times Unix seconds. Owned by the engine loop; not thread-safe.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace zorv {

inline constexpr std::string_view kSellWatchFile = "zorv_sell_watch.json";
inline constexpr int64_t kPoolSharesGapSecs = 21600;

struct PoolShare {
  std::string name;
  double share = 0;  // percent of the month's blocks
  bool operator==(const PoolShare&) const = default;
};

struct SellWatch {
  // The last update's figures (not stored).
  bool beating = false;
  int64_t beating_since = 0;
  bool pool_known = false;
  double pool_now = 0;
  bool nh_known = false;
  double nh_now = 0;
  bool mrr_known = false;
  double mrr_now = 0;
  bool mrr_raw_known = false;
  double mrr_raw = 0;
  bool util_known = false;
  double util = 0;
  uint64_t mrr_count = 0;
  // Running totals (stored).
  std::string best_venue;
  std::deque<std::pair<int64_t, double>> hist;  // (time, edge %), oldest first, at most 2016
  int64_t since = 0;
  double mins_seen = 0;
  double mins_beat = 0;
  double nh_mins = 0;
  double mrr_mins = 0;
  double extra_btc_eh = 0;
  double best_pct = 0;
  int64_t best_at = 0;
  double edge_sum = 0;
  std::array<double, 3> tier_beat{};
  std::array<double, 3> tier_extra{};
  // Times of this run (not stored).
  int64_t last_update = 0;
  int64_t last_hist = 0;
  int64_t last_save = 0;
  // Pool shares (not stored).
  std::vector<PoolShare> shares;  // highest first
  int64_t shares_read_at = 0;
  int64_t shares_tried_at = 0;
};

// What one update compares.
struct SellFigures {
  bool pool_known = false;
  double pool = 0;  // pool income after the pool fee
  bool nh_known = false;
  double nh_clearing = 0;
  std::optional<double> mrr_median;  // of the rented MRR prices, BTC per EH per day
  uint64_t mrr_count = 0;
  bool util_known = false;
  double util = 0;  // rented share of the MRR rigs
};

// Prices above 0 (BTC per TH per day) scaled to BTC per EH per day; the median only with 5 or
// more of them. The count is given either way.
std::pair<std::optional<double>, uint64_t> median_of_values(const std::vector<double>& prices);

// At most once a minute; pool_fee is the trading limits' pool-fee fraction. Saves the file at
// most every 5 minutes while comparisons happen (a failed save is retried at the next).
void update_sell_watch(SellWatch& watch, int64_t now, const SellFigures& figures, double pool_fee);

// From zorv_sell_watch.json; a missing, damaged or other-method file gives a fresh watch.
SellWatch load_sell_watch(int64_t now);
// The stored members as the file holds them.
std::string sell_watch_file_text(const SellWatch& watch);

// The snapshot's `sell` section.
Json sell_watch_json(const SellWatch& watch, int64_t now, double pool_fee);

// The pools of the block explorer's month answer, highest share first, or why not.
std::expected<std::vector<PoolShare>, std::string> parse_mining_pools(std::string_view body);

// Whether the six-hour gate lets a pool-share read go out now; marks the attempt when it does.
bool pool_shares_due(SellWatch& watch, int64_t now);
// A good read replaces the shares; a failure (any text) leaves them as they were.
void take_pool_shares(SellWatch& watch, int64_t now, std::string_view body);

}  // namespace zorv
