// What the engine makes of its price-watch copy each cycle: every radar source judged against
// what its cards earn mining (the views of the screen, the snapshot and the profit-radar
// alerts), the fresh per-card price rows of the host-earnings router and the Packet view.
// Pure functions over plain data; thread-safe.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/kryptex_rates.hpp"
#include "intel/price_watch.hpp"
#include "intel/price_watch_task.hpp"

namespace zorv {

// A card's per-coin revenue rows (one card, USD a day, realisation applied), or none while its
// pool rows are not fresh.
using CardValueLookup =
    std::function<std::optional<std::vector<KryptexAlgoRow>>(std::string_view card)>;

// One radar row judged: the row's fields, then what it would earn and cost a day.
struct RadarCardValue {
  std::optional<double> low;
  std::string model;
  std::string card;
  std::optional<std::string> machine;
  double price = 0;
  uint32_t count = 0;
  RadarKind kind = RadarKind::Akash;
  std::string coin;
  double earn_usd_day = 0;  // the coin's revenue less the pool fee; 0 when not rated
  double cost_usd_day = 0;  // the lowest full price when the row names its machine, else the price
  double profit_usd_day = 0;
  bool rated = false;  // an RTX card with a model key and a positive revenue for the coin
};

// The coin is a ticker or "AUTO" (the card's best coin).
RadarCardValue radar_card_value(const RadarRow& row,
                                const std::optional<std::vector<KryptexAlgoRow>>& rows,
                                std::string_view coin);

// The source's view at now: out of date after 2,700 s (or data older than 10,800 s), else its
// free cards judged, the best one and those earning over 0.25 USD a day.
RadarView radar_source_status(const RadarSource& source, int64_t now, const CardValueLookup& values,
                              std::string_view coin);

// The rows of every source read at most 2,700 s ago whose stated data time, when it has one,
// is less than 10,801 s old, sources in order.
std::vector<RadarPriceRow> fresh_radar_rows(const std::vector<RadarSource>& sources, int64_t now);

// The RTX card names of every source's rows, first seen first, each once; prices and counts
// play no part.
std::vector<std::string> radar_card_names(const std::vector<RadarSource>& sources);
// The radar's card names, then the models of the Packet products that have a model key while
// the Packet list was read at most 1,800 s ago, each once.
std::vector<std::string> watched_card_names(const PriceWatchView& copy, int64_t now);

// A Packet product judged like a radar row, for the whole machine: its GPUs' pool earnings
// against its hourly price; none while the card has no positive revenue for the coin. The net
// in BTC needs a BTC price.
std::optional<PacketOffer> packet_offer(const PacketProduct& product, const CardValueLookup& values,
                                        std::string_view coin, std::optional<double> btc_usd);

// The views of the copy at now; the Packet view holds the best dedicated and the best dynamic
// offer (the first of equal nets).
WatchViews watch_views(const PriceWatchView& copy, int64_t now, const CardValueLookup& values,
                       std::string_view coin, std::optional<double> btc_usd);

}  // namespace zorv
