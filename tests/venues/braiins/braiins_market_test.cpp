#include "venues/braiins/braiins_market.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/hosts.hpp"
#include "core/sim.hpp"
#include "market/park.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

class BraiinsMarketTest : public ::testing::Test {
 protected:
  void SetUp() override { cwd_ = std::make_unique<test::ScopedChdir>(dir_.path()); }
  void TearDown() override { cwd_.reset(); }
  std::vector<std::string> lines(const std::string& name) const {
    if (!file_exists(dir_.file(name))) return {};
    return test::lines_of(test::read_text(dir_.file(name)));
  }
  test::EnvGuard env_{{"ZORV_BRAIINS_FEE_PCT", "ZORV_SIM_API"}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
};

BraiinsBook book_of(const char* text) {
  return parse_braiins_book(parse_json(text).value()).value();
}

TEST(BraiinsBook, DepthAndClearingPrice) {
  const BraiinsBook one =
      book_of(R"({"asks":[{"price_sat":50000000,"hr_available_ph":2}],"bids":[]})");
  EXPECT_EQ(clearing_price_for(one.asks, one.bids, 1), 0.5);
  EXPECT_EQ(depth_at_price(one.asks, one.bids, 0.4), 0);
  EXPECT_EQ(depth_at_price(one.asks, one.bids, 0.5), 2);
  const BraiinsBook two = book_of(R"({"asks":[{"price_sat":50000000,"hr_available_ph":2}],
      "bids":[{"price_sat":60000000,"speed_limit_ph":3,"hr_matched_ph":1.5}]})");
  EXPECT_DOUBLE_EQ(depth_at_price(two.asks, two.bids, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(depth_at_price(two.asks, two.bids, 0.60001), 2);
  EXPECT_DOUBLE_EQ(clearing_price_for(two.asks, two.bids, 1).value(), 0.60001);
  EXPECT_EQ(clearing_price_for({}, {}, 1), std::nullopt);
}

TEST(BraiinsBook, LevelsThatRead) {
  const BraiinsBook b = book_of(R"({"asks":[
      {"price_sat":" 50000000 ","hr_available_ph":"2"},
      {"price_sat":0,"hr_available_ph":2},
      {"price_sat":-1,"hr_available_ph":2},
      {"price_sat":"x"},
      {"price_sat":1e16}],
    "bids":[{"price_sat":40000000,"speed_limit_ph":3,"hr_matched_ph":-1}]})");
  ASSERT_EQ(b.asks.size(), 1u);
  EXPECT_EQ(b.asks[0], (BraiinsBookLevel{0.5, 0, 0}));
  ASSERT_EQ(b.bids.size(), 1u);
  EXPECT_EQ(b.bids[0], (BraiinsBookLevel{0.4, 3, 0}));
  EXPECT_FALSE(parse_braiins_book(parse_json(R"({"asks":[]})").value()).has_value());
}

TEST(BraiinsAnswers, TradesKeepTheFirstFortyAndCandlesTheLatestFortyEight) {
  Json trades = Json::array();
  for (int i = 0; i < 100; ++i)
    trades.push_back(Json{{"timestamp", rfc3339_utc(UtcTime{kT0 + i, 0})},
                          {"price_sat", 1000 + i},
                          {"volume_m", 0.5}});
  trades.push_back(Json{{"timestamp", "x"}, {"price_sat", 1}, {"volume_m", 1}});
  const auto read = parse_braiins_trades(Json{{"trades", trades}});
  ASSERT_EQ(read.size(), 40u);
  // Millions of difficulty-1 shares, 2^32 hashes each, as EH/s x day.
  const double eh_day_per_million = 1e6 * 4294967296.0 / (1e18 * 86400.0);
  EXPECT_EQ(read[0], (BraiinsTrade{kT0, 0.00001, 0.5 * eh_day_per_million}));
  EXPECT_NEAR(parse_braiins_trades(
                  Json{{"trades", Json::array({Json{{"timestamp", "2026-01-01T00:00:00Z"},
                                                    {"price_sat", 1},
                                                    {"volume_m", 20116567.611694336}}})}})[0]
                  .volume,
              1.0, 1e-9);
  EXPECT_TRUE(
      parse_braiins_trades(Json{{"trades", Json::array({Json{{"timestamp", "2026-01-01T00:00:00Z"},
                                                             {"price_sat", 1},
                                                             {"volume_m", -0.0}}})}})
          .empty());

  Json rows = Json::array();
  for (int i = 0; i < 60; ++i) {
    const int hour = (i * 37) % 60;  // every hour once, out of order
    rows.push_back(Json{{"timestamp", rfc3339_utc(UtcTime{kT0 + hour * 3600, 0})},
                        {"open", 1},
                        {"high", 2},
                        {"low", 0},
                        {"close", 1},
                        {"vwap", "1"}});
  }
  const auto candles = parse_braiins_ohlc(Json{{"bars", rows}});
  ASSERT_EQ(candles.size(), 48u);
  EXPECT_EQ(candles.front().start, kT0 + 12 * 3600);
  EXPECT_EQ(candles.back().start, kT0 + 59 * 3600);
  EXPECT_EQ(candles.front().volume, 0);
}

TEST_F(BraiinsMarketTest, AStartWithoutFilesIsEmpty) {
  env_unset("ZORV_BRAIINS_FEE_PCT");
  const BraiinsMarket m = init_braiins_market(kT0);
  EXPECT_TRUE(m.history.samples.empty());
  EXPECT_TRUE(m.trades.samples.empty());
  EXPECT_EQ(m.park_basis, "order book");
  EXPECT_EQ(m.fee, 0);
  const Json card = braiins_market_card(m);
  EXPECT_EQ(write_json(card), R"({"asks":[],"bids":[],"candles":[],"stats":null,"tape":[]})");
  // The statistics of GET /spot/stats.
  BraiinsMarket with_stats = m;
  with_stats.stats = Json{{"status", "SPOT_INSTRUMENT_STATUS_ACTIVE"},
                          {"volume_24h_m", 20116567.611694336},
                          {"best_bid_sat", 47900000.0},
                          {"best_ask_sat", 48000000.0},
                          {"last_avg_price_sat", 48010000.0},
                          {"hash_rate_matched_10m_ph", 900.5},
                          {"hash_rate_available_10m_ph", 120.0}};
  const Json stats = braiins_market_card(with_stats)["stats"];
  EXPECT_EQ(stats["status"], "ACTIVE");
  EXPECT_DOUBLE_EQ(stats["bid"].get<double>(), 0.479);
  EXPECT_DOUBLE_EQ(stats["ask"].get<double>(), 0.48);
  EXPECT_DOUBLE_EQ(stats["last"].get<double>(), 0.4801);
  EXPECT_EQ(stats["matched_ph"], 900.5);
  EXPECT_EQ(stats["avail_ph"], 120.0);
  EXPECT_NEAR(stats["vol24"].get<double>(), 1.0, 1e-9);
  for (const auto& [text, fee] : {std::pair{"80", 0.5}, {"-3", 0.0}, {"2.5", 0.025}}) {
    env_set("ZORV_BRAIINS_FEE_PCT", text);
    EXPECT_DOUBLE_EQ(init_braiins_market(kT0).fee, fee) << text;
  }
}

TEST_F(BraiinsMarketTest, StartUpReadsTheTradeAndMarketFiles) {
  const int64_t now = kT0 + 3600;
  const std::string trades = "zorv_market_braiins_trades_20260101.jsonl";
  test::write_text(
      dir_.file(trades),
      fmt::format("{{\"p\":0.5,\"t\":{},\"v\":1}}\n{{\"p\":0.4,\"t\":{},\"v\":1}}\r\n"
                  "{{\"p\":0.3,\"t\":{},\"v\":1}}\n{{\"p\":0.2,\"t\":{}.5,\"v\":1}}\n"
                  "{{\"p\":0,\"t\":{},\"v\":1}}\nnot json\n{{\"p\":0.45,\"t\":{},\"v\":1}}\n",
                  kT0 + 60, kT0 + 80, now - 8 * 86400, kT0 + 120, kT0 + 180, now + 5));
  test::write_text(dir_.file("zorv_market_braiins_20260101.jsonl"),
                   fmt::format("{{\"clear\":0.5,\"depth_ph\":1,\"inc\":null,\"t\":{}}}\n"
                               "{{\"clear\":null,\"depth_ph\":1,\"inc\":null,\"t\":{}}}\n",
                               kT0 + 30, kT0 + 90));
  const BraiinsMarket m = init_braiins_market(now);
  ASSERT_EQ(m.trades.samples.size(), 1u);
  EXPECT_EQ(m.trades.samples[0], (MarketSample{kT0 + 60, 0.4}));
  ASSERT_EQ(m.open_minutes.size(), 1u);
  EXPECT_EQ(m.open_minutes.begin()->first, (now + 5) / 60);
  // The market lines and, price-less, the trade lines.
  ASSERT_EQ(m.history.samples.size(), 6u);
  EXPECT_EQ(m.history.samples[0], (MarketSample{kT0 + 30, 0.5}));
  EXPECT_EQ(m.history.samples[1], (MarketSample{kT0 + 60, std::nullopt}));
  EXPECT_TRUE(m.history.exact_fill);
}

TEST_F(BraiinsMarketTest, TradesAreWrittenOnceInReverseIntoTheDayOfRecording) {
  BraiinsMarket m = init_braiins_market(kT0);
  const int64_t late = kT0 + 86400 - 10;  // 23:59:50
  const std::vector<BraiinsTrade> answer{{late, 0.5, 1}, {late - 5, 0.4, 2}};
  record_braiins_trades(m, answer, kT0 + 86400 + 5);
  const auto day2 = lines("zorv_market_braiins_trades_20260102.jsonl");
  ASSERT_EQ(day2.size(), 2u);
  EXPECT_EQ(day2[0], fmt::format(R"({{"p":0.4,"t":{},"v":2.0}})", late - 5));
  EXPECT_EQ(day2[1], fmt::format(R"({{"p":0.5,"t":{},"v":1.0}})", late));
  ASSERT_EQ(m.trades.samples.size(), 1u);
  EXPECT_EQ(m.trades.samples[0], (MarketSample{(late - 5) / 60 * 60, 0.4}));
  record_braiins_trades(m, answer, kT0 + 86400 + 30);
  EXPECT_EQ(lines("zorv_market_braiins_trades_20260102.jsonl").size(), 2u);
  EXPECT_TRUE(m.open_minutes.empty());
}

TEST_F(BraiinsMarketTest, SevenDaysOfFilesRestoreTheLearnedHours) {
  BraiinsMarket m = init_braiins_market(kT0);
  const int64_t end = kT0 + 7 * 86400 - 60;
  for (int64_t t = kT0; t <= end; t += 60) {
    m.clearing = 0.5;
    append_market_line(m, std::nullopt, t);
    push_market_sample(m.history, t, m.clearing);
    record_braiins_trades(m, {BraiinsTrade{t, 0.49, 1}}, t + 1);
  }
  const double learn = covered_hours(m.history);
  const double trade = covered_hours(m.trades);
  EXPECT_GT(learn, 160);
  EXPECT_GT(trade, 160);
  const BraiinsMarket again = init_braiins_market(end + 61);
  EXPECT_NEAR(covered_hours(again.history), learn, 0.1);
  EXPECT_NEAR(covered_hours(again.trades), trade, 0.1);
}

TEST_F(BraiinsMarketTest, PublicReadsKeepTheirGapsAndWriteAMarketLineEveryThirtySeconds) {
  test::ScriptedServer server;
  env_set("ZORV_SIM_API", server.base_url());
  reset_sim_api_base_for_tests();
  const std::string host = "/" + std::string(kBraiinsApiHost);
  server.route("GET", host + "/v1/spot/orderbook", [](const test::ScriptedServer::Request&) {
    return test::ScriptedServer::Response{
        200, R"({"asks":[{"price_sat":1000000,"hr_available_ph":0.5}],"bids":[]})"};
  });
  server.route("GET", host + "/v1/spot/trades", [](const test::ScriptedServer::Request&) {
    return test::ScriptedServer::Response{
        200,
        R"({"trades":[{"timestamp":"2026-01-01T00:00:01Z","price_sat":990000,"volume_m":1}]})"};
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  BraiinsMarket m = init_braiins_market(kT0);
  for (int64_t t = 0; t <= 40; t += 5)
    test::run_sync(braiins_public_reads(m, **client, BraiinsReadInputs{false, 0, 1, kT0 + t}));
  const auto market = lines("zorv_market_braiins_20260101.jsonl");
  ASSERT_EQ(market.size(), 2u);
  EXPECT_EQ(market[0], fmt::format(R"({{"clear":null,"depth_ph":0.0,"inc":null,"t":{}}})", kT0));
  size_t books = 0, trades = 0, candles = 0;
  for (const auto& r : server.requests()) {
    books += r.path.ends_with("/v1/spot/orderbook");
    trades += r.path.ends_with("/v1/spot/trades");
    candles += r.path.ends_with("/v1/spot/bars") && r.query == "aggregation_period=PERIOD_1_HOUR";
  }
  EXPECT_EQ(books, 5u);   // 0, 10, 20, 30, 40
  EXPECT_EQ(trades, 3u);  // 0, 20, 40
  EXPECT_EQ(candles, 1u);
  EXPECT_EQ(lines("zorv_market_braiins_trades_20260101.jsonl").size(), 1u);
  EXPECT_EQ(m.tape.size(), 1u);
  reset_sim_api_base_for_tests();
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(BraiinsHotWindow, ConditionAndTexts) {
  const std::string head =
      "· Braiins: clearing 0.4000 is at or below your profitable max 0.4950 (19.2% under), 12 PH/s "
      "available at profitable prices. ";
  struct Case {
    const char* name;
    void (*set)(BraiinsMarket&, BraiinsWindowInputs&);
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"the operator acts", [](BraiinsMarket&, BraiinsWindowInputs&) {},
       "HOT WINDOW - ACT NOW " + head +
           "Braiins is in watch mode (or ZORV_BRAIINS_KEY / ZORV_BRAIINS_BUDGET_SAT aren't set), "
           "so place a bid yourself at or below 0.4950: https://hashpower.braiins.com"},
      {"can bid", [](BraiinsMarket&, BraiinsWindowInputs& in) { in.can_bid = true; },
       "HOT WINDOW - ACT NOW " + head +
           "ZORV's bid is not at the clearing price yet (Braiins AUTO arms after two fresh "
           "readings)."},
      {"bidding",
       [](BraiinsMarket&, BraiinsWindowInputs& in) {
         in.can_bid = true;
         in.own_bid = BraiinsBid{"b", 0.4, 1, 1, "BID_STATE_ACTIVE", 1};
       },
       "HOT WINDOW - ZORV IS ON IT " + head +
           "ZORV is bidding there itself - nothing for you to do."},
      {"stale book", [](BraiinsMarket& m, BraiinsWindowInputs&) { m.last_ok = kT0 - 61; },
       std::nullopt},
      {"no network", [](BraiinsMarket&, BraiinsWindowInputs& in) { in.network = false; },
       std::nullopt},
      {"above the maximum", [](BraiinsMarket& m, BraiinsWindowInputs&) { m.clearing = 0.496; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    BraiinsMarket m;
    m.clearing = 0.4;
    m.last_ok = kT0 - 60;
    m.depth_phs = 12;
    BraiinsWindowInputs in{.network = true, .revenue = 0.5, .min_margin_pct = 1, .now = kT0};
    c.set(m, in);
    const auto opening = braiins_window_opening(m, in);
    EXPECT_EQ(opening.has_value(), c.text.has_value()) << c.name;
    if (opening && c.text) {
      EXPECT_EQ(opening->text, *c.text) << c.name;
      EXPECT_EQ(opening->level, NoticeLevel::Urgent);
    }
  }
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST_F(BraiinsMarketTest, FilesOfDaysBeforeTheWeekAreNotRead) {
  // The name says 1 Dec 2025: a line in it is not even looked at.
  test::write_text(dir_.file("zorv_market_braiins_20251201.jsonl"),
                   fmt::format("{{\"clear\":0.5,\"t\":{}}}\n", kT0));
  test::write_text(dir_.file("zorv_market_braiins_20251225.jsonl"),
                   fmt::format("{{\"clear\":0.4,\"t\":{}}}\n", kT0 - 100));
  const BraiinsMarket m = init_braiins_market(kT0);
  ASSERT_EQ(m.history.samples.size(), 1u);
  EXPECT_EQ(m.history.samples[0], (MarketSample{kT0 - 100, 0.4}));
}

}  // namespace
}  // namespace zorv
