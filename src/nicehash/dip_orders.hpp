// The dip order: while the profit window is open and the market clears well under the main
// order's price, one extra standard order at the dip's price, at the smallest order speed and
// with the wallet's sats; cancelled once the window has been closed for 30 minutes and the order
// is no longer worth keeping. At most one at a time and three a UTC day.
//
// Runs on the main loop's task inside the engine cycle, before the running-order sections;
// notices come back as values for the engine to send in order. Nothing here locks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "market/market_memory.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/nh_books.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/own_orders.hpp"
#include "nicehash/reading.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "records/notify.hpp"
#include "records/safety.hpp"

namespace zorv {

inline constexpr int64_t kDipFeeSats = 1000;
inline constexpr uint32_t kDipOrdersPerDay = 3;
inline constexpr double kDipMinGap = 0.003999999;
inline constexpr int64_t kDipCancelAfterCloseSecs = 1800;
inline constexpr double kDipDefaultSecs = 1800;

struct DipDurations {
  double mean_secs = 0;  // mean time past dips lasted beyond the current dip's age
  size_t episodes = 0;
};

// How long past dips at or under the price lasted beyond elapsed_secs; none with 2 episodes or
// fewer.
std::optional<DipDurations> dip_duration_stats(const MarketHistory& history, double dip_price,
                                               double elapsed_secs);
// The expected margin of a dip order in sats, the fee already taken off; none without revenue.
std::optional<double> dip_expected_margin(bool revenue_known, double revenue, double dip_price,
                                          double delivery_share,
                                          const std::optional<DipDurations>& durations,
                                          double smallest_speed);
// Why the dip order should go, or none.
std::optional<std::string> dip_cancel_reason(const NhOwnOrder& dip, const NhOwnOrder* main,
                                             std::optional<double> capped_max,
                                             std::optional<double> wallet_btc,
                                             int64_t max_order_sats);
// Value per hour (BTC) of a dip order bought `depth` under the mean price.
double dip_hour_value(double revenue, double mean_price, double depth, double smallest_speed);

// What the quant model says of a price level, when it says anything.
struct DipNoiseVerdict {
  bool noise = false;
  double revert_minutes = 0;
};

// Kept from cycle to cycle. The dip order id itself lives in the own-orders state and in
// `snipe_id` of the brain.
struct DipState {
  uint32_t dips_today = 0;
  int64_t dip_day = 0;  // Unix day the count belongs to
  // A dip create went out and no usable answer came back: none is sent again until a later
  // good own-orders read has shown the account.
  bool unanswered_create = false;
};

struct DipInputs {
  int64_t now = 0;
  int64_t book_read_at = 0;
  std::optional<double> target;
  std::optional<double> capped_max;
  bool killed = false;
  bool window_open = false;
  int64_t window_opened_at = 0;
  int64_t window_closed_at = 0;
  double delivery_share = 1.0;
  double credit_factor = 1.0;
  std::optional<NetworkNumbers> numbers;
  std::optional<double> wallet_btc;
  std::optional<std::string> hold;           // order_hold_reason
  std::optional<DipNoiseVerdict> reversion;  // of the latest sample's lowest supported price
  std::string market;
  std::string worker_name;  // order_worker_name of next_worker_number
  const MarketHistory* history = nullptr;
};

struct DipLinks {
  SafetyState& safety;
  BrainState& brain;
  NiceHashBooks& books;
  OwnOrdersState& orders;  // own list and the dip order id
  int64_t& own_orders_read_at;
  int64_t& wallet_read_at;
  int64_t& last_dip_cancel_at;
  std::string& status_line;
  std::string& dip_status_line;
  const NhCall& nh;  // client, settings (keys, watch-only), time offset, factors
  const TradingLimits& limits;
};

// Opens a dip order when every check passes; gives the notices.
Task<std::vector<Notice>> open_dip_order(DipState& state, DipLinks links, const DipInputs& in);
// Cancels the dip order when its time has come; gives the notices.
Task<std::vector<Notice>> cancel_dip_order(DipLinks links, const DipInputs& in);
// Both, in that order.
Task<std::vector<Notice>> dip_order_sections(DipState& state, DipLinks links, DipInputs in);

}  // namespace zorv
