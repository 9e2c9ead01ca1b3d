// PresentView: the copy of the engine's figures the screen painter and the snapshot builder read,
// filled once per cycle by the engine. Everything is a copy except the records read in place,
// today's profit samples, which are lent for update, and the snapshot cell. The painter sits
// below the engine and never sees its state. Not shared between threads.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "core/shared_cells.hpp"
#include "gpu/clore/headroom.hpp"
#include "gpu/vast/vast_offer_board.hpp"
#include "gpu/watch/gpu_venue_state.hpp"
#include "intel/price_watch.hpp"
#include "market/auto_status.hpp"
#include "market/kill_switch.hpp"
#include "market/market_memory.hpp"
#include "market/park.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/email_status.hpp"
#include "nicehash/ladder_record.hpp"
#include "nicehash/nh_books.hpp"
#include "nicehash/nh_figures.hpp"
#include "nicehash/orderbook.hpp"
#include "nicehash/own_orders.hpp"
#include "nicehash/reading.hpp"
#include "platform/time.hpp"
#include "records/autolog.hpp"
#include "records/btcwatch.hpp"
#include "records/farm.hpp"
#include "records/safety.hpp"
#include "strategy/quant.hpp"
#include "strategy/quant_desk.hpp"
#include "venues/markets.hpp"
#include "venues/sell_watch.hpp"
#include "venues/venue_comparison.hpp"

namespace zorv {

struct HotWindowView {
  bool open = false;
  int64_t opened_at = 0;
};

// The locked price level.
struct LockView {
  int64_t key = 0;
  bool present = false;
  std::optional<BookLevel> level;  // the lock record
  int64_t since = 0;               // Unix seconds the lock began
};

// The level being confirmed before the target follows it.
struct CandidateView {
  int64_t key = 0;
  uint32_t held = 0;
  uint32_t needed = 0;
};

struct WalletView {
  bool read = false;
  double balance_btc = 0;
  double confirming_btc = 0;
  std::optional<std::string> error;
};

// The park search's plan for the budget: what it may spend over the horizon and the price it
// puts on money when the budget is the limit.
struct PacingPlan {
  double budget_btc = 0;
  double horizon_h = 0;
  double planned_spend_btc = 0;
  double expected_sats = 0;
  double shadow_price = 0;  // the cost weight, 0..0.25
};

struct PresentView {
  // Clock.
  int64_t now = 0;
  LocalTime local_now;
  uint64_t cycle = 1;

  // Profit figures (BTC per EH per day unless named otherwise).
  std::optional<double> max_bid;     // after the glide cap
  std::optional<double> model_max;   // before the glide cap
  std::optional<double> target;      // the market target
  std::optional<double> guard_park;  // while the guard keeps the order parked
  std::optional<double> clearing;    // this cycle's clearing price
  std::optional<double> sim_bid;     // the bid a watch-only run would use
  std::optional<double> payout_delay_h;
  bool calibration_measured = false;
  double credit_ratio = 1.0;        // the pool's credit over the modelled income, last day
  double income_calibration = 1.0;  // the applied factor
  double delivered_share = 1.0;
  double down_step = 0;
  bool glide_active = false;
  std::optional<DashboardFeed> feed;
  std::optional<double> income_change_pct;  // network revenue against the last hour's mean

  // Settings and modes.
  bool watch_only = true;
  std::optional<std::string> nh_market;
  std::optional<double> park_setting;
  bool debug_raw = false;
  MarketModes modes;
  TradingLimits limits;
  // The daily loss cap in force, the one the kill switch trips at; a view the engine did not
  // fill shows the base cap's default.
  double loss_cap_btc = TradingLimits{}.max_daily_loss_btc;

  // The NiceHash book, network and account.
  NhOrderBook book;
  std::optional<NetworkNumbers> network;
  std::string network_error;
  LevelSupportHistory stability;
  LockView lock;
  std::optional<CandidateView> candidate;
  std::optional<BookLevel> lowest_supported;
  std::vector<NhOwnOrder> own_orders;
  size_t other_orders = 0;
  std::optional<std::string> orders_error;
  std::optional<std::string> dip_order_id;
  // Order id -> EH/s the margin check allows, where that is a speed change due for the order.
  std::map<std::string, double> margin_caps;
  std::optional<double> bid;
  WalletView wallet;
  double reserved_btc = 0;

  // Learned values and books.
  double delivery_observations = 0;
  double verified_paid_btc = 0;
  double verified_earned_btc = 0;
  double charged_btc = 0;  // the engine's measured charge; 0 or below until worked out

  // Safety.
  TodayState today;
  std::optional<std::string> kill_reason;

  FarmState farm;  // the pool-farm credit books
  // NiceHash, Braiins, MRR, Clore.
  std::array<HotWindowView, 4> hot{};

  // Texts.
  std::string screen_note;
  std::optional<std::string> start_hint;
  std::optional<std::string> other_venue_block;
  std::string decision_note;
  bool decision_note_on = false;
  bool next_step_on = false;
  double next_target = 0;
  double deadband = 0;
  std::string last_move;
  std::string last_action;
  std::string dip_status;  // the order step's second status line
  std::string dashboard_address;
  std::vector<std::string> notices;  // oldest first
  bool email_on = false;

  // Figures only the snapshot reads.
  NiceHashBooks books;
  std::optional<std::string> guard_reason;
  std::optional<std::string> hold_first;   // the new-spending hold
  std::optional<std::string> hold_second;  // the pool-health hold
  uint32_t raises_last_hour = 0;
  double raise_sum = 0;
  bool raises_frozen = false;
  int64_t freeze_until = 0;
  std::vector<int64_t> chase_times;
  uint64_t polls = 0;
  double vol_recent = 0;
  double vol_long = 0;
  std::optional<ParkEstimate> adaptive_park;  // with its share, sats a day and hours of data
  std::optional<PacingPlan> pacing;
  double learn_hours = 0;
  double depth_ewma = 0;
  double depth_n = 0;
  double running_spent_btc = 0;
  double running_pnl_btc = 0;
  std::optional<double> pool_ehs;
  LadderState ladder;
  BtcWatch btc;
  AutologState autolog;

  // Planner, treasury and risk rows.
  std::optional<double> gpu_sats_per_day;
  double kryptex_sats = 0;
  double funding_split = 100;
  int64_t last_deposit_ts = 0;
  int64_t funding_start = 0;
  OtherVenueDays other_days;
  bool cut_ready = false;
  int64_t last_cut_at = 0;
  std::string down_step_origin;
  bool pool_read_once = false;  // a pool reading was tried
  double speed_cap_count = 0;   // 0 while the speed cap is not learned
  double speed_cap_ehs = 0;     // the next order's, within the order speeds
  double funds_needed_sats = 0;
  // Braiins, MRR, Clore, Vast, OctaSpace, Salad.
  std::array<AutoStatus, 6> autos{};

  // The other venues' records ("never read" until their passes run) and the engine's copy of
  // the GPU-venue state.
  BraiinsMarket braiins;
  BraiinsSettings braiins_trading;
  MrrAgentSettings mrr;
  GpuVenueState gpu;
  // One per held Vast instance, in the record's order.
  std::vector<VastInstanceFigures> vast_figures;
  SellWatch sell;
  WatchViews price_watch;  // the copy taken for this cycle

  // Worked out from the copies above by fill_view_figures, once they are all in.
  NhFigures nh;
  MarketDayResults day_results{};  // NiceHash, MRR, Clore, Vast, OctaSpace, Salad
  double day_total_btc = 0;
  FarmFigures farm_figures;
  std::optional<FeesIncludedGap> fees_gap;
  std::optional<double> braiins_max;  // Braiins' profitable maximum, with its fee
  std::optional<double> sats_ph_day;  // what a PH/s earns a day at the network's figures
  std::map<std::string, double> vast_full_revenue;  // per model, at full performance
  VastBoardCounts vast_counts;                      // the offer board's
  std::optional<size_t> salad_best_class;           // the rentable class of the highest margin
  double mrr_verified_sats = 0;    // today's credit less the charge, by the rig agent's books
  double clore_verified_sats = 0;  // the same by the Clore agent's
  // The learning sections' price figures.
  std::optional<PriceBand> typical_now;   // this UTC hour's typical clearing price
  std::optional<PriceBand> typical_next;  // the next hour's
  std::optional<ForecastBand> forecast;
  std::optional<double> reversion_sd;  // the clearing price against the fast fit; 0 without one
  double shift_spread = 0;             // around the shift detector's baseline
  MarketSummary summary;               // the feed's, else the book's
  HeadroomLead headroom_lead;          // the Clore intel's, else the built-in arms'
  std::optional<MarketChange> market_change;  // since the oldest summary kept

  // Flags and shared pieces.
  bool snapshot_on = false;
  std::shared_ptr<SnapshotCell> snapshot_cell;

  // Learning engine and quant desk (records the engine owns, read only).
  const BrainState* brain = nullptr;
  const QuantModel* quant = nullptr;
  const ShiftDetector* shift = nullptr;
  const MarketHistory* history = nullptr;
  uint32_t utc_hour = 0;
  double confirm_interval = 2.0;  // the poll interval confirm_polls is asked with
  bool confirm_choppy = false;
  DeliveryErrorBand error_band;            // the QUANT DESK's and the snapshot's one figure
  const HeadroomBandit* bandit = nullptr;  // the Clore intel, when the GPU task has one
  const std::map<std::string, RivalStats>* rivals = nullptr;

  const SummaryHistory* summary_history = nullptr;  // the engine adds this cycle's summary first

  // Lent for update.
  TodayPnlHistory* today_pnl = nullptr;
};

// Has the NiceHash, day-result and venue modules work out the view's figures from its copies;
// the engine calls it once the view is filled, and the painter only formats what it gives.
void fill_view_figures(PresentView& view);

}  // namespace zorv
