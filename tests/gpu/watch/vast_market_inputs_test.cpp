#include "gpu/vast/vast_market_inputs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/sim.hpp"
#include "gpu/watch/gpu_venue_state.hpp"
#include "platform/files.hpp"
#include "support/env_guard.hpp"
#include "support/market_relay.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

KryptexAlgoRow coin_row(std::string ticker, double revenue_usd) {
  KryptexAlgoRow r;
  r.ticker = std::move(ticker);
  r.revenue_usd = revenue_usd;
  return r;
}

using test::ScriptedServer;

const std::string kSearch = "/" + std::string(kVastApiHost) + "/api/v0/bundles/";

// The query of an offer search, read back from its body.
Json query_of(const ScriptedServer::Request& r) {
  const Json body = parse_json(r.body).value_or(Json::object());
  return body.is_object() ? body : Json();
}

// The Vast stand-in behind the relay; answer(query) decides each reply.
struct VastStandIn {
  test::MarketRelay relay;
  std::function<ScriptedServer::Response(const Json&)> answer;
  std::mutex mutex;
  std::vector<ScriptedServer::Request> seen;
  std::shared_ptr<const HttpClient> client = *HttpClient::create();
  test::TempDir dir;
  test::ScopedChdir cd{dir.path()};

  VastStandIn() {
    relay.route("POST", kSearch, [this](const ScriptedServer::Request& r) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(r);
      }
      return answer ? answer(query_of(r)) : ScriptedServer::Response{200, R"({"offers":[]})"};
    });
    env_set("ZORV_SIM_API", relay.base_url());
    reset_sim_api_base_for_tests();
  }
  ~VastStandIn() {
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
  }
  std::vector<ScriptedServer::Request> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

const MarketPacing kQuick{std::chrono::milliseconds(0), std::chrono::milliseconds(20000)};

// The Vast state as the watch task loads it: settings, filters and the key.
VastState loaded_vast() {
  VastState v;
  load_vast_state(v, 1000);
  return v;
}

Task<int> host_prices(GpuVenueState& s, const HttpClient& c, int64_t now) {
  const VastState vast = loaded_vast();
  co_await vast_host_price_step(s.market.host_prices, vast, c, now, kQuick);
  co_return 0;
}
Task<int> sweep(GpuVenueState& s, const HttpClient& c, int64_t now, SweepInputs in) {
  const VastState vast = loaded_vast();
  const VastSweepLinks out{s.market.board, s.vast_offers, s.vast_offers_at};
  co_await vast_market_sweep(out, vast, c, now, std::move(in));
  co_return 0;
}

const std::vector<std::string> kVastEnv = {"ZORV_SIM_API", "ZORV_VAST_KEY",
                                           "ZORV_VAST_VERIFIED_ONLY", "ZORV_VAST_MIN_RENTAL_THS"};

TEST(MarketInputs, CardRatingsAndForkAwareValues) {
  test::EnvGuard env({"ZORV_PEARL_FP8_HEIGHT"});
  env_unset("ZORV_PEARL_FP8_HEIGHT");
  GpuVenueState s;
  s.rent.coin = "PRL";
  const int64_t now = 50000;
  EXPECT_FALSE(card_income_per_day(s, "RTX 4090", 2, now));
  EXPECT_FALSE(card_coin_values_fork_aware(s, "H100 SXM", now));
  s.card_rates["nvidia-geforce-rtx-4090"] =
      KryptexCardRates{now - 60, {KryptexAlgoRow{"PRL", "pearl", 5e12, 400, 10}}};
  s.card_rates["nvidia-h100-80-hbm3"] = KryptexCardRates{
      now - 60,
      {KryptexAlgoRow{"PRL", "pearl", 5e14, 700, 10}, KryptexAlgoRow{"XMR", "rx", 1e4, 700, 2}}};
  EXPECT_DOUBLE_EQ(*card_income_per_day(s, "RTX 4090", 2, now), 10e12);
  EXPECT_DOUBLE_EQ(*card_income_per_day(s, "H100 SXM", 1, now), 7.5e14);
  // The correction 7.5e14 / 5e14 applies to the Pearl row only; factor 0.88 without learning.
  auto values = card_coin_values_fork_aware(s, "H100 SXM", now);
  ASSERT_TRUE(values);
  EXPECT_DOUBLE_EQ((*values)[0].revenue_usd, 10 * 0.88 * 1.5);
  EXPECT_DOUBLE_EQ((*values)[1].revenue_usd, 2 * 0.88);
  // A fork height with no reading counts as active: no correction.
  env_set("ZORV_PEARL_FP8_HEIGHT", "2000000");
  EXPECT_DOUBLE_EQ((*card_coin_values_fork_aware(s, "H100 SXM", now))[0].revenue_usd, 10 * 0.88);
  s.rent.coin = "XMR";
  EXPECT_DOUBLE_EQ(*card_income_per_day(s, "H100 SXM", 1, now), 1e4);
  s.rent.coin = "AUTO";
  EXPECT_FALSE(card_income_per_day(s, "RTX 4090", 1, now));
  const SweepInputs in = sweep_inputs(s, GpuRentSettings{.coin = "AUTO"}, now);
  EXPECT_EQ(in.settings.coin, "AUTO");
  EXPECT_FALSE(in.rating("RTX 4090"));
  EXPECT_TRUE(in.coin_values("RTX 4090"));
}

TEST(MarketInputs, QueryTexts) {
  EXPECT_EQ(
      vast_offer_query("RTX 4090", "bid"),
      R"({"gpu_name":{"eq":"RTX 4090"},"limit":64,"order":[["dph_total","asc"]],"rentable":{"eq":true},"rented":{"eq":false},"type":"bid"})");
  EXPECT_EQ(
      vast_offer_query("H100 SXM", "ondemand", true),
      R"({"gpu_name":{"eq":"H100 SXM"},"limit":64,"order":[["dph_total","asc"]],"rentable":{"eq":true},"rented":{"eq":false},"type":"ondemand","verified":{"eq":true}})");
  EXPECT_EQ(
      vast_host_price_query("RTX 6000Ada"),
      R"({"gpu_name":{"eq":"RTX 6000Ada"},"limit":64,"rentable":{"eq":true},"type":"ondemand"})");
}

// The search goes on the wire as Vast's API reference gives it: a PUT of the search path with
// the query in a JSON body, nothing in the address.
TEST(MarketInputs, TheSearchIsAPutWithTheQueryInItsBody) {
  test::EnvGuard env(kVastEnv);
  VastStandIn vast;
  const std::string query = vast_offer_query("RTX 4090", "bid");
  auto answer = test::run_task(
      vast_offer_search(*vast.client, query, std::string("vk-1"), std::chrono::seconds(5)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200);
  const auto asked = vast.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].target, kSearch);
  EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer vk-1");
  // The filters are the whole body, as the reference's search_offers gives it.
  EXPECT_EQ(asked[0].body, query);
  EXPECT_EQ(vast_search_body(query), asked[0].body);
}

TEST(MarketInputs, OwnRigCardsJoinTheHostPriceList) {
  const Json status = *parse_json(
      R"({"rigs":[{"gpu":true,"device":"NVIDIA GeForce RTX 4090"},{"gpu":true,"device":"RTX 4060 Ti"},
                  {"gpu":"true","device":"RTX 2080"},{"gpu":true},{"gpu":true,"device":"RTX 4060 Ti"}]})");
  const std::vector<std::string> cards = host_price_cards(own_rig_gpu_names(status));
  ASSERT_EQ(cards.size(), 20u);
  EXPECT_EQ(cards.back(), "RTX 4060 Ti");
  EXPECT_EQ(host_price_cards(own_rig_gpu_names(std::nullopt)).size(), 19u);
}

TEST(MarketInputs, HostPricesOncePer900SecondsAndAnyStatusCounts) {
  test::EnvGuard env(kVastEnv);
  env_unset("ZORV_VAST_KEY");
  VastStandIn vast;
  ASSERT_TRUE(write_through_tmp("travoska_status.json",
                                R"({"rigs":[{"gpu":true,"device":"RTX 4060 Ti"}]})"));
  vast.answer = [](const Json& q) -> ScriptedServer::Response {
    const std::string card = q["gpu_name"]["eq"].get<std::string>();
    if (card == "RTX 5090")
      return {500, R"({"offers":[{"dph_base":0.8,"num_gpus":2},{"dph_base":"x","num_gpus":1}]})"};
    if (card == "RTX 4090") return {200, "not json"};
    return {200, R"({"offers":[]})"};
  };
  GpuVenueState s;
  s.market.host_prices.prices["RTX4090"] = {7.0};
  test::run_task(host_prices(s, *vast.client, 1000));
  std::vector<ScriptedServer::Request> asked = vast.requests();
  ASSERT_EQ(asked.size(), 20u);
  EXPECT_EQ(query_of(asked[0])["gpu_name"]["eq"], "RTX 5090");
  EXPECT_EQ(query_of(asked[18])["gpu_name"]["eq"], "RTX 6000Ada");
  EXPECT_EQ(query_of(asked[19])["gpu_name"]["eq"], "RTX 4060 Ti");
  EXPECT_EQ(query_of(asked[0])["type"], "ondemand");
  EXPECT_FALSE(asked[0].header("authorization"));
  ASSERT_EQ(s.market.host_prices.prices["RTX5090"].size(), 1u);
  EXPECT_DOUBLE_EQ(s.market.host_prices.prices["RTX5090"][0], 9.6);
  EXPECT_EQ(s.market.host_prices.searched_at["RTX5090"], 1000);
  EXPECT_EQ(s.market.host_prices.prices["RTX4090"], std::vector<double>{7.0});  // kept
  EXPECT_FALSE(s.market.host_prices.searched_at.contains("RTX4090"));
  test::run_task(host_prices(s, *vast.client, 1899));
  EXPECT_EQ(vast.requests().size(), 20u);
  test::run_task(host_prices(s, *vast.client, 1900));
  EXPECT_EQ(vast.requests().size(), 40u);
}

// Offer objects of one card, each (id, total $/h, GPUs).
std::string offers_json(std::string_view card, std::vector<std::tuple<int, double, int>> rows) {
  std::string out = R"({"offers":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [id, dph, gpus] = rows[i];
    out += fmt::format(
        R"({}{{"id":{},"gpu_name":"{}","num_gpus":{},"dph_base":{},"dph_total":{},"min_bid":{},"reliability2":0.995,"verification":"verified","dlperf":{}}})",
        i > 0 ? "," : "", id, card, gpus, dph, dph, dph, 10 * gpus);
  }
  return out + "]}";
}

SweepInputs sweep_inputs() {
  SweepInputs in;
  in.pacing = {std::chrono::milliseconds(0), std::chrono::milliseconds(20000)};
  in.coin_values = [](std::string_view) {
    return std::optional<std::vector<KryptexAlgoRow>>(
        std::vector<KryptexAlgoRow>{coin_row("PRL", 3.0)});
  };
  in.rating = [](std::string_view) { return std::optional<double>(5e14); };
  return in;
}

TEST(MarketInputs, SweepJudgesEachModelOntoTheBoard) {
  test::EnvGuard env(kVastEnv);
  env_set("ZORV_VAST_KEY", " secret-key ");
  env_unset("ZORV_VAST_VERIFIED_ONLY");
  env_unset("ZORV_VAST_MIN_RENTAL_THS");
  VastStandIn vast;
  vast.answer = [](const Json& q) -> ScriptedServer::Response {
    const std::string card = q["gpu_name"]["eq"].get<std::string>();
    if (card != "RTX 4090") return {200, R"({"offers":[]})"};
    if (q["type"] == "bid") {
      std::string body = offers_json("RTX 4090", {{11, 0.05, 1}, {12, 0.2, 2}});
      // An RTX 4090 D belongs to another model.
      body.insert(
          body.size() - 2,
          R"(,{"id":13,"gpu_name":"RTX 4090 D","num_gpus":1,"dph_base":0.01,"min_bid":0.01})");
      return {200, body};
    }
    return {200, offers_json("RTX 4090", {{11, 0.05, 1}, {99, 0.0666666666666666, 1}})};
  };
  GpuVenueState s;
  test::run_task(sweep(s, *vast.client, 5000, sweep_inputs()));
  const std::vector<ScriptedServer::Request> asked = vast.requests();
  ASSERT_EQ(asked.size(), 42u);
  EXPECT_EQ(asked[0].header("authorization"), "Bearer secret-key");
  EXPECT_EQ(query_of(asked[0])["verified"]["eq"], true);
  EXPECT_EQ(query_of(asked[1])["type"], "ondemand");
  const GpuOfferBoard& board = s.market.board;
  EXPECT_EQ(board.status, "");
  EXPECT_EQ(board.last_good_sweep, 5000);
  EXPECT_EQ(board.entries.size(), 21u);
  EXPECT_EQ(board.entries[1].first, "RTX 4090");
  const GpuOfferBoardEntry& e = board.entries[1].second;
  EXPECT_EQ(e.offer_count, 2u);
  EXPECT_EQ(e.on_demand_count, 2u);
  EXPECT_DOUBLE_EQ(*e.lowest_on_demand, 1.2);
  ASSERT_EQ(board.judged.size(), 2u);
  EXPECT_EQ(board.judged[0].offer.id, 11);
  EXPECT_DOUBLE_EQ(*board.judged[0].offer.on_demand_usd_day, 1.2);
  EXPECT_EQ(board.judged[0].verdict, "profitable");
  EXPECT_EQ(board.judged[1].verdict, "profitable");
  EXPECT_EQ(s.vast_offers.size(), 2u);
  EXPECT_EQ(s.vast_offers_at, 5000);
  EXPECT_EQ(board.last_accrual, 5000);
  EXPECT_EQ(board.shadow_accrued, 0);

  // Within 300 s nothing is asked; the next sweep accrues at most 600 s of the plan.
  test::run_task(sweep(s, *vast.client, 5299, sweep_inputs()));
  EXPECT_EQ(vast.requests().size(), 42u);
  test::run_task(sweep(s, *vast.client, 6000, sweep_inputs()));
  EXPECT_EQ(vast.requests().size(), 84u);
  EXPECT_GT(s.market.board.shadow_accrued, 0);
  EXPECT_DOUBLE_EQ(s.market.board.shadow_accrued,
                   shadow_plan_usd_day(s.market.board.judged, 8) * 600 / 86400);
}

TEST(MarketInputs, EveryBidSearchAnswering429ShowsTheStatus) {
  test::EnvGuard env(kVastEnv);
  env_set("ZORV_VAST_VERIFIED_ONLY", "0");
  VastStandIn vast;
  vast.answer = [](const Json& q) -> ScriptedServer::Response {
    if (q["type"] == "bid") return {429, R"({"error":"slow down"})"};
    return {200, R"({"offers":[]})"};
  };
  GpuVenueState s;
  test::run_task(sweep(s, *vast.client, 5000, sweep_inputs()));
  EXPECT_FALSE(query_of(vast.requests()[0]).contains("verified"));
  EXPECT_FALSE(vast.requests()[0].header("authorization"));
  EXPECT_EQ(s.market.board.status, "Vast offer search answered HTTP 429");
  EXPECT_EQ(s.market.board.last_good_sweep, 0);
  EXPECT_TRUE(s.market.board.entries.empty());
  EXPECT_EQ(s.vast_offers_at, 0);
}

TEST(MarketInputs, OneTimedOutSearchStillMakesAGoodSweep) {
  test::EnvGuard env(kVastEnv);
  VastStandIn vast;
  vast.answer = [](const Json& q) -> ScriptedServer::Response {
    // The stall outlasts the search's time-out.
    if (q["gpu_name"]["eq"] == "RTX 3060" && q["type"] == "bid")
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return {200, R"({"offers":[]})"};
  };
  GpuVenueState s;
  GpuOfferBoardEntry old;
  old.lowest_price = 9.9;
  s.market.board.entries.emplace_back("RTX 3060", old);
  SweepInputs in = sweep_inputs();
  in.pacing.timeout = std::chrono::milliseconds(300);
  test::run_task(sweep(s, *vast.client, 5000, in));
  EXPECT_EQ(s.market.board.status, "");
  EXPECT_EQ(s.market.board.last_good_sweep, 5000);
  EXPECT_EQ(s.market.board.entries.size(), 21u);
  EXPECT_EQ(s.market.board.entries[0].first, "RTX 3060");
  EXPECT_EQ(s.market.board.entries[0].second.lowest_price, 9.9);
}

}  // namespace
}  // namespace zorv
