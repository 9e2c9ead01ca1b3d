// The readers of the public answers, the book arithmetic and the market card: pure, and all the
// answer fuzzers reach.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/money.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "venues/braiins/braiins_market.hpp"
namespace zorv {

namespace {

// Prices come out of a division and, for bids, an addition, so two that should be equal can differ
// in the last bits. This tolerance in BTC per EH per day absorbs that and stays far below one sat
// (1e-8 BTC).
constexpr double kSlack = 1e-12;
// Counts accepted trades, so a malformed row in the answer uses up no place on the tape.
constexpr size_t kTapeLength = 40;
constexpr size_t kCandlesKept = 48;

// A price field: a number, or a text holding a decimal number; finite, 0 or more, below 1e15
// sats; in BTC per EH per day.
std::optional<double> price_of(const Json* value) {
  if (!value) return std::nullopt;
  std::optional<double> sats;
  if (value->is_number())
    sats = value->get<double>();
  else if (value->is_string())
    sats = finite_decimal(trim_ws(value->get_ref<const std::string&>()));
  // The finite test has to stand beside the range tests: NaN compares false with both bounds and
  // would pass them. Zero passes here, so a caller that needs a real price must test for it, as
  // levels does. Example: 45000000 sats gives 0.45.
  if (!sats || !std::isfinite(*sats) || *sats < 0 || *sats >= 1e15) return std::nullopt;
  return *sats / kSatsPerBtcF;
}

// Unlike price_of this takes no text and checks neither sign nor finiteness; eh_day_of and
// positive_or_zero add those checks themselves.
std::optional<double> plain_number(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Braiins counts traded volume in millions of difficulty-1 shares (2^32 hashes each); the
// screen and the record files keep EH/s x day.
constexpr double kEhDayPerMillionShares = 1e6 * 4294967296.0 / (1e18 * 86400.0);

// A volume in millions of shares as EH/s x day; none unless a finite number, 0 or more.
std::optional<double> eh_day_of(const Json* value) {
  const std::optional<double> n = plain_number(value);
  // The signbit test catches -0.0, which is not below zero and would otherwise come out as a
  // negative zero volume.
  if (!n || !std::isfinite(*n) || *n < 0 || std::signbit(*n)) return std::nullopt;
  return *n * kEhDayPerMillionShares;
}

// A plain number above 0, else 0.
double positive_or_zero(const Json* value) {
  const std::optional<double> n = plain_number(value);
  return n && *n > 0 && std::isfinite(*n) ? *n : 0.0;
}

std::optional<int64_t> time_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return parse_rfc3339_seconds(value->get_ref<const std::string&>());
}

// Asks and bids name their size field differently, hence size_key. A level whose size or matched
// speed is missing or unreadable stays in with 0 there; one without a price above 0 is dropped.
std::vector<BraiinsBookLevel> levels(const Json& array, std::string_view size_key) {
  std::vector<BraiinsBookLevel> out;
  for (const Json& e : array) {
    if (!e.is_object()) continue;
    const std::optional<double> price = price_of(json_get(e, "price_sat"));
    if (!price || !(*price > 0)) continue;
    out.push_back(BraiinsBookLevel{*price, positive_or_zero(json_get(e, size_key)),
                                   positive_or_zero(json_get(e, "hr_matched_ph"))});
  }
  return out;
}

void write_levels(JsonTextWriter& w, std::vector<BraiinsBookLevel> list) {
  w.begin_array();
  for (const BraiinsBookLevel& l : list) {
    w.begin_object();
    w.member("m", l.matched);
    w.member("p", l.price);
    w.member("ph", l.size);
    w.end_object();
  }
  w.end_array();
}

void write_stats(JsonTextWriter& w, const std::optional<Json>& stats) {
  if (!stats) {
    w.value(nullptr);
    return;
  }
  const Json& s = *stats;
  w.begin_object();
  w.member("ask", price_of(json_get(s, "best_ask_sat")));
  w.member("avail_ph", plain_number(json_get(s, "hash_rate_available_10m_ph")));
  w.member("bid", price_of(json_get(s, "best_bid_sat")));
  w.member("last", price_of(json_get(s, "last_avg_price_sat")));
  w.member("matched_ph", plain_number(json_get(s, "hash_rate_matched_10m_ph")));
  constexpr std::string_view kStatusPrefix = "SPOT_INSTRUMENT_STATUS_";
  // A missing status becomes an empty text. The prefix is stripped for as long as it leads, so
  // SPOT_INSTRUMENT_STATUS_X is written as X.
  std::string status = json_text(s, "status").value_or("");
  while (status.starts_with(kStatusPrefix)) status.erase(0, kStatusPrefix.size());
  w.member("status", status);
  w.member("vol24", eh_day_of(json_get(s, "volume_24h_m")));
  w.end_object();
}

}  // namespace

std::optional<double> braiins_price_field(const Json* value) { return price_of(value); }

// Both sides must be arrays or there is no book at all. Two empty arrays still give a book, with
// no levels.
std::optional<BraiinsBook> parse_braiins_book(const Json& answer) {
  const Json* asks = json_get(answer, "asks");
  const Json* bids = json_get(answer, "bids");
  if (!asks || !bids || !asks->is_array() || !bids->is_array()) return std::nullopt;
  return BraiinsBook{levels(*asks, "hr_available_ph"), levels(*bids, "speed_limit_ph")};
}

std::vector<BraiinsTrade> parse_braiins_trades(const Json& answer) {
  std::vector<BraiinsTrade> out;
  const Json* trades = json_get(answer, "trades");
  if (!trades || !trades->is_array()) return out;
  for (const Json& e : *trades) {
    // Trades are taken from the front in the answer's own order, without sorting, so which ones
    // are kept depends on how the answer lists them.
    if (out.size() >= kTapeLength) break;
    if (!e.is_object()) continue;
    const std::optional<double> volume = eh_day_of(json_get(e, "volume_m"));
    if (!volume) continue;
    const std::optional<int64_t> t = time_of(json_get(e, "timestamp"));
    const std::optional<double> price = price_of(json_get(e, "price_sat"));
    if (!t || !price) continue;
    out.push_back(BraiinsTrade{*t, *price, *volume});
  }
  return out;
}

std::vector<Candle> parse_braiins_ohlc(const Json& answer) {
  std::vector<Candle> out;
  const Json* rows = json_get(answer, "bars");
  if (!rows || !rows->is_array()) return out;
  for (const Json& e : *rows) {
    if (!e.is_object()) continue;
    // A bar's prices are in sats per EH per day, as every spot price of Braiins'.
    const std::optional<int64_t> start = time_of(json_get(e, "timestamp"));
    const auto open = price_of(json_get(e, "open"));
    const auto high = price_of(json_get(e, "high"));
    const auto low = price_of(json_get(e, "low"));
    const auto close = price_of(json_get(e, "close"));
    const auto vwap = price_of(json_get(e, "vwap"));
    if (!start || !open || !high || !low || !close || !vwap) continue;
    // An unreadable volume costs the candle its volume alone, whereas parse_braiins_trades drops
    // the whole trade for it.
    const double volume = eh_day_of(json_get(e, "volume")).value_or(0.0);
    out.push_back(Candle{*start, *open, *high, *low, *close, *vwap, volume});
  }
  // Sorting must come before the cut below, which erases from the front: that way the oldest
  // candles go. With 50 rows the first 2 are erased. Rows with the same start are both kept, in
  // the answer's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Candle& a, const Candle& b) { return a.start < b.start; });
  if (out.size() > kCandlesKept)
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kCandlesKept));
  return out;
}

// Speed left for a bid at price x: what asks offer at or below x, less what bids at or above x
// already have matched. The lists need no order. Example: asks of 5 at 0.44 and 10 at 0.46 with a
// bid matched 3 at 0.45 give 5 - 3 = 2 at x = 0.45, and 15 at x = 0.46. A negative result is held
// to 0.
double depth_at_price(const std::vector<BraiinsBookLevel>& asks,
                      const std::vector<BraiinsBookLevel>& bids, double x) {
  double depth = 0;
  for (const BraiinsBookLevel& a : asks)
    if (a.price <= x + kSlack) depth += a.size;
  for (const BraiinsBookLevel& b : bids)
    if (b.price >= x - kSlack) depth -= b.matched;
  return depth < 0 ? 0.0 : depth;
}

// The lowest candidate price whose depth covers speed. Depth can grow only on reaching an ask's
// price or on passing a bid's, so those points are the candidates, a bid's taken 0.00001 higher so
// that it no longer counts against the depth. In the example above, speed 4 fails at 0.44 (depth
// 2) and returns 0.45001 (depth 5).
std::optional<double> clearing_price_for(const std::vector<BraiinsBookLevel>& asks,
                                         const std::vector<BraiinsBookLevel>& bids, double speed) {
  std::vector<double> candidates;
  for (const BraiinsBookLevel& a : asks) candidates.push_back(a.price);
  for (const BraiinsBookLevel& b : bids) candidates.push_back(b.price + 0.00001);
  std::sort(candidates.begin(), candidates.end());
  std::optional<double> kept;
  for (double c : candidates) {
    // Equal prices would give the same depth, and each test walks the whole book again.
    if (kept && c - *kept <= kSlack) continue;
    kept = c;
    if (speed <= depth_at_price(asks, bids, c)) return c;
  }
  // Reached when the book is empty or no candidate price has enough depth for speed.
  return std::nullopt;
}

Json braiins_market_card(const BraiinsMarket& m) {
  std::vector<BraiinsBookLevel> asks;
  // Asks with nothing offered or matched are left out before the cut to 12, so they don't push
  // real levels off the card. Bids get no such filter.
  for (const BraiinsBookLevel& a : m.asks)
    if (a.size > 0 || a.matched > 0) asks.push_back(a);
  std::stable_sort(asks.begin(), asks.end(),
                   [](const auto& a, const auto& b) { return a.price < b.price; });
  std::vector<BraiinsBookLevel> bids = m.bids;
  std::stable_sort(bids.begin(), bids.end(),
                   [](const auto& a, const auto& b) { return a.price > b.price; });
  // After the sorts the best prices lead, lowest for asks and highest for bids, so shortening
  // keeps those nearest the market.
  asks.resize(std::min<size_t>(asks.size(), 12));
  bids.resize(std::min<size_t>(bids.size(), 12));
  return json_of([&](JsonTextWriter& w) {
    w.begin_object();
    w.key("asks");
    write_levels(w, asks);
    w.key("bids");
    write_levels(w, bids);
    w.key("candles").begin_array();
    for (const Candle& c : m.candles) {
      w.begin_array();
      w.value(c.start);
      // Candles and trades are written as bare arrays without keys, so position alone tells a
      // reader which figure is which; changing this order changes the card's format.
      for (double v : {c.open, c.high, c.low, c.close, c.vwap, c.volume}) w.value(v);
      w.end_array();
    }
    w.end_array();
    w.key("stats");
    write_stats(w, m.stats);
    w.key("tape").begin_array();
    for (const BraiinsTrade& t : m.tape) {
      w.begin_array();
      w.value(t.t);
      w.value(t.price);
      w.value(t.volume);
      w.end_array();
    }
    w.end_array();
    w.end_object();
  });
}

}  // namespace zorv
