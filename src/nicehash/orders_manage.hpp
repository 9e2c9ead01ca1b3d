// The running-order sections of the NiceHash order step: the main order's top-up, refills of
// orders about to run dry, price passes toward the target (raises of at most 0.003 a pass,
// cuts paced by NiceHash's down-step and its own wait), the margin and its width, the wanted
// speeds and at most one speed change a cycle. Each money action writes its audit records as the
// order records module says; notices come back as values for the engine to send in order.
//
// Runs on the main loop's task inside the engine cycle; the engine lends its state by exclusive
// reference for one run and nothing here locks.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "core/settings.hpp"
#include "market/market_memory.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/nh_books.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/orderbook.hpp"
#include "nicehash/own_orders.hpp"
#include "nicehash/reading.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "records/notify.hpp"
#include "records/safety.hpp"

namespace zorv {

inline constexpr int64_t kPricePassGapSecs = 60;
inline constexpr int64_t kCutPassGapSecs = 600;
inline constexpr double kMaxRaiseStep = 0.003;
inline constexpr int64_t kTopUpGapSecs = 3600;
inline constexpr int64_t kSpeedChangeGapSecs = 300;
inline constexpr int64_t kSpeedRetrySecs = 1800;
inline constexpr double kRefillHoursLeft = 4.0;
inline constexpr int64_t kEnoughWalletSats = 99'999;
inline constexpr std::string_view kLearnedFromRejections = "learned from rejections";

// ---- Helpers ----

// The speed (EH/s) at which budget lasts 4.5 days at full fill, within the order speeds.
double budget_speed_limit(double budget_btc, double price, bool in_profit,
                          std::optional<double> speed_cap, const TradingLimits& limits);
// The speed at which the order's money lasts `days` at the fill share; none when the share is
// not known or nothing is left to spend.
std::optional<double> fill_aware_speed(bool share_known, double fill_share, double price,
                                       double available_btc, int64_t amount_sats, double days,
                                       const TradingLimits& limits);
// Whether a wanted speed is far enough from the order's limit to be set (0.0002 EH/s or more).
bool speed_change_due(double wanted, double limit);
// Seconds NiceHash asks to wait before the next cut ("5061 ... till available N"), at most 600.
std::optional<int64_t> decrease_wait_seconds(std::string_view failure_text);

// The sizing of the strategy statistics: (speed in PH/s, price, headroom fraction, served share
// or none) -> sats. Passed in, since that module owns the rule.
using OrderAmountFn = std::function<int64_t(double speed_phs, double price, double headroom,
                                            std::optional<double> share)>;

// ---- State and inputs ----

// What the sections keep from cycle to cycle.
struct ManageState {
  int64_t last_cut_pass_at = 0;
  int64_t last_order_change_at = 0;
  int64_t next_speed_try_at = 0;
  std::map<std::string, int64_t, std::less<>> speed_changed_at;
  std::map<std::string, double, std::less<>> wanted_speed;  // this cycle's, for the screen
  int64_t last_topup_at = 0;                                // top-up or compound
};

// The quant model's figures the margin width uses; absent while the model has no forecast.
struct QuantFigures {
  size_t samples = 0;
  double price_mean = 0;
  double price_var = 0;
  std::optional<double> conformal_q;  // the model's conformal quantile, when it gives one
};

// This cycle's values as the engine hands them over.
struct ManageInputs {
  int64_t now = 0;
  int64_t book_read_at = 0;
  std::optional<double> target;      // the decide step's effective price
  std::optional<double> bid;         // the decide step's bid
  std::optional<double> capped_max;  // the profitable maximum after the retarget ceiling
  double price_band = 0.0001;
  std::optional<double> speed_cap;  // depth_half when depth_ready
  bool credit_from_series = false;
  bool in_profit = false;
  bool killed = false;
  bool raises_frozen = false;
  double delivery_share = 1.0;
  double credit_factor = 1.0;
  std::optional<NetworkNumbers> numbers;
  std::optional<double> wallet_btc;
  bool window_open = false;
  std::optional<double> ladder_limit;  // EH/s; present: the ladder sizes the main order
  // The ladder's refill amount for the main order (order_amount_sats of the ladder level);
  // ladder_amount, when given, sizes it at each order's own price instead.
  std::optional<int64_t> ladder_refill_sats;
  OrderAmountFn ladder_amount;
  std::optional<double> ladder_served_share;  // ladder_served_share at now
  std::optional<std::string> audit_hold;      // hold_reason_with_audit
  std::optional<std::string> hold;            // order_hold_reason
  const MarketHistory* history = nullptr;
  std::optional<QuantFigures> quant;
};

// The engine-state fields the sections read and change, lent for one run.
struct ManageLinks {
  SafetyState& safety;
  BrainState& brain;
  NiceHashBooks& books;
  OwnOrdersState& orders;  // own list, dip id, current bid
  int64_t& own_orders_read_at;
  int64_t& wallet_read_at;
  uint32_t& refills_today;
  double& down_step;
  std::string& down_step_source;
  std::string& status_line;
  const NhCall& nh;  // client, settings (keys, watch-only), time offset, factors
  const TradingLimits& limits;
};

struct ManageResult {
  std::optional<double> move_to;     // the price a move is wanted to
  std::optional<double> margin_pct;  // at the reference price
  int64_t wallet_topup_needed_sats = 0;
  double sigma = 0.03;
  bool cut_allowed = false;
  std::vector<Notice> notices;  // send in order
};

inline constexpr std::string_view kOrdersUnreadHoldText =
    "holding: NiceHash's order list could not be read, so no running order is changed until a "
    "good read";

// ---- Sections (in the step's order) ----

Task<void> topup_main_order(ManageState& state, ManageLinks links, const ManageInputs& in,
                            ManageResult& out);
Task<void> refill_running_orders(ManageState& state, ManageLinks links, const ManageInputs& in,
                                 ManageResult& out);
Task<void> move_order_prices(ManageState& state, ManageLinks links, const ManageInputs& in,
                             ManageResult& out);
// The margin at the reference price and sigma, then the wanted speeds (not sending anything).
void margin_and_wanted_speeds(ManageState& state, const ManageLinks& links, const ManageInputs& in,
                              ManageResult& out);
Task<void> change_one_speed(ManageState& state, ManageLinks links, const ManageInputs& in,
                            ManageResult& out);
// Profit above the flywheel's principal into the ladder's order, while the ladder steers it.
Task<void> compound_into_order(ManageState& state, ManageLinks links, const ManageInputs& in,
                               ManageResult& out);

// The six in order; none of them changes an order while the latest own-orders read failed.
Task<ManageResult> manage_running_orders(ManageState& state, ManageLinks links, ManageInputs in);

}  // namespace zorv
