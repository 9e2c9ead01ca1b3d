// The public Braiins Hashpower market: the readers of its four answers (order book, statistics,
// trades, hourly candles), the order-book arithmetic, the reads of one other-venues pass with
// their 30-second sample and market line, the daily record files and the start-up warm-up from
// them, the park refresh and the snapshot's market card. The record belongs to the engine loop
// alone; the reads run on its task, one after another.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "market/hot_windows.hpp"
#include "venues/braiins/braiins_venue.hpp"

namespace zorv {

struct BraiinsBook {
  std::vector<BraiinsBookLevel> asks;
  std::vector<BraiinsBookLevel> bids;
};

// ---- Answers ----

// None without an array "asks" and an array "bids"; levels without a price above 0 are skipped.
std::optional<BraiinsBook> parse_braiins_book(const Json& answer);
// The first 40 trades that read, in the answer's order.
std::vector<BraiinsTrade> parse_braiins_trades(const Json& answer);
// The last 48 candles by start time, oldest first.
std::vector<Candle> parse_braiins_ohlc(const Json& answer);
// A price field: a number, or a text holding a decimal number, finite, 0 or more and below 1e15
// sats; BTC per EH per day.
std::optional<double> braiins_price_field(const Json* value);

// ---- Book arithmetic (prices BTC per EH per day, PH/s) ----

// Asks at or below x, less the bids' matched hashrate at or above it; never below 0.
double depth_at_price(const std::vector<BraiinsBookLevel>& asks,
                      const std::vector<BraiinsBookLevel>& bids, double x);
// The lowest ask price, or bid price + 0.00001, at which speed PH/s is available.
std::optional<double> clearing_price_for(const std::vector<BraiinsBookLevel>& asks,
                                         const std::vector<BraiinsBookLevel>& bids, double speed);

// ---- Record files ----

// "zorv_market_{key}_{YYYYMMDD}.jsonl" (the date empty outside the calendar's range).
std::string market_log_file_name(std::string_view key, int64_t t);
// {"clear","depth_ph","inc","t"} appended to the day's file; failures are dropped.
void append_market_line(const BraiinsMarket& market, std::optional<double> income, int64_t t);
// Writes the trades not in the previous answer, in reverse of the answer's order, keeps each
// minute's lowest price and moves the completed minutes into the trade history.
void record_braiins_trades(BraiinsMarket& market, const std::vector<BraiinsTrade>& trades,
                           int64_t now);

// ---- Start-up, park, card ----

// The record with its fee from ZORV_BRAIINS_FEE_PCT and its histories and shift detector warmed
// from the last 7 days of record files in the working folder.
BraiinsMarket init_braiins_market(int64_t now);
// The park price over the trade history once it covers a day, else the clearing history.
void refresh_park_price(BraiinsMarket& market, double revenue, double min_margin_pct,
                        uint64_t park_hour);
Json braiins_market_card(const BraiinsMarket& market);

// ---- One pass's reads ----

struct BraiinsReadInputs {
  bool network = false;
  double revenue = 0;  // after the pool fee, BTC per EH per day
  double min_margin_pct = 1;
  int64_t now = 0;
};
// Order book at most every 10 s, then statistics and trades every 20 s, candles every 300 s,
// the depth at the profitable maximum and the 30-second sample with its market line.
Task<void> braiins_public_reads(BraiinsMarket& market, const HttpClient& client,
                                BraiinsReadInputs in);

// ---- Hot window ----

struct BraiinsWindowInputs {
  bool network = false;
  double revenue = 0;
  double min_margin_pct = 1;
  int64_t now = 0;
  bool can_bid = false;  // live, a key and a budget
  std::optional<BraiinsBid> own_bid;
};
std::optional<HotWindowOpening> braiins_window_opening(const BraiinsMarket& market,
                                                       const BraiinsWindowInputs& in);

}  // namespace zorv
