// The engine's long-lived state and one engine cycle. EngineState belongs to the engine loop
// alone and is lent to each cycle by exclusive reference; nothing here is thread-safe by design,
// apart from the two reason slots (lock-guarded cells shared with the GPU-venue task).
//
// The cycle calls one step function per later part of the engine (decide, orders, ladder,
// quant, screen, other venues, automation log, status text). Those declared under "Steps" below
// are each defined in a glue file of their own beside this one (decide_step.cpp, orders_step.cpp,
// ...).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/shared_cells.hpp"
#include "gpu/watch/gpu_venue_state.hpp"
#include "intel/price_watch.hpp"
#include "intel/price_watch_task.hpp"
#include "market/hot_windows.hpp"
#include "market/market_memory.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/caps.hpp"
#include "nicehash/decide.hpp"
#include "nicehash/dip_orders.hpp"
#include "nicehash/email_status.hpp"
#include "nicehash/nh_books.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/orderbook.hpp"
#include "nicehash/orders.hpp"
#include "nicehash/orders_manage.hpp"
#include "nicehash/reading.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "present/present_view.hpp"
#include "records/autolog.hpp"
#include "records/btcwatch.hpp"
#include "records/dip_results.hpp"
#include "records/farm.hpp"
#include "records/ledger.hpp"
#include "records/notify.hpp"
#include "records/safety.hpp"
#include "strategy/quant.hpp"
#include "venues/braiins/braiins_client.hpp"
#include "venues/markets.hpp"
#include "venues/mrr/mrr_pass.hpp"
#include "venues/sell_watch.hpp"
#include "venues/venue_comparison.hpp"

namespace zorv {

inline constexpr const char* kRestartFlagFile = "zorv_restart.flag";
inline constexpr std::string_view kNiceHashUnreachable =
    "NiceHash unreachable, so ZORV can't run the kill switch checks";
inline constexpr std::string_view kSwitchedToWatchEvent =
    "NiceHash switched to watch (zorv_markets.json): orders stay as they are, no changes sent (a "
    "kill switch trip about money still cancels ZORV's own orders: the ones it placed and any "
    "mining under ZORV's NiceHashWorker names)";
inline constexpr std::string_view kSwitchedBackEvent =
    "NiceHash switched back to live (zorv_markets.json)";
inline constexpr int64_t kSampleGapSecs = 30;
inline constexpr int64_t kSaveGapSecs = 60;
inline constexpr int64_t kHeapReleaseGapSecs = 600;
inline constexpr int64_t kLevelFillQuietSecs = 180;

struct DashboardValues {
  uint16_t port = 8787;
  bool on = true;
  std::string key;
  std::string link;
  std::string bind = "127.0.0.1";
};

// What the engine keeps of the NiceHash market between cycles (the book itself lives for one
// cycle only).
struct NhMarketView {
  std::string first_market;
  bool sample_found = false;  // the latest 30-s sample
  std::optional<double> sample_price;
  std::optional<double> last_lowest;  // the last lowest supported price found
  std::string status_line;            // written by the order step
  std::string dip_status_line;
};

// Engine clocks and counters; Unix seconds unless named otherwise.
struct EngineClocks {
  int64_t last_cycle_time = 0;  // of the last cycle that read the book
  double interval_avg = 2.0;
  uint64_t book_polls = 0;
  int64_t last_sample_time = 0;
  int64_t last_save_time = 0;
  int64_t last_heap_release_time = 0;
  int64_t last_report_day = -1;
  int64_t last_order_change_time = 0;  // written by the order step
  uint32_t utc_hour = 0;
  bool changepoint_armed = true;
  bool nh_switched_to_watch = false;
  bool kill_tripped_last_cycle = false;
  bool last_book_read_ok = true;
  // The decide step ran once; until then the GPU task's hold stays "starting up".
  bool decided_once = false;
};

// The numbers the other-venues step carries from one pass to the next, all 0 at start.
struct OtherVenuesCarry {
  uint64_t braiins_watermark = 0;  // highest event stamp already noticed
  uint64_t mrr_watermark = 0;
  uint64_t clore_watermark = 0;
  uint64_t vast_watermark = 0;
  uint64_t gpu_copy_stamp = 0;  // the publish stamp of the engine's GPU-venue copy
  int64_t braiins_park_at = 0;  // last Braiins park refresh, Unix seconds
};

struct EngineState {
  std::string env_note;  // what loading zorv.env and the service credentials said
  // System-clock start of the process in ns; restart flags older than this are not acted on.
  int64_t process_start_ns = 0;
  CoreSettings core;
  // The start-up watch-only flag (before the credentials check), fixed for the run. The gate,
  // the kill-reason slot, the decide step and the other venues follow it; the order step
  // follows core.watch_only.
  bool start_watch_only = true;
  bool started_live = false;  // watch-only was off once settings and credentials were checked
  SharedHttpClient http;
  int64_t nh_time_offset_ms = 0;
  AlgoFactors algo;
  std::string algo_note;  // empty when the factors loaded
  double down_step = 0.0;
  std::string down_step_source;
  BrainState brain;
  ShiftDetector shift;
  LedgerState ledger;
  MarketModes modes;
  // kill_reason is the KillReasonSlot, book_hold the HoldReasonSlot of the GPU-venue task.
  GpuSharedCells gpu_cells;
  MarketHistory history;
  SafetyState safety;
  Notifier notifier;
  int64_t start_unix = 0;  // program clock
  std::string status = "starting up";
  std::shared_ptr<SnapshotCell> snapshot = std::make_shared<SnapshotCell>("{}");
  // The dashboard server's notices, routed by the cycle.
  std::shared_ptr<NoticeInbox> dashboard_notices = std::make_shared<NoticeInbox>();
  DashboardValues dashboard;
  BtcWatch btc;
  AutologState autolog;
  DipResults dips;
  NiceHashBooks books;
  QuantModel quant;  // rebuilt from the recordings at every start

  // Carried between cycles by the steps.
  ReadingState reading;
  DecideMemory decide;
  CapsState caps;
  NewOrderMemory new_order;
  DipState dip;
  ManageState manage;
  NhMarketView market;
  EngineClocks clocks;
  std::optional<double> last_order_price;  // the bid as the order step left it
  std::optional<std::string> prev_audit_hold;
  std::optional<std::string> prev_pool_hold;
  std::string latest_event;  // the screen's event line
  double nh_cost_btc = 0;    // what left the wallet for the program's orders
  double hash_cost_btc = 0;  // of that, what bought hash
  PaintResult figures;       // what the screen gave back last
  // Lent to the painter each cycle.
  IncomeHistory income_history;
  SummaryHistory summary_history;
  TodayPnlHistory today_pnl;
  int64_t funding_start = 0;  // Unix seconds; the GPU-funding figure counts from here

  // The other venues.
  OtherVenuesCarry venues_carry;
  // The OctaSpace and Salad order-event watermarks, beside their venues' switches.
  uint64_t octa_watermark = 0;
  uint64_t salad_watermark = 0;
  HotWindows hot;  // NiceHash, Braiins, MRR, Clore
  BraiinsMarket braiins;
  BraiinsSettings braiins_trading;
  SellWatch sell;
  GpuVenueState gpu;  // the copy of what the GPU-venue task last published
  // The engine's copy of the price-watch task's record (start_watch), with the handle of the
  // shared record and the change count it took, and the views made of it this cycle.
  PriceWatchView price_watch_copy;
  WatchViews price_watch;
  std::optional<std::string> venue_block;  // the new-action block reason of the last pass
  mrr::MrrMarket mrr;                      // MiningRigRentals: settings, rigs, rental agent
};

// One engine cycle: heartbeat, restart flag, the steps, then the ~2 s pause (5 s after an
// unreadable order book).
Task<void> engine_cycle(EngineState& state);

// The NiceHash call context over the engine state's client, settings, offset and factors.
NhCall nh_call(const EngineState& state);
// The Braiins call context over the engine state's client, bid manager and retry pause.
BraiinsCall braiins_call(EngineState& state);

// The state files (ledger, NiceHash books, learned values) found damaged at start and still
// holding new NiceHash spending.
std::vector<const StateFileDamage*> damaged_state_files(const EngineState& state);

// Ends the process with 75 when zorv_restart.flag was written since the process started.
void check_restart_flag(const EngineState& state);

// ---- Pieces of the cycle, exposed for tests ----

// The audit callback of the profit-window results: keep off, true when written.
bool write_dip_audit_record(std::string_view event_type, Json fields);
// The order book's freshness rule by the shared clock.
inline bool book_is_fresh(int64_t read_at) { return book_is_fresh(read_at, now_unix()); }
// Adds one observation to the nearest of the 13 level-fill buckets (ties to the lower offset);
// further than 0.00026 from it, or not finite, adds nothing.
void record_level_fill(BrainState& brain, double offset, double weight);
// Whether the 30-s block (or the 60-s save) is due: now - last >= gap.
bool gap_passed(int64_t now, int64_t last, int64_t gap);
// 13:00:00..13:59:59 UTC of a day other than last_day.
bool daily_report_due(int64_t now, int64_t last_day);
// The books' cost figures in BTC: what left the wallet, and what bought hash.
struct BooksCost {
  double nh_cost_btc = 0;
  double hash_cost_btc = 0;
};
BooksCost books_cost_figures(const NiceHashBooks& books);
// The sum of the run-length probabilities at positions 2 to 8, held to 0..1.
double change_probability(const std::vector<double>& run_lengths);

// ---- Steps defined by their own modules ----

struct DecideStepInputs {
  const NhOrderBook& book;
  int64_t book_read_at = 0;
  double delivery_share = 1.0;
  double down_step = 0.0;
  double interval_secs = 0.0;
  uint32_t utc_hour = 0;
  double interval_avg = 2.0;
  int64_t now = 0;
  UtcTime now_utc;
  bool start_watch_only = true;
};
// Regime, target and lock; profitability and profit guard; caps, kill switch and wallet. Sends
// its own notices; fills HoldReasonSlot on a trip.
Task<DecideOutcome> decide_step(EngineState& state, const DecideStepInputs& in);

// What the ladder, flywheel, speed-ceiling and compounding steps hand the rest of the cycle.
struct LadderOutcome {
  std::optional<double> ladder_limit_ehs;
  std::optional<double> speed_ceiling_phs;
  std::optional<std::string> hold_text;
  std::string flywheel_text;
  bool brake_moved = false;
  std::optional<double> kryptex_credit_sats;  // since the last deposit
  std::optional<double> funding_need_sats;
};
struct LadderStepInputs {
  const NhOrderBook& book;
  int64_t book_read_at = 0;
  const DecideOutcome& decide;
  const std::optional<std::string>& audit_hold;
  const std::optional<std::string>& pool_hold;
  int64_t now = 0;
};
// Ladder hour record, flywheel and drawdown brake, speed ceiling and ladder move, compounding
// advice.
Task<LadderOutcome> ladder_steps(EngineState& state, const LadderStepInputs& in);
// A closed ledger day for the ladder's day history.
void ladder_record_closed_day(EngineState& state, int64_t day_number, const LedgerRow& row);

struct OrdersOutcome {
  std::optional<double> margin_pct;  // for the decision row
  int64_t largest_topup_sats = 0;    // for the status text
};
struct OrdersStepInputs {
  const NhOrderBook& book;
  int64_t book_read_at = 0;
  const DecideOutcome& decide;
  const std::optional<std::string>& audit_hold;
  const std::optional<std::string>& pool_hold;
  std::optional<double> ladder_limit_ehs;
  double delivery_share = 1.0;
  int64_t now = 0;
};
// New order, running-order management and dip orders. Updates state.last_order_price and
// state.clocks.last_order_change_time when it places or changes an order.
Task<OrdersOutcome> orders_step(EngineState& state, const OrdersStepInputs& in);

// What the engine cycle hands the other-venues step; everything else it borrows from the state.
struct OtherVenuesStepInputs {
  std::optional<double> nh_clearing;        // BTC per EH per day, this cycle's
  std::optional<double> nh_profitable_max;  // BTC per EH per day
  bool own_order_running = false;
  double own_order_price = 0;
  int64_t now = 0;
  bool watch_only = true;     // the new-action gate's flag
  bool nh_watch_only = true;  // the NiceHash order step's flag
  std::optional<std::string> kill_text;
  uint64_t park_hour = 0;  // handed unchanged to the Braiins park refresh
};

// What the pass derives at its start and keeps for its whole length, and the carried numbers
// while it runs.
struct OtherVenuesPass {
  std::optional<std::string> block;  // the new-action block reason
  bool network = false;              // network numbers are present
  double network_revenue = 0;        // net_revenue_rate, adjusted within 24 h of the retarget
  double current_revenue = 0;        // after the pool fee and the credit factor, unadjusted
  MarketMode braiins = MarketMode::Off;
  MarketMode mrr = MarketMode::Off;
  bool killed = false;
  OtherVenuesCarry carry;
};

// Block reason and GPU switches; Braiins; MRR; the sell-side watch and the pool shares; the
// GPU-venue copy and its order notices; the hot windows. Never fails as a whole.
Task<void> other_venues_step(EngineState& state, const OtherVenuesStepInputs& in);

// The Braiins block (public reads, park refresh, AUTO status, bid tick, its notices), and its
// hot window's opening notice while the window's condition holds.
Task<void> braiins_block(EngineState& state, const OtherVenuesStepInputs& in,
                         OtherVenuesPass& pass);
std::optional<HotWindowOpening> braiins_hot_window(const EngineState& state,
                                                   const OtherVenuesStepInputs& in,
                                                   const OtherVenuesPass& pass);
// The MRR block (rig lists, agent, its notices), and its hot window.
Task<void> mrr_block(EngineState& state, const OtherVenuesStepInputs& in, OtherVenuesPass& pass);
std::optional<HotWindowOpening> mrr_hot_window(const EngineState& state,
                                               const OtherVenuesStepInputs& in,
                                               const OtherVenuesPass& pass);
// What the sell-side watch takes of the MRR rig list: the rented rigs' prices (BTC per TH per
// day) and the number of ranked rigs.
struct MrrSellInputs {
  std::vector<double> rented_prices;
  size_t ranked = 0;
};
MrrSellInputs mrr_sell_inputs(const EngineState& state);
// The MRR call context over the engine's client and the agent's key pair and nonce.
mrr::MrrCall mrr_call(EngineState& state);
// MRR's day for the loss cap: Kryptex credit less the used part of the rentals, once the worker
// has been seen at a Kryptex pool.
double mrr_loss_cap_day(const EngineState& state, int64_t now);
// Today's figures of the venues beside NiceHash, as the kill switch counts them and the screen
// shows them (engine/decide_step.cpp).
OtherVenueDays other_venue_days(const EngineState& state, int64_t now);

// Sends the notices one at a time, each awaited.
Task<void> send_venue_notices(EngineState& state, std::vector<Notice> notices);

// The BTC price the GPU-venue settings record caches, with the time it was read.
std::optional<BtcPrice> latest_btc_usd(const EngineState& state);

// The automation-log tick with the AUTO states of braiins, mrr, clore, vast, octa and salad.
void autolog_tick_step(EngineState& state, int64_t now);
// The automation log's weekly summary text, when one is due.
std::optional<std::string> autolog_weekly_step(EngineState& state, int64_t now);

// The quant model's answer to one 30-s sample.
struct QuantUpdate {
  bool updated = false;
  std::vector<double> run_lengths;  // change-point run-length probabilities, index = length
  double likeliest_level = 0;
};
QuantUpdate quant_sample_step(EngineState& state, int64_t now, double price);

// The screen and the snapshot of one cycle: fills a PresentView from the state and this cycle's
// results, paints, and keeps what the painter gave back (engine/present_step.cpp).
struct PresentStepInputs {
  UtcTime now_time;
  int64_t now = 0;
  const NhOrderBook& book;
  double delivery_share = 1.0;
  const DecideOutcome& decide;
  const std::optional<std::string>& kill_text;
  const std::optional<std::string>& audit_hold;
  const std::optional<std::string>& pool_hold;
  std::optional<double> funding_need_sats;
};
void screen_and_snapshot_step(EngineState& state, const PresentStepInputs& in);

}  // namespace zorv
