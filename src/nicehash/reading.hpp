// The reading step of the engine cycle: the Bitcoin network numbers (with their sanity checks,
// jump filters and 30-minute staleness), the support history of the book's levels, the own
// orders, NiceHash's global statistics, the Kryptex pool credit check with its health alarms,
// and the money of the elapsed interval. Each source has its own spacing (ReadTimers).
// Runs on the main loop's task with exclusive use of its state; nothing here locks.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "market/network.hpp"
#include "market/pool.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/own_orders.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "records/notify.hpp"
#include "records/safety.hpp"

namespace zorv {

// ---- Shared readers ----


// ---- Cadence ----

inline constexpr int64_t kLongPast = std::numeric_limits<int64_t>::min() / 4;
inline constexpr int64_t kNetworkGapSecs = 300;
inline constexpr int64_t kNetworkRetrySecs = 60;
inline constexpr int64_t kNetworkStaleSecs = 1800;
inline constexpr int64_t kGlobalStatsGapSecs = 30;
inline constexpr int64_t kPoolGapSecs = 300;
inline constexpr int64_t kWarmBillingSecs = 2400;
inline constexpr int64_t kSteadyOrdersSecs = 1800;

// Unix seconds of the last try of each source; all read as long past at start.
struct ReadTimers {
  int64_t net_attempt = kLongPast;
  int64_t net_success = kLongPast;
  int64_t own_orders = kLongPast;
  int64_t global_stats = kLongPast;
  int64_t pool = kLongPast;
};

struct NetworkState {
  std::optional<NetworkNumbers> numbers;  // absent until accepted, again once stale
  std::optional<std::string> error;
  uint32_t income_jumps = 0;
};

// Accepts or refuses a reading (or takes a failure), updates the timers and gives the notices.
std::vector<Notice> settle_network_reading(
    NetworkState& net, ReadTimers& timers,
    const std::expected<NetworkNumbers, std::string>& reading, int64_t now, double pool_fee,
    double credit_factor);

// ---- Level support history ----

struct BookLevelInput {
  double price = 0;         // BTC per EH/s per day
  double paying_speed = 0;  // EH/s
  int64_t rigs = 0;
  double value_15m = 0;  // BTC
};

// price key -> the last 20 support flags, oldest first.
using LevelSupportHistory = std::map<int64_t, std::deque<bool>>;
inline constexpr size_t kSupportRing = 20;

int64_t price_key(double price);
bool level_supported(const BookLevelInput& level, const TradingLimits& limits);
void update_support_history(LevelSupportHistory& history, std::span<const BookLevelInput> levels,
                            const TradingLimits& limits);
void prune_support_history(LevelSupportHistory& history);

// ---- Global statistics ----

struct NhGlobalStats {
  bool valid = false;
  double speed_eh = 0;
  int64_t r = 0;
  int64_t o = 0;
  double price = 0;
};
std::expected<NhGlobalStats, std::string> parse_global_stats(const Json& answer);

// ---- Pool credit ----

struct PoolCheckState {
  PoolCreditReading reading;  // the last good one
  std::optional<std::string> error;
  int64_t billing_since = 0;  // 0 while nothing bills
};

// ZORV_POOL_HEALTH_MIN_PCT (95) held to 80..100, as a share.
double pool_health_needed();
// The health rules after a good read; gives the alarm to send, if any.
std::optional<Notice> apply_pool_health(PoolCheckState& pool, BrainState& brain, double billed,
                                        double credited, int64_t now, double needed);
// A failed read: the unread-since time starts while a Kryptex account is billed.
void note_pool_failure(PoolCheckState& pool, BrainState& brain, std::string error, double billed,
                       bool has_account, int64_t now);

// ---- Money of the interval ----

void book_interval_money(BrainState& brain, TodayState& today, const std::vector<NhOwnOrder>& own,
                         const std::optional<NetworkNumbers>& numbers,
                         const PoolCreditReading& pool, double seconds, double pool_fee,
                         double credit_factor);

// 1 while fewer than 20 samples, else the learned mean held to 0.3..1.
double delivery_share(const BrainState& brain);

// ---- The step ----

struct ReadingInputs {
  int64_t now = 0;          // cycle time, Unix seconds
  double elapsed_secs = 0;  // since the previous cycle
  std::vector<BookLevelInput> levels;
  double credit_factor = 1.0;
};

struct ReadingState {
  ReadTimers timers;
  NetworkState net;
  LevelSupportHistory support;
  OwnOrdersState orders;
  NhGlobalStats global;
  PoolCheckState pool;
};

// One reading step; gives the delivery share.
Task<double> reading_step(ReadingState& state, BrainState& brain, SafetyState& safety,
                          Notifier& notifier, const NhCall& nh, const ReadingInputs& inputs);

}  // namespace zorv
