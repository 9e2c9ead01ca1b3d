// The learned values the engine keeps across restarts (zorv_brain.json): the record, its
// lenient loader, the pretty-printed save through a temporary file, and the --brain report.
// Only the main loop's task touches a BrainState; the functions here hold no state of their
// own apart from last_shift_time, which is atomic.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "market/market_memory.hpp"
#include "nicehash/ladder_record.hpp"
#include "platform/json.hpp"
#include "records/state_damage.hpp"

namespace zorv {

inline constexpr std::string_view kBrainFile = "zorv_brain.json";
inline constexpr int64_t kBrainVersion = 2;
inline constexpr int64_t kDownStepRev = 2;
// Episodes each way before the level-lifetime histograms steer the target.
inline constexpr int kEpisodesToAdapt = 30;

struct RunningStat {
  double n = 0;
  double mean = 0;
  double m2 = 0;  // sum of squared deviations from the mean
};

struct RunningMean {
  double n = 0;
  double mean = 0;
};

struct PriceMoves {
  double fast = 0;
  double slow = 0;
};

struct PriceStats {
  double mean = 0;
  double var = 0;
};

struct BrainLedger {
  double spent = 0;  // BTC
  double pnl = 0;    // BTC
};

struct VerifiedTotals {
  double paid = 0;    // BTC NiceHash charged the program's orders
  double earned = 0;  // BTC the pool credited
  std::map<std::string, double, std::less<>> paid_seen;  // order id -> payedAmount counted
};

struct DepthStats {
  double ewma = 0;  // EH/s seen at profitable prices
  double n = 0;
};

inline constexpr size_t kLifetimeBuckets = 12;
inline constexpr size_t kFillBuckets = 13;

struct BrainState {
  LadderState ladder;
  std::array<RunningStat, 24> hourly{};
  std::array<double, kLifetimeBuckets> hist_down{};
  std::array<double, kLifetimeBuckets> hist_up{};
  RunningMean delivery2;
  RunningMean pool_health;
  PriceMoves moves;
  PriceStats price;
  uint64_t polls = 0;
  BrainLedger ledger;
  VerifiedTotals verified;
  DepthStats depth;
  int64_t last_deposit_ts = 0;
  int64_t kryptex_base_ts = 0;
  double kryptex_base_sats = 0;
  double reserved_btc = 0;
  std::string snipe_id;
  double learned_down_step = 0;
  std::array<double, kFillBuckets> fill_sum{};
  std::array<double, kFillBuckets> fill_n{};
  int64_t regime_start = 0;
  double regime_shift = 0;
  std::vector<std::array<double, 3>> calib_snaps;  // time, total a, total b

  // Not stored.
  bool price_started = false;
  int64_t pool_unread_since = 0;      // Unix seconds, 0 = no pool failure under way
  uint32_t zero_credit_reads = 0;     // warm pool reads in a row without credit, saturating
  int64_t own_orders_changed_at = 0;  // Unix seconds
  // Found damaged at start; memory only.
  std::optional<StateFileDamage> damage;
};

// Labels of the level-lifetime buckets, shortest first.
extern const std::array<std::string_view, kLifetimeBuckets> kLifetimeBucketLabels;

// The record from a parsed file by the loader's rules; never fails.
BrainState brain_from_json(const Json& file);
// The file's object: every stored field, "version" 2 and "down_step_rev" 2.
Json brain_to_json(const BrainState& brain);

// zorv_brain.json (or path) in the working folder: the learned values, or fresh ones for a
// missing file. A file that is there but cannot be read gives fresh values with damage set (with
// now's UTC day), the file kept as a damaged copy first unless the caller only reads; it is not
// saved over while damage stands. Prints nothing.
BrainState load_brain(int64_t now = 0, OnDamage on_damage = OnDamage::kKeepCopy);
BrainState load_brain_from(const std::string& path, int64_t now = 0,
                           OnDamage on_damage = OnDamage::kKeepCopy);

// Writes the record through "{file}.tmp", fsync and rename. Failures are dropped on purpose:
// the old file stays and the next save tries again.
void save_brain(const BrainState& brain);
void save_brain_to(const BrainState& brain, const std::string& path);

// Appends {m2, mean, n} per record to list (an array), all three as JSON floats.
void running_stats_json(std::span<const RunningStat> stats, Json& list);

// The --brain report text, every line ending in a line break.
std::string brain_report(const BrainState& brain);
// Writes brain_report to standard output.
void print_brain_report(const BrainState& brain);

// The hour's typical clearing price, its mean and spread, once 200 polls have been learned.
struct PriceBand {
  double mean = 0;
  double sd = 0;
};
std::optional<PriceBand> typical_price_band(const BrainState& brain, uint32_t hour);

}  // namespace zorv
