#include "venues/braiins/braiins_market.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "core/hosts.hpp"
#include "core/money.hpp"
#include "core/settings.hpp"
#include "market/park.hpp"
#include "market/venue_pace.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "records/dip_results.hpp"
#include "venues/braiins/braiins_decide.hpp"

namespace zorv {

namespace {

constexpr std::string_view kTradeFilePrefix = "zorv_market_braiins_trades_";
// The clearing price is sampled at most every 30 s, trades kept one per minute.
constexpr int64_t kClearingGapSecs = 30;
constexpr int64_t kTradeGapSecs = 60;

void append_line(const std::string& file, std::string_view text) {
  (void)append_to_file(file, text);
}

// Whether a file named for a UTC day ("..._YYYYMMDD.jsonl") holds only lines older than the
// oldest time wanted: the files are never removed, so a start would otherwise read them all.
bool whole_file_older(std::string_view name, int64_t oldest) {
  constexpr size_t kTail = 14;  // "YYYYMMDD.jsonl"
  if (name.size() < kTail) return false;
  const std::string_view d = name.substr(name.size() - kTail, 8);
  const std::string ymd = fmt::format("{}-{}-{}", d.substr(0, 4), d.substr(4, 2), d.substr(6, 2));
  const std::optional<int64_t> day = parse_ymd_date(ymd);
  return day && (*day + 1) * 86400 <= oldest;
}

// The record files of the folder whose names begin with prefix and that may hold a line at or
// after oldest, sorted by name.
std::vector<std::string> record_files(std::string_view prefix, int64_t oldest) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".jsonl") && !whole_file_older(name, oldest))
      out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each line of each file read as one JSON object: (t, the object).
template <typename Take>
void read_record_lines(std::string_view prefix, int64_t oldest, Take take) {
  for (const std::string& name : record_files(prefix, oldest)) {
    auto text = read_file(name, kRecordFileMaxBytes);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::optional<Json> value = parse_json(line);
      if (!value || !value->is_object()) continue;
      const Json* t = json_get(*value, "t");
      take(t && t->is_number_integer() ? json_as_int(t).value_or(0) : 0, *value);
    }
  }
}

// Moves the minutes before now's into the trade history, oldest first.
void close_minutes(BraiinsMarket& m, int64_t now) {
  const int64_t current = floor_div(now, kTradeGapSecs);
  while (!m.open_minutes.empty() && m.open_minutes.begin()->first < current) {
    const auto [minute, price] = *m.open_minutes.begin();
    m.open_minutes.erase(m.open_minutes.begin());
    push_market_sample(m.trades, minute * kTradeGapSecs, price);
  }
}

void keep_lowest(std::map<int64_t, double>& minutes, int64_t t, double price) {
  const auto [it, fresh] = minutes.emplace(floor_div(t, kTradeGapSecs), price);
  if (!fresh) it->second = std::min(it->second, price);
}

std::string public_url(std::string_view path) {
  return fmt::format("https://{}{}", kBraiinsApiHost, path);
}

// A public GET of 8 s; nothing on a failure of any kind.
Task<std::optional<Json>> public_json(const HttpClient& client, std::string path) {
  HttpRequest request{.url = rewrite_outbound_url(public_url(path)),
                      .timeout = std::chrono::seconds(8)};
  const PacedCall pace{VenueEndpoint::kBraiinsPublic, SlowDown::kSendAgain};
  auto answer = co_await paced_send(client, std::move(request), pace);
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  co_return parse_json(answer->body);
}

double profitable_max(double revenue, double min_margin_pct, double fee) {
  return revenue / (1 + min_margin_pct / 100) / (1 + fee);
}

}  // namespace

std::string market_log_file_name(std::string_view key, int64_t t) {
  return fmt::format("zorv_market_{}_{}.jsonl", key, utc_yyyymmdd(t));
}

void append_market_line(const BraiinsMarket& m, std::optional<double> income, int64_t t) {
  std::string line;
  JsonTextWriter w(line);
  w.begin_object();
  w.member("clear", m.clearing);
  w.member("depth_ph", m.depth_phs);
  w.member("inc", income);
  w.member("t", t);
  w.end_object();
  line.push_back('\n');
  append_line(market_log_file_name(m.key, t), line);
}

void record_braiins_trades(BraiinsMarket& m, const std::vector<BraiinsTrade>& trades, int64_t now) {
  std::vector<BraiinsTrade> fresh;
  for (const BraiinsTrade& t : trades)
    if (std::find(m.seen_trades.begin(), m.seen_trades.end(), t) == m.seen_trades.end())
      fresh.push_back(t);
  if (!fresh.empty()) {
    std::string text;
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
      JsonTextWriter w(text);
      w.begin_object();
      w.member("p", it->price);
      w.member("t", it->t);
      w.member("v", it->volume);
      w.end_object();
      text.push_back('\n');
    }
    append_line(fmt::format("{}{}.jsonl", kTradeFilePrefix, utc_yyyymmdd(now)), text);
  }
  for (const BraiinsTrade& t : fresh) keep_lowest(m.open_minutes, t.t, t.price);
  m.seen_trades = trades;
  close_minutes(m, now);
}

BraiinsMarket init_braiins_market(int64_t now) {
  BraiinsMarket m;
  m.fee = std::clamp(read_env_number("ZORV_BRAIINS_FEE_PCT").value_or(0.0), 0.0, 50.0) / 100;
  m.park_basis = "order book";
  for (MarketHistory* h : {&m.history, &m.trades}) {
    h->band = m.fee;
    h->exact_fill = true;
  }
  reserve_market_history(m.trades, market_week_samples(kTradeGapSecs));
  const int64_t oldest = now - kMarketHistorySecs;
  std::map<int64_t, double> minutes;
  read_record_lines(kTradeFilePrefix, oldest, [&](int64_t t, const Json& line) {
    const Json* p = json_get(line, "p");
    if (t < oldest || !p || !p->is_number()) return;
    const double price = p->get<double>();
    if (std::isfinite(price) && price > 0) keep_lowest(minutes, t, price);
  });
  m.open_minutes = std::move(minutes);
  close_minutes(m, now);

  std::vector<MarketSample> samples;
  read_record_lines(
      fmt::format("zorv_market_{}_", m.key), oldest, [&](int64_t t, const Json& line) {
        if (t < oldest) return;
        const Json* clear = json_get(line, "clear");
        samples.push_back(MarketSample{t, clear && clear->is_number()
                                              ? std::optional<double>(clear->get<double>())
                                              : std::nullopt});
      });
  std::stable_sort(samples.begin(), samples.end(),
                   [](const MarketSample& a, const MarketSample& b) { return a.at < b.at; });
  m.history.samples.assign(samples.begin(), samples.end());
  reserve_market_history(m.history, market_week_samples(kClearingGapSecs));
  warm_shift_detector(m.shift_detector, m.history);
  return m;
}

void refresh_park_price(BraiinsMarket& m, double revenue, double min_margin_pct,
                        uint64_t park_hour) {
  const bool by_trades = covered_hours(m.trades) >= 24;
  m.park_basis = by_trades ? "real trades" : "order book";
  const MarketHistory& history = by_trades ? m.trades : m.history;
  const double top = profitable_max(revenue, min_margin_pct, m.fee);
  const std::optional<ParkEstimate> found =
      tuned_best_park_price(history, revenue, top, true, static_cast<uint32_t>(park_hour % 24));
  if (!found) {
    m.park.reset();
    return;
  }
  BraiinsPark park;
  park.price = found->price;
  park.fill_share = found->fill_share;
  park.sats_day_ph =
      (revenue - (1 + m.fee) * found->price) * found->fill_share * 0.001 * kSatsPerBtcF;
  if (covered_hours(m.trades) >= 1)
    park.fill_share_trades = fill_share_at_price(m.trades, found->price);
  m.park = park;
}

Task<void> braiins_public_reads(BraiinsMarket& m, const HttpClient& client, BraiinsReadInputs in) {
  if (in.now - m.last_public_try < 10) co_return;
  m.last_public_try = in.now;
  HttpRequest request{.url = rewrite_outbound_url(public_url("/v1/spot/orderbook"))};
  const PacedCall pace{VenueEndpoint::kBraiinsPublic, SlowDown::kSendAgain};
  auto answer = co_await paced_send(client, std::move(request), pace);
  if (!answer) {
    m.feed_error = cut_chars(answer.error(), 80);
    co_return;
  }
  if (answer->status < 200 || answer->status > 299) {
    m.feed_error = fmt::format("HTTP {}", answer->status);
    co_return;
  }
  const std::optional<Json> body = parse_json(answer->body);
  std::optional<BraiinsBook> book = body ? parse_braiins_book(*body) : std::nullopt;
  if (!book) co_return;
  m.feed_error.clear();
  m.last_ok = in.now;
  m.clearing = clearing_price_for(book->asks, book->bids, 1.0);
  m.asks = std::move(book->asks);
  m.bids = std::move(book->bids);

  if (in.now - m.last_stats_read >= 20) {
    m.last_stats_read = in.now;
    std::string stats_path = "/v1/spot/stats";
    std::optional<Json> stats = co_await public_json(client, std::move(stats_path));
    if (stats && stats->is_object() && json_text(*stats, "status")) m.stats = std::move(*stats);
    std::string trades_path = "/v1/spot/trades";
    if (std::optional<Json> trades = co_await public_json(client, std::move(trades_path))) {
      std::vector<BraiinsTrade> read = parse_braiins_trades(*trades);
      if (!read.empty()) {
        record_braiins_trades(m, read, in.now);
        m.tape = std::move(read);
      }
    }
  }
  if (in.now - m.last_ohlc_read > 299) {
    m.last_ohlc_read = in.now;
    std::string ohlc_path = "/v1/spot/bars?aggregation_period=PERIOD_1_HOUR";
    if (std::optional<Json> ohlc = co_await public_json(client, std::move(ohlc_path)))
      m.candles = parse_braiins_ohlc(*ohlc);
  }
  if (in.network)
    m.depth_phs =
        depth_at_price(m.asks, m.bids, profitable_max(in.revenue, in.min_margin_pct, m.fee));

  if (in.now - m.last_sample < kClearingGapSecs) co_return;
  const int64_t elapsed = m.last_sample > 0 ? std::min<int64_t>(in.now - m.last_sample, 300) : 0;
  m.last_sample = in.now;
  push_market_sample(m.history, in.now, m.clearing);
  if (m.clearing) {
    if (const auto alarm = update_shift_detector(m.shift_detector, in.now, *m.clearing)) {
      const std::string at = alarm->start_at > 0 ? utc_hh_mm(alarm->start_at) : std::string();
      m.shift = fmt::format("shift {} {:+.4f} at {} UTC", alarm->size > 0 ? "UP" : "DOWN",
                            alarm->size, at);
    }
  }
  if (in.network && m.park && m.clearing) {
    const double p = fill_probability(m.history, m.park->price, *m.clearing);
    m.shadow_sats += static_cast<double>(elapsed) *
                     (p * (in.revenue - m.park->price * (1 + m.fee)) * 0.001) / 86400 *
                     kSatsPerBtcF;
  }
  append_market_line(m, in.network ? std::optional<double>(in.revenue) : std::nullopt, in.now);
}

std::optional<HotWindowOpening> braiins_window_opening(const BraiinsMarket& m,
                                                       const BraiinsWindowInputs& in) {
  const double r = in.revenue;
  if (!in.network || !std::isfinite(r) || !(r > 0) || !m.clearing) return std::nullopt;
  const double c = *m.clearing;
  if (!std::isfinite(c) || !(c > 0) || m.last_ok <= 0 || in.now - m.last_ok > 60)
    return std::nullopt;
  const double margin = r / ((1 + std::max(m.fee, 0.0)) * c * 1.0005) - 1;
  const double maximum = profitable_max(r, in.min_margin_pct, m.fee);
  if (!(margin > 0) || !(c <= maximum)) return std::nullopt;
  const bool acting = in.can_bid && braiins_bid_active(in.own_bid) &&
                      std::isfinite(in.own_bid->price) && in.own_bid->price >= c - 1e-9;
  std::string body;
  if (acting)
    body = "ZORV is bidding there itself - nothing for you to do.";
  else if (in.can_bid)
    body =
        "ZORV's bid is not at the clearing price yet (Braiins AUTO arms after two fresh readings).";
  else
    body = fmt::format(
        "Braiins is in watch mode (or ZORV_BRAIINS_KEY / ZORV_BRAIINS_BUDGET_SAT aren't set), so "
        "place a bid yourself at or below {:.4f}: https://{}",
        maximum, kBraiinsWebHost);
  return HotWindowOpening{
      fmt::format("{} · Braiins: clearing {:.4f} is at or below your profitable max {:.4f} "
                  "({:.1f}% under), {} PH/s available at profitable prices. {}",
                  acting ? kHotTitleActing : kHotTitleAct, c, maximum,
                  (maximum - c) / std::max(maximum, 1e-9) * 100, format_number(m.depth_phs), body),
      NoticeLevel::Urgent};
}

}  // namespace zorv
