#include "gpu/clore/clore_market.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "gpu/card_names.hpp"
#include "gpu/watch/gpu_passes.hpp"
#include "platform/env.hpp"
#include "support/clore_standin.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600;

Json server(int64_t id, Json gpus, double spot_usd, bool rented = false) {
  return Json{{"id", id},
              {"rented", rented},
              {"gpu_array", std::move(gpus)},
              {"allowed_coins", Json::array({"bitcoin", "CLORE-Blockchain"})},
              {"price", Json{{"original_usd", Json{{"bitcoin", Json{{"spot", spot_usd}}}}},
                             {"spot", Json{{"bitcoin", spot_usd / 100'000}}}}},
              {"reliability", 0.99},
              {"specs", Json{{"pl", Json::array({350, "300", "x"})}, {"net", Json{{"cc", "DE"}}}}},
              {"rating", Json{{"avg", 4.5}}}};
}

TEST(CloreMarket, ServersThatAreNoOffers) {
  struct Case {
    const char* name;
    Json server;
  };
  Json two_models = server(1, Json::array({"RTX 4090", "RTX 3090"}), 8);
  Json no_bitcoin = server(2, Json::array({"RTX 4090"}), 8);
  no_bitcoin["allowed_coins"] = Json::array({"CLORE-Blockchain"});
  Json fractional = server(3, Json::array({"RTX 4090"}), 8);
  fractional["id"] = 3.5;
  Json too_big = server(4, Json::array({"RTX 4090"}), 8);
  too_big["id"] = uint64_t(9223372036854775808ULL);
  const Case cases[] = {
      {"two models", two_models},
      {"no bitcoin", no_bitcoin},
      {"price 0", server(5, Json::array({"RTX 4090"}), 0)},
      {"fractional id", fractional},
      {"id past 64 bits", too_big},
      {"rented", server(6, Json::array({"RTX 4090"}), 8, true)},
      {"no gpu texts", server(7, Json::array({1, 2}), 8)},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_clore_server(c.server)) << c.name;

  const std::optional<CloreOffer> o =
      parse_clore_server(server(9, Json::array({"RTX 4090", 5, "RTX 4090"}), 8));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->server, 9);
  EXPECT_EQ(o->gpus, 2);
  EXPECT_DOUBLE_EQ(o->usd_day_gpu, 4);
  EXPECT_DOUBLE_EQ(o->listed_usd_gpu, 4);
  EXPECT_DOUBLE_EQ(o->btc_day, 0.00008);
  EXPECT_DOUBLE_EQ(o->power_limit, 300);
  EXPECT_DOUBLE_EQ(o->rating, 4.5);
  EXPECT_EQ(o->country, "DE");
}

TEST(CloreMarket, RentedPriceTable) {
  Json on_demand_zero = server(1, Json::array({"RTX 4090", "RTX 4090"}), 2.4, true);
  on_demand_zero["price"]["original_usd"]["bitcoin"]["on_demand"] = 0;
  Json on_demand = server(2, Json::array({"RTX 4090"}), 9, true);
  on_demand["price"]["original_usd"]["bitcoin"]["on_demand"] = "3";
  Json no_price = server(3, Json::array({"RTX 4090"}), 0, true);
  const Json servers = Json::array({on_demand_zero, on_demand, no_price,
                                    server(4, Json::array({"RTX 4090", "RTX 3090"}), 5, true),
                                    server(5, Json::array({"RTX 4090"}), 7)});
  const auto table = rented_price_table(servers);
  const std::string key = *gpu_model_slug("RTX 4090");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at(key), (std::vector<double>{1.2, 3}));
  EXPECT_TRUE(rented_price_table(Json::array({no_price})).empty());
}

TEST(CloreMarket, OwnGpus) {
  const auto list = own_gpu_list(*parse_json(
      R"({"rigs":[{"gpu":true,"device":"NVIDIA GeForce RTX 4090"},{"gpu":true,"device":"RTX 4090"},
      {"gpu":false,"device":"RTX 3090"},{"gpu":true,"device":"Mystery 9"},{"gpu":true}]})"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].count, 2u);
  EXPECT_EQ((*list)[0].device, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ((*list)[1].key, "other:Mystery 9");
  EXPECT_EQ((*list)[2].key, "other:");
  const auto emptied = own_gpu_list(*parse_json(R"({"rigs":{"a":1}})"));
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->empty());
  EXPECT_FALSE(own_gpu_list(*parse_json(R"({"other":[]})")));
}

TEST(CloreMarket, SpotBooks) {
  const Json answer = *parse_json(R"({"market":{
    "currency_rates_in_usd":{"bitcoin":100000,"CLORE-Blockchain":"0.05"},
    "offers":[{"my":true,"bid":99,"currency":"USD-Blockchain"},
              {"bid":"4","currency":"USD-Blockchain"},
              {"bid":200,"currency":"CLORE-Blockchain"},
              {"bid":50,"currency":"USD-Blockchain","active":false},
              {"bid":1,"currency":"XYZ"},
              {"currency":"USD-Blockchain"}],
    "server":{"min_pricing":{"bitcoin":0.00002}}}})");
  const std::optional<SpotBookSummary> usd = spot_book_summary(answer);
  ASSERT_TRUE(usd);
  EXPECT_TRUE(usd->has_rival);
  EXPECT_EQ(usd->rival_count, 2u) << "an inactive offer is no rival";
  EXPECT_DOUBLE_EQ(usd->top_rival_usd, 10);
  EXPECT_TRUE(usd->has_min);
  EXPECT_DOUBLE_EQ(usd->min_usd, 2);
  const std::optional<SpotBookBtc> btc = spot_book_btc(answer);
  ASSERT_TRUE(btc);
  EXPECT_TRUE(btc->has_own);
  EXPECT_DOUBLE_EQ(btc->own_bid_btc, 0.00099);
  EXPECT_EQ(btc->rival_count, 2u);
  EXPECT_DOUBLE_EQ(btc->top_rival_btc, 0.0001);
  EXPECT_DOUBLE_EQ(btc->min_btc, 0.00002);
  EXPECT_DOUBLE_EQ(btc->btc_usd, 100000);
  EXPECT_FALSE(spot_book_summary(*parse_json(R"({"code":0})")));
  const auto only_mine = spot_book_summary(
      *parse_json(R"({"market":{"offers":[{"my":true,"bid":3,"currency":"USD-Blockchain"}]}})"));
  ASSERT_TRUE(only_mine);
  EXPECT_FALSE(only_mine->has_rival);
}

TEST(CloreMarket, RivalRecords) {
  CloreMemory m;
  EXPECT_EQ(record_rival_price(m, 7, 0, kNow), 0);
  EXPECT_TRUE(m.rivals.empty());
  EXPECT_EQ(record_rival_price(m, 7, 5, kNow), 0);
  m.rival_records["7"].hi = 6;
  EXPECT_EQ(record_rival_price(m, 7, 4, kNow + 10), 6);
  EXPECT_EQ(m.rival_records["7"].hi, 6);
  EXPECT_EQ(m.rivals[7].max_usd, 5);
  EXPECT_EQ(record_rival_price(m, 7, 6, kNow + 20), 6);
  EXPECT_EQ(m.rival_records["7"].hi, 0) << "a bid at the high mark clears it";
  EXPECT_EQ(m.rival_records["7"].lo, 6);
  // Eight days later the sighting and record start again.
  EXPECT_EQ(record_rival_price(m, 7, 2, kNow + 8 * 86'400), 0);
  EXPECT_EQ(m.rivals[7].max_usd, 2);
  EXPECT_EQ(m.rival_records["7"].lo, 2);
  EXPECT_TRUE(m.intel_changed);
}

class CloreRates : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_[*gpu_model_slug("RTX 4090")] =
        KryptexCardRates{kNow, {KryptexAlgoRow{"PRL", "x", 1e9, 300, 12}}};
  }
  CardValueInputs rates() const { return CardValueInputs{cache_, delivery_, "PRL", kNow}; }
  CloreOffer offer(int64_t id, int64_t gpus, double usd_gpu) const {
    CloreOffer o = *parse_clore_server(
        server(id, Json(std::vector<std::string>(size_t(gpus), "RTX 4090")), usd_gpu * gpus));
    price_clore_offer(o, rates(), settings_);
    return o;
  }
  KryptexCardCache cache_;
  std::map<std::string, double> delivery_;
  CloreSettings settings_;
};

TEST_F(CloreRates, ARivalAboveTheListingIsOutbid) {
  const CloreOffer listed = offer(1, 1, 8);
  ASSERT_TRUE(listed.ok) << listed.verdict << " " << listed.margin;
  std::map<int64_t, SpotBookEntry> books;
  SpotBookEntry e;
  e.has_rival = true;
  e.top_rival_usd = 10;
  e.rival_count = 1;
  e.fetched_at = kNow - 100;
  books[1] = e;
  const auto out = apply_live_bids({listed, offer(2, 1, 8)}, books, rates(), settings_, kNow);
  EXPECT_DOUBLE_EQ(out[0].usd_day_gpu, 10.1);
  EXPECT_DOUBLE_EQ(out[0].btc_day, 0.000101);
  EXPECT_EQ(out[0].best_bid_usd, 10);
  EXPECT_EQ(out[0].verdict, "outbid by other renters");
  EXPECT_FALSE(out[0].ok);
  EXPECT_TRUE(out[0].checked);
  EXPECT_EQ(out[1].verdict, "checking live bids");
  EXPECT_FALSE(out[1].ok);
  books[1].fetched_at = kNow - 480;
  EXPECT_EQ(apply_live_bids({listed}, books, rates(), settings_, kNow)[0].verdict,
            "checking live bids");
  // Only the account's own bid: the minimum price.
  books[1] = SpotBookEntry{};
  books[1].has_min = true;
  books[1].min_usd = 7;
  books[1].fetched_at = kNow;
  const auto alone = apply_live_bids({listed}, books, rates(), settings_, kNow);
  EXPECT_DOUBLE_EQ(alone[0].usd_day_gpu, 7);
  EXPECT_TRUE(alone[0].ok);
  EXPECT_FALSE(alone[0].best_bid_usd);
}

TEST_F(CloreRates, TheShadowPlanFillsTheGpuBudget) {
  CloreVenue v;
  v.offers = {offer(4, 1, 50), offer(1, 4, 5), offer(2, 8, 6), offer(3, 2, 6.5)};
  CloreMarket market;
  plan_clore_shadow(v, market, 8, kNow);
  EXPECT_EQ(v.shadow_gpus, 6);
  EXPECT_EQ(v.offers.back().server, 4) << "unprofitable last";
  const double rate = v.shadow_usd_day;
  const double rev = v.offers[0].rev_usd_gpu;
  EXPECT_NEAR(rate, 4 * (rev - 1.025 * 5) + 2 * (rev - 1.025 * 6.5), 1e-9);
  EXPECT_EQ(v.offers[1].server, 2) << "by margin";
  EXPECT_EQ(v.shadow_usd_total, 0);
  plan_clore_shadow(v, market, 8, kNow + 7200);
  EXPECT_NEAR(v.shadow_usd_total, 600 * rate / 86'400, 1e-12);
  const std::string line = clore_shadow_line(v, "PRL", kNow);
  const Json parsed = *parse_json(line);
  EXPECT_EQ(parsed["top"].size(), 3u);
  EXPECT_EQ(parsed["gpus"], 6);
}

TEST(CloreMarket, PearlTicker) {
  const auto t =
      pearl_ticker(*parse_json(R"({"ticker":{"last":" 0.25 ","price_change_percent":"+2.5%"}})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, 0.25);
  EXPECT_EQ(t->second, 2.5);
  EXPECT_EQ(
      pearl_ticker(*parse_json(R"({"ticker":{"last":1,"price_change_percent":2.5}})"))->second, 0);
  EXPECT_FALSE(pearl_ticker(*parse_json(R"({"ticker":{}})")));
}

TEST(CloreMarket, CardModelList) {
  CloreOffer o;
  o.model = "RTX 4070";
  const auto list =
      card_model_list({"RTX 4090", "RTX 4090"}, {OwnGpuEntry{"other:x", "x", 1}}, {o});
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0], list[1]) << "the order rows' keys come as they are";
  EXPECT_EQ(std::ranges::count(list, *gpu_model_slug("RTX 4070")), 1);
  EXPECT_EQ(std::ranges::count(list, *gpu_model_slug("RTX 4090")), 2);
}

// The read round against the stand-in.
class CloreRound : public ::testing::Test {
 protected:
  void SetUp() override {
    cd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    env_set("ZORV_SIM_API", relay_.base_url());
    env_set("ZORV_CLORE_KEY", "clore-key");
    reset_sim_api_base_for_tests();
    set_sim_clock_ms(kNow * 1000);
    w_.http = *HttpClient::create();
    w_.clore = load_clore_settings();
    w_.clore.market.request_pause = std::chrono::nanoseconds(0);
    relay_.route("GET", "/pool.kryptex.com/", [](const test::ScriptedServer::Request&) {
      return test::ScriptedServer::Response{
          200, R"({"algos":[{"ticker":"PRL","hashrate":1e9,"power":300,"revenue_usd":12}]})"};
    });
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    reset_sim_api_base_for_tests();
    cd_.reset();
  }
  void read_at(int64_t now) { test::run_sync(clore_market_read(w_, now)); }

  test::EnvGuard env_{{"ZORV_SIM_API", "ZORV_CLORE_KEY"}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cd_;
  test::MarketRelay relay_;
  test::CloreStandin clore_{relay_};
  GpuWatch w_;
};

TEST_F(CloreRound, FailuresKeepWhatWasReadAndSayWhy) {
  clore_.script("/v1/marketplace", {503, "<html>down</html>", "text/html", {}});
  read_at(kNow);
  EXPECT_EQ(w_.state.clore.error, "Clore HTTP 503");
  read_at(kNow + 100);
  EXPECT_EQ(clore_.requests(relay_, "/v1/marketplace").size(), 1u) << "300 s apart";
  clore_.script("/v1/marketplace", {200, "not json", "text/plain", {}});
  read_at(kNow + 300);
  EXPECT_EQ(w_.state.clore.error, "Clore HTTP 503") << "an earlier failure's text stays";
  w_.state.clore.error.clear();
  clore_.script("/v1/marketplace", {200, R"({"code":0})", "application/json", {}});
  read_at(kNow + 600);
  EXPECT_EQ(w_.state.clore.error, "unexpected Clore response");
  EXPECT_EQ(w_.state.clore.read_at, 0);
}

TEST_F(CloreRound, ARoundPricesOffersReadsSpotBooksAndLogsTheShadowPlan) {
  Json fractional = server(3, Json::array({"RTX 4090"}), 8);
  fractional["id"] = 3.5;
  clore_.set_servers(
      Json::array({server(1, Json::array({"RTX 4090"}), 8), server(2, Json::array({"RTX 4090"}), 8),
                   fractional, server(4, Json::array({"RTX 4090", "RTX 3090"}), 8)}));
  clore_.set_spot_book(1, *parse_json(R"({"offers":[{"bid":10,"currency":"USD-Blockchain"}]})"));
  clore_.set_spot_book(2, *parse_json(R"({"offers":[]})"));
  clore_.set_ticker(*parse_json(R"({"ticker":{"last":"0.3","price_change_percent":"+2.5%"}})"));
  test::write_text("travoska_status.json", R"({"rigs":[{"gpu":true,"device":"RTX 3090"}]})");
  read_at(kNow);
  const CloreVenue& v = w_.state.clore;
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.read_at, kNow);
  EXPECT_EQ(v.servers, 4);
  EXPECT_EQ(v.free_servers, 2);
  ASSERT_EQ(v.offers.size(), 2u);
  EXPECT_EQ(v.offers[0].server, 2);
  EXPECT_TRUE(v.offers[0].ok);
  EXPECT_EQ(v.offers[1].verdict, "outbid by other renters");
  EXPECT_EQ(clore_.requests(relay_, "/v1/spot_marketplace").size(), 2u);
  EXPECT_EQ(w_.clore.memory.rivals.at(1).max_usd, 10);
  EXPECT_EQ(v.coin_usd, 0.3);
  EXPECT_EQ(v.coin_change_pct, 2.5);
  EXPECT_EQ(w_.clore.market.own_gpus.size(), 1u);
  EXPECT_EQ(v.shadow_gpus, 1);
  const auto lines = test::lines_of(test::read_text(std::string(kCloreShadowFile)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse_json(lines[0]).value_or(Json())["top"][0]["server"], 2) << lines[0];
  // Live with auto-rent the round comes every 60 s; a spot book read 100 s ago is not read again.
  w_.state.clore_live = true;
  w_.clore.autorent = true;
  read_at(kNow + 100);
  EXPECT_EQ(w_.state.clore.read_at, kNow + 100);
  EXPECT_EQ(clore_.requests(relay_, "/v1/spot_marketplace").size(), 2u);
  EXPECT_EQ(w_.state.clore.offers[0].server, 2);
}

TEST_F(CloreRound, NoKeySendsNothing) {
  w_.clore.api_key.reset();
  read_at(kNow);
  EXPECT_EQ(w_.state.clore.error, "add ZORV_CLORE_KEY to zorv.env");
  EXPECT_TRUE(relay_.requests().empty());
}

}  // namespace
}  // namespace zorv
