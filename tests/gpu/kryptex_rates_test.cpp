#include "gpu/kryptex_rates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/clore/clore_settings.hpp"

namespace zorv {
namespace {

Json parsed(std::string_view text) { return parse_json(text).value(); }

KryptexAlgoRow row(std::string ticker, double revenue, double hashrate = 0, double power = 0) {
  return KryptexAlgoRow{std::move(ticker), "", hashrate, power, revenue};
}

TEST(KryptexRates, AlgoRows) {
  const std::vector<KryptexAlgoRow> rows = read_card_rates(parsed(
      R"({"algos":[{"ticker":"prl","algo":"pearl","hashrate":"5e14","power":350,"revenue_usd":" 2.00 "},
        {"ticker":"XMR","revenue_usd":0},{"ticker":7,"revenue_usd":1},{"ticker":"KAS","revenue_usd":"x"},
        {"ticker":"ETC","hashrate":"fast","power":null,"revenue_usd":0.5}]})"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ticker, "PRL");
  EXPECT_EQ(rows[0].algo, "pearl");
  EXPECT_EQ(rows[0].hashrate, 5e14);
  EXPECT_EQ(rows[0].power, 350);
  EXPECT_EQ(rows[0].revenue_usd, 2.0);
  EXPECT_EQ(rows[1].ticker, "ETC");
  EXPECT_EQ(rows[1].hashrate, 0);
  EXPECT_TRUE(read_card_rates(parsed(R"({"algos":{}})")).empty());
  EXPECT_TRUE(read_card_rates(parsed("[1]")).empty());
}

TEST(KryptexRates, DueKeysSixAtATime) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back("nvidia-geforce-rtx-40" + std::to_string(60 + i));
  KryptexCardCache cache;
  const std::vector<std::string> first = card_rates_due(cache, keys, 1000);
  ASSERT_EQ(first.size(), 6u);
  for (const std::string& key : first) cache[key] = KryptexCardRates{1000, {}};
  const std::vector<std::string> second = card_rates_due(cache, keys, 1005);
  EXPECT_EQ(second, std::vector<std::string>(keys.begin() + 6, keys.end()));
  for (const std::string& key : second) cache[key] = KryptexCardRates{1005, {}};
  EXPECT_TRUE(card_rates_due(cache, keys, 1000 + 1800).size() == 0);
  EXPECT_EQ(card_rates_due(cache, keys, 1000 + 1801), first);
}

TEST(KryptexRates, RevenueFigures) {
  KryptexCardCache cache;
  cache["nvidia-geforce-rtx-4090"] = {0, {row("PRL", 2.00, 1e9), row("XMR", 2.00)}};
  cache["nvidia-geforce-rtx-3090"] = {0, {row("PRL", 1.10), row("XMR", 1.10)}};
  cache["nvidia-geforce-rtx-3080"] = {0, {}};
  const std::map<std::string, double> delivery{{"RTX 4090", 0.9}};
  const CardValueInputs prl{cache, delivery, "PRL", 7200};
  EXPECT_NEAR(card_mining_usd_day(prl, "RTX 4090", 2).value(), 3.492, 1e-12);
  // No learned factor: 0.88.
  EXPECT_NEAR(card_mining_usd_day(prl, "RTX 3090", 1).value(), 0.88 * 1.10 * 0.97, 1e-12);
  EXPECT_EQ(card_mining_usd_day(prl, "RTX 3080", 1), std::nullopt);
  EXPECT_EQ(card_mining_usd_day(prl, "RTX 3070", 1), std::nullopt);
  EXPECT_EQ(card_mining_usd_day({cache, delivery, "KAS", 0}, "RTX 4090", 1), std::nullopt);
  // Fresh at 7200 s, not at 7201 s.
  EXPECT_TRUE(card_mining_usd_day(prl, "RTX 4090", 1));
  EXPECT_FALSE(card_mining_usd_day({cache, delivery, "PRL", 7201}, "RTX 4090", 1));
  EXPECT_FALSE(card_coin_values({cache, delivery, "PRL", 7201}, "RTX 4090"));

  const CardValueInputs any{cache, delivery, "AUTO", 0};
  EXPECT_EQ(pick_coin_row(cache["nvidia-geforce-rtx-3090"].rows, "AUTO")->ticker, "XMR");
  EXPECT_NEAR(card_mining_usd_day(any, "RTX 3090", 1).value(), 0.88 * 1.10 * 0.97, 1e-12);

  const auto values = card_coin_values(prl, "RTX 4090").value();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_NEAR(values[0].revenue_usd, 1.8, 1e-12);
  EXPECT_EQ(values[0].hashrate, 1e9);
  EXPECT_EQ(card_coin_values(prl, "RTX 3080"), std::vector<KryptexAlgoRow>{});
}

TEST(KryptexRates, PearlCorrection) {
  const std::map<std::string, double> none;
  const auto correction = [&](double hashrate, std::string_view coin, bool fork) {
    KryptexCardCache cache;
    cache["nvidia-h100-80-hbm3"] = {0, {row("XMR", 3), row("PRL", 5, hashrate)}};
    return pearl_rate_correction({cache, none, coin, 0}, "H100 SXM", fork);
  };
  EXPECT_EQ(correction(5e14, "PRL", false), 1.5);
  EXPECT_EQ(correction(3e14, "PRL", false), std::nullopt);
  EXPECT_EQ(correction(5e14, "PRL", true), std::nullopt);
  EXPECT_EQ(correction(5e14, "AUTO", false), std::nullopt);
  EXPECT_EQ(correction(7.5e14, "PRL", false), 1.0);
  EXPECT_EQ(correction(0, "PRL", false), std::nullopt);
  const std::map<std::string, double> high{{"H100 SXM", 1.2}};
  KryptexCardCache cache;
  cache["nvidia-h100-80-hbm3"] = {0, {row("PRL", 5, 5e14)}};
  EXPECT_NEAR(pearl_rate_correction({cache, high, "PRL", 0}, "H100 SXM", false).value(), 1.25,
              1e-12);
  EXPECT_EQ(pearl_rate_correction({cache, high, "PRL", 0}, "RTX 4090", false), std::nullopt);
}

TEST(KryptexRates, WorkerHashrates) {
  const Json answer = parsed(
      R"({"results":[{"worker":"Rig.01","avg_hashrate_30m":" 1.5e12 "},{"worker":"idle","avg_hashrate_30m":0},
        {"worker":"neg","avg_hashrate_30m":-3},{"worker":"huge","avg_hashrate_30m":1e21},
        {"worker":"big","avg_hashrate_30m":9e20},{"worker":5,"avg_hashrate_30m":1},
        {"worker":"none"},{"worker":"text","avg_hashrate_30m":"fast"},7]})");
  const auto pairs = parse_worker_hashrates(answer).value();
  const WorkerHashrates want{{"rig.01", 1.5e12}, {"idle", 0}, {"big", 9e20}};
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(parse_worker_hashrates(parsed(R"({"results":{}})")), std::nullopt);
  EXPECT_EQ(parse_worker_hashrates(parsed("[]")), std::nullopt);
  EXPECT_EQ(parse_worker_hashrates(parsed(R"({"results":[]})")), WorkerHashrates{});
}

TEST(KryptexRates, WorkerRows) {
  const Json list = parsed(
      R"([{"worker":"Rig.01","avg_hashrate_30m":" 1.5e12 "},{"worker":"pad ","avg_hashrate_30m":"-3","hashrate":2e18},
        {"worker":"big","avg_hashrate_30m":2e18}])");
  EXPECT_EQ(kryptex_worker_hashrate(&list, "rig.01"), 1.5e12);
  EXPECT_EQ(kryptex_worker_hashrate(&list, "pad"), 0.0);   // untrimmed: no match
  EXPECT_EQ(kryptex_worker_hashrate(&list, "pad "), 0.0);  // minus 3 gives 0
  EXPECT_EQ(kryptex_worker_hashrate(&list, "big"), 2e18);
  EXPECT_EQ(kryptex_worker_hashrate(&list, "other"), 0.0);
  EXPECT_EQ(kryptex_worker_hashrate(nullptr, "rig.01"), std::nullopt);

  const auto pad = parse_worker_row(list[1]).value();
  EXPECT_EQ(pad.worker, "pad");
  EXPECT_EQ(pad.avg_hashrate_30m, std::nullopt);
  EXPECT_EQ(pad.hashrate, std::nullopt);
  EXPECT_TRUE(worker_name_matches("PAD", pad));
  EXPECT_FALSE(worker_name_matches("pad2", pad));
  EXPECT_EQ(parse_worker_row(list[2])->avg_hashrate_30m, std::nullopt);
  EXPECT_EQ(parse_worker_row(list[0])->avg_hashrate_30m, 1.5e12);
  for (const std::string name :
       {std::string(65, 'a'), std::string("my rig"), std::string("rig#1"), std::string("")}) {
    Json r{{"worker", name}, {"avg_hashrate_30m", 1}};
    EXPECT_EQ(parse_worker_row(r), std::nullopt) << name;
  }
  EXPECT_TRUE(parse_worker_row(Json{{"worker", std::string(64, 'a')}}));
}

TEST(KryptexRates, BtcPrice) {
  struct Case {
    int status;
    const char* body;
    std::optional<double> price;
  };
  const Case cases[] = {
      {200, R"({"USD":999.99})", std::nullopt}, {200, R"({"USD":10000000})", std::nullopt},
      {200, R"({"USD":1000})", 1000},           {200, R"({"USD":9999999.99})", 9999999.99},
      {200, R"({"USD":"97000.5"})", 97000.5},   {200, R"({"USD":"abc"})", std::nullopt},
      {200, R"({"EUR":90000})", std::nullopt},  {200, "not json", std::nullopt},
      {503, R"({"USD":97000})", std::nullopt},  {204, R"({"USD":97000})", 97000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(btc_price_from_answer(c.status, c.body), c.price) << c.status << " " << c.body;
}

}  // namespace
}  // namespace zorv
