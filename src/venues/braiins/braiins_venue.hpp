// The Braiins block the pass keeps, as the screen and the snapshot read it. Until the pass
// runs, every member holds its "never read" values: no prices, empty texts and lists, zero
// counts and times. Plain data; not shared between threads.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market/auto_status.hpp"
#include "market/market_memory.hpp"
#include "market/venue_events.hpp"
#include "market/venue_memory.hpp"
#include "platform/json.hpp"

namespace zorv {

// Braiins' learned park price.
struct BraiinsPark {
  double price = 0;       // BTC per EH per day
  double fill_share = 0;  // fraction of time cleared at or below it
  std::optional<double> fill_share_trades;
  double sats_day_ph = 0;  // expected sats a day for 1 PH/s
};

// One level of the Braiins order book; prices BTC per EH per day, sizes PH/s.
struct BraiinsBookLevel {
  double price = 0;
  double size = 0;  // an ask's hashrate available, a bid's speed limit
  double matched = 0;
  friend bool operator==(const BraiinsBookLevel&, const BraiinsBookLevel&) = default;
};

struct BraiinsTrade {
  int64_t t = 0;  // Unix seconds
  double price = 0;
  double volume = 0;  // EH/s x day
  friend bool operator==(const BraiinsTrade&, const BraiinsTrade&) = default;
};

// One hourly candle; prices BTC per EH per day.
struct Candle {
  int64_t start = 0;
  double open = 0, high = 0, low = 0, close = 0, vwap = 0;
  double volume = 0;
  friend bool operator==(const Candle&, const Candle&) = default;
};

// The Braiins Hashpower market as the other-venues step last read it.
struct BraiinsMarket {
  std::string name = "Braiins";
  std::string key = "braiins";     // in the record files' names
  std::optional<double> clearing;  // the price at which 1 PH/s is available
  std::optional<BraiinsPark> park;
  std::string park_basis;  // "order book" or "real trades"
  MarketHistory history;   // the market's own clearing prices
  MarketHistory trades;    // the lowest trade price of each completed minute
  double fee = 0;          // fraction
  std::string feed_error;
  std::string shift;
  int64_t last_ok = 0;   // Unix seconds of the last good read, 0 when none
  double depth_phs = 0;  // PH/s available at profitable prices
  double shadow_sats = 0;
  std::string source;
  // The last good order book, in the answer's order.
  std::vector<BraiinsBookLevel> asks;
  std::vector<BraiinsBookLevel> bids;
  std::map<int64_t, double> open_minutes;  // minute number -> lowest trade price so far
  std::vector<BraiinsTrade> seen_trades;   // the previous trades answer
  std::vector<BraiinsTrade> tape;          // the latest trades answer, at most 40
  std::vector<Candle> candles;             // oldest first, at most 48
  std::optional<Json> stats;               // the latest statistics answer taken
  ShiftDetector shift_detector;
  // Throttle clocks, Unix seconds.
  int64_t last_public_try = 0;
  int64_t last_sample = 0;
  int64_t last_stats_read = 0;
  int64_t last_ohlc_read = 0;
};

struct BraiinsBid {
  std::string id;
  double price = 0;  // BTC per EH per day
  int64_t amount_sat = 0;
  int64_t remaining_sat = 0;
  std::string state;  // Braiins' bid status, "BID_STATUS_..."
  double speed_ph = 0;
  std::string cl_order_id;  // the client's own id given at placement; empty when none
  int64_t created_at = 0;   // Unix seconds; 0 when not known
};

// A placement whose outcome Braiins left open, or that Braiins answered but has not listed yet
// (bid_id known). Saved before it is sent and never sent again: Braiins promises nothing for a
// repeated client id, so it is looked for by its "cl_order_id" among the account's bids, and
// nothing else is placed while it exists.
struct PendingBid {
  std::string path;     // the request path it was sent to
  int64_t sent_at = 0;  // Unix seconds of the send
  Json body;            // the object sent, "cl_order_id" included
  std::optional<std::string> bid_id;
};

// A cancel Braiins took: done only once a listing shows the bid ended. Until then it is sent
// again every minute while Braiins lists the bid as running (not as cancelling).
struct BraiinsCancelSent {
  std::string bid_id;  // empty: sent by its client id, before Braiins named the bid
  std::string cl_order_id;
  std::string reason;
  int64_t at = 0;  // Unix seconds of the last send
};

// The bid manager's events for the operator: text, running stamp, urgent flag.
using BraiinsEvent = VenueEventEntry;

// The longest grace period after a placement that is taken from Braiins' settings: a longer
// one is read as this, so no refusal is ever taken for a grace of days or years.
inline constexpr int64_t kBraiinsGraceMostSecs = 600;

// The market's rules as GET /spot/settings gives them. Until a read of this run succeeds
// (read_at 0) no bid is placed or raised; cuts and cancels go on by the built-in figures.
struct BraiinsSpotRules {
  std::string status;  // "SPOT_INSTRUMENT_STATUS_..."
  int64_t tick_sat = 1000;
  int64_t hr_multiplier_log10 = 18;  // 18: prices are sats per EH per day
  std::string hr_unit = "EH/day";
  int64_t min_price_sat = 0;
  std::optional<int64_t> max_price_sat;
  int64_t min_amount_sat = 10000;  // of a bid with a speed limit, as ZORV places them
  std::optional<int64_t> max_amount_sat;
  double min_speed_ph = 0;
  std::optional<double> max_speed_ph;
  int64_t decrease_secs = 600;  // between two price cuts
  // After a placement, before Braiins lets it be cancelled; at most kBraiinsGraceMostSecs.
  int64_t grace_secs = 0;
  std::optional<int64_t> min_duration_secs;
  int64_t read_at = 0;     // Unix seconds of the last good read
  int64_t tried_at = 0;    // of the last attempt
  std::string read_error;  // why the last attempt failed; empty after a good one
};

// The Braiins bid manager's settings with its bid state. `has_key` says a key is set; the view's
// copy holds no key.
struct BraiinsSettings {
  bool has_key = false;
  int64_t budget_sat = 0;
  int64_t daily_cap_sat = 0;
  int64_t available_sat = 0;
  std::optional<double> fee;          // the account's fee, fraction; none until a valid one is read
  std::optional<BraiinsBid> bid;      // this program's active bid in the latest list
  std::optional<std::string> halted;  // no new bid, raise or cut until restart
  // Set while zorv_braiins_state.json exists but cannot be read: no new bid, nothing saved over it.
  std::optional<VenueMemoryHold> memory_hold;
  std::string last;  // the manager's status line

  AutoStatus auto_status;
  std::string pool_url;
  std::string worker;
  std::vector<int64_t> raises;  // Unix seconds of price raises
  std::vector<BraiinsEvent> events;
  std::optional<std::string> api_key;
  // The program's bids that the last good listing (or, at a start, the last run) showed not yet
  // ended, a cancelling one included: what they spend is booked when they end, also across a
  // restart.
  std::vector<BraiinsBid> live;
  std::optional<PendingBid> pending;
  double speed_limit_ph = 1;
  int64_t bids_read_at = 0;
  int64_t last_cut = 0;
  int64_t last_tick = 0;
  int64_t day = 0;  // UTC day number of the counters
  int64_t committed_sat = 0;
  int64_t spent_sat = 0;
  uint64_t event_seq = 0;
  uint32_t placed = 0;
  BraiinsSpotRules rules;
  int64_t rate_limited_until = 0;  // Unix seconds; nothing is sent before it
  // A bid above the profitable maximum whose price cut was refused: the next tick cancels it.
  std::optional<std::string> refused_cut_bid;
  bool adoption_checked = false;  // the first listing of the run was checked against the chain
  // The AUTO status judged the market on a fresh reading of this run: only then does a disarmed
  // AUTO cancel a bid.
  bool auto_judged = false;
  // A cancel that keeps failing: tried again as the kill switch's NiceHash cancels are, its
  // urgent event at most every ten minutes.
  int64_t cancel_failing_since = 0;
  int64_t cancel_last_try = 0;
  int64_t cancel_fail_notice_at = 0;
  std::optional<BraiinsCancelSent> cancel_sent;
};

}  // namespace zorv
