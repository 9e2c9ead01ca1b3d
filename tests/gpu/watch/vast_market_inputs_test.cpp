#include "gpu/vast/vast_market_inputs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/sim.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/watch/gpu_venue_state.hpp"
#include "platform/files.hpp"
#include "support/env_guard.hpp"
#include "support/market_relay.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "support/vast_search_answer.hpp"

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

struct QueryCase {
  const char* name;
  std::string query;
  const char* expected;
};

TEST(MarketInputs, QueryForms) {
  const std::vector<std::string> two = {"RTX 4090", "H100 SXM"};
  const QueryCase cases[] = {
      {"one model by eq, verified", vast_offer_query({"RTX 4090"}, "bid", true),
       R"({"gpu_name":{"eq":"RTX 4090"},"limit":64,"order":[["dph_total","asc"]],"rentable":{"eq":true},"rented":{"eq":false},"type":"bid","verified":{"eq":true}})"},
      {"one model, unverified machines", vast_offer_query({"H100 SXM"}, "ondemand", false),
       R"({"gpu_name":{"eq":"H100 SXM"},"limit":64,"order":[["dph_total","asc"]],"rentable":{"eq":true},"rented":{"eq":false},"type":"ondemand","verified":{"eq":false}})"},
      {"two models by in, 64 offers each", vast_offer_query(two, "bid", true),
       R"({"gpu_name":{"in":["RTX 4090","H100 SXM"]},"limit":128,"order":[["dph_total","asc"]],"rentable":{"eq":true},"rented":{"eq":false},"type":"bid","verified":{"eq":true}})"},
      {"host price, one card", vast_host_price_query({"RTX 6000Ada"}),
       R"({"gpu_name":{"eq":"RTX 6000Ada"},"limit":64,"rentable":{"eq":true},"type":"ondemand"})"},
      {"host prices, two cards", vast_host_price_query(two),
       R"({"gpu_name":{"in":["RTX 4090","H100 SXM"]},"limit":128,"rentable":{"eq":true},"type":"ondemand"})"},
  };
  for (const QueryCase& c : cases) EXPECT_EQ(c.query, c.expected) << c.name;
  const std::vector<std::string> all(known_gpu_models().begin(), known_gpu_models().end());
  const Json q = *parse_json(vast_offer_query(all, "bid", true));
  EXPECT_EQ(q["gpu_name"]["in"].size(), 21u);
  EXPECT_EQ(q["limit"], 64 * 21);
}

// Offers of (card, total $/h) in answer order, each with its own id.
Json answer_of(const std::vector<std::pair<std::string, int>>& runs, bool truncated = false) {
  Json offers = Json::array();
  int id = 1;
  for (const auto& [card, n] : runs)
    for (int i = 0; i < n; ++i)
      offers.push_back(Json{{"id", id++}, {"gpu_name", card}, {"dph_total", 0.01 * id}});
  Json body = Json{{"offers", offers}};
  if (truncated) body["truncated"] = true;
  return body;
}

struct SplitCase {
  const char* name;
  Json body;
  std::vector<std::string> cards;
  std::vector<size_t> counts;
  std::vector<bool> complete;
};

TEST(MarketInputs, OneAnswerSplitsIntoEachCardsShare) {
  const std::vector<std::string> two = {"RTX 4090", "RTX 3060"};
  const SplitCase cases[] = {
      {"an answer short of the limit holds every offer",
       answer_of({{"RTX 4090", 70}, {"RTX 3060", 5}}),
       two,
       {64, 5},
       {true, true}},
      {"a full answer: only a card with 64 is whole",
       answer_of({{"RTX 4090", 100}, {"RTX 3060", 28}}),
       two,
       {64, 28},
       {true, false}},
      {"truncated: cut short of the limit",
       answer_of({{"RTX 4090", 10}, {"RTX 3060", 64}}, true),
       two,
       {10, 64},
       {false, true}},
      {"a card searched alone is whole, cut or not",
       answer_of({{"RTX 3060", 30}}, true),
       {"RTX 3060"},
       {30},
       {true}},
      {"other cards and names by matching name",
       answer_of({{"RTX 4090 D", 3}, {"NVIDIA GeForce RTX 4090", 2}, {"RTX 3060", 1}}),
       two,
       {2, 1},
       {true, true}},
      {"no offers list", Json{{"error", "x"}}, two, {0, 0}, {true, true}},
  };
  for (const SplitCase& c : cases) {
    const CardShares shares = split_offer_answer(c.body, c.cards, kOffersPerCard * c.cards.size());
    ASSERT_EQ(shares.offers.size(), c.cards.size()) << c.name;
    for (size_t k = 0; k < c.cards.size(); ++k) {
      EXPECT_EQ(shares.offers[k].size(), c.counts[k]) << c.name << " " << c.cards[k];
      EXPECT_EQ(shares.complete[k], c.complete[k]) << c.name << " " << c.cards[k];
    }
  }
  // The share keeps the answer's order: the cheapest first.
  const CardShares shares = split_offer_answer(answer_of({{"RTX 4090", 70}}), {"RTX 4090"}, 64);
  EXPECT_EQ(shares.offers[0].front()["id"], 1);
  EXPECT_EQ(shares.offers[0].back()["id"], 64);
}

// The search goes on the wire as Vast's API reference gives it: a PUT of the search path with
// the query in a JSON body, nothing in the address.
TEST(MarketInputs, TheSearchIsAPutWithTheQueryInItsBody) {
  test::EnvGuard env(kVastEnv);
  VastStandIn vast;
  const std::string query = vast_offer_query({"RTX 4090"}, "bid", true);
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

TEST(MarketInputs, HostPricesOncePer900SecondsInOneSearchAndAnyStatusCounts) {
  test::EnvGuard env(kVastEnv);
  env_unset("ZORV_VAST_KEY");
  VastStandIn vast;
  ASSERT_TRUE(write_through_tmp("travoska_status.json",
                                R"({"rigs":[{"gpu":true,"device":"RTX 4060 Ti"}]})"));
  std::string body =
      R"({"offers":[{"gpu_name":"RTX 5090","dph_base":0.8,"num_gpus":2},{"gpu_name":"RTX 5090","dph_base":"x","num_gpus":1},)"
      R"({"gpu_name":"RTX 4060 Ti","dph_base":0.1,"num_gpus":1}]})";
  vast.answer = [&body](const Json&) -> ScriptedServer::Response { return {500, body}; };
  GpuVenueState s;
  s.market.host_prices.prices["RTX4090"] = {7.0};
  test::run_task(host_prices(s, *vast.client, 1000));
  std::vector<ScriptedServer::Request> asked = vast.requests();
  // The 19 cards and the own rig's in one search.
  ASSERT_EQ(asked.size(), 1u);
  const Json q = query_of(asked[0]);
  ASSERT_EQ(q["gpu_name"]["in"].size(), 20u);
  EXPECT_EQ(q["gpu_name"]["in"][0], "RTX 5090");
  EXPECT_EQ(q["gpu_name"]["in"][18], "RTX 6000Ada");
  EXPECT_EQ(q["gpu_name"]["in"][19], "RTX 4060 Ti");
  EXPECT_EQ(q["limit"], 64 * 20);
  EXPECT_EQ(q["type"], "ondemand");
  EXPECT_FALSE(asked[0].header("authorization"));
  ASSERT_EQ(s.market.host_prices.prices["RTX5090"].size(), 1u);
  EXPECT_DOUBLE_EQ(s.market.host_prices.prices["RTX5090"][0], 9.6);
  EXPECT_EQ(s.market.host_prices.searched_at["RTX5090"], 1000);
  EXPECT_DOUBLE_EQ(s.market.host_prices.prices["RTX4060TI"][0], 2.4);
  EXPECT_EQ(s.market.host_prices.prices["RTX4090"], std::vector<double>{7.0});  // kept
  EXPECT_FALSE(s.market.host_prices.searched_at.contains("RTX4090"));
  test::run_task(host_prices(s, *vast.client, 1899));
  EXPECT_EQ(vast.requests().size(), 1u);
  // An answer that is not JSON changes nothing.
  body = "not json";
  test::run_task(host_prices(s, *vast.client, 1900));
  EXPECT_EQ(vast.requests().size(), 2u);
  EXPECT_EQ(s.market.host_prices.searched_at["RTX5090"], 1000);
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
  // Whatever the models asked, these answer: the sweep reads each model's offers by name.
  vast.answer = [](const Json& q) -> ScriptedServer::Response {
    if (q["type"] == "bid") {
      std::string body = offers_json("RTX 4090", {{11, 0.05, 1}, {12, 0.2, 2}});
      // An RTX 4090 D belongs to another model.
      body.insert(
          body.size() - 2,
          R"(,{"id":13,"gpu_name":"RTX 4090 D","num_gpus":1,"dph_base":0.01,"min_bid":0.01})");
      return {200, body};
    }
    std::string body = offers_json("RTX 4090", {{11, 0.05, 1}, {99, 0.0666666666666666, 1}});
    // A rented machine is no on-demand price.
    body.insert(body.size() - 2,
                R"(,{"id":98,"gpu_name":"RTX 4090","num_gpus":1,"dph_total":0.01,"rented":true})");
    return {200, body};
  };
  GpuVenueState s;
  test::run_task(sweep(s, *vast.client, 5000, sweep_inputs()));
  const std::vector<ScriptedServer::Request> asked = vast.requests();
  // One bid and one on-demand search for the 21 models.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].header("authorization"), "Bearer secret-key");
  EXPECT_EQ(query_of(asked[0])["verified"]["eq"], true);
  EXPECT_EQ(query_of(asked[0])["type"], "bid");
  EXPECT_EQ(query_of(asked[0])["gpu_name"]["in"].size(), 21u);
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
  EXPECT_EQ(board.entries[0].second.on_demand_count, 0u);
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
  EXPECT_EQ(vast.requests().size(), 2u);
  test::run_task(sweep(s, *vast.client, 6000, sweep_inputs()));
  EXPECT_EQ(vast.requests().size(), 4u);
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
  // Unverified machines too: each type among verified and among unverified ones, in so many
  // words, since Vast lists only verified machines unless told otherwise.
  // A 429 is a slow-down: each bid search goes three times in all before the sweep gives up.
  const std::vector<ScriptedServer::Request> asked = vast.requests();
  ASSERT_EQ(asked.size(), 8u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(query_of(asked[i])["verified"], Json::parse(R"({"eq":true})"));
    EXPECT_EQ(query_of(asked[i])["type"], "bid");
    EXPECT_EQ(query_of(asked[3 + i])["verified"], Json::parse(R"({"eq":false})"));
    EXPECT_EQ(query_of(asked[3 + i])["type"], "bid");
  }
  EXPECT_FALSE(asked[0].header("authorization"));
  EXPECT_EQ(s.market.board.status, "Vast offer search answered HTTP 429");
  EXPECT_EQ(s.market.board.last_good_sweep, 0);
  EXPECT_TRUE(s.market.board.entries.empty());
  EXPECT_EQ(s.vast_offers_at, 0);
}

// n offers of the card, the cheapest first.
std::vector<Json> card_offers(std::string_view card, int n, int first_id, double dph) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i)
    out.push_back(Json{{"id", first_id + i},
                       {"gpu_name", card},
                       {"num_gpus", 1},
                       {"dph_base", dph + 1e-5 * i},
                       {"dph_total", dph + 1e-5 * i},
                       {"min_bid", dph},
                       {"reliability2", 0.995},
                       {"verification", "verified"},
                       {"dlperf", 10}});
  return out;
}

TEST(MarketInputs, OneTimedOutSearchStillMakesAGoodSweep) {
  test::EnvGuard env(kVastEnv);
  VastStandIn vast;
  // So many RTX 4090 offers that the first answer is full of them: the other models go again.
  const std::vector<Json> market = card_offers("RTX 4090", 64 * 21, 1, 0.05);
  vast.answer = [&market](const Json& q) -> ScriptedServer::Response {
    const Json& names = q["gpu_name"]["in"];
    // The stall of the second bid search outlasts its time-out; it touches nothing of the test
    // after it, as the test may be over by then.
    if (q["type"] == "bid" &&
        std::find(names.begin(), names.end(), Json("RTX 4090")) == names.end()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return {200, R"({"offers":[]})"};
    }
    return {200, write_json(test::vast_search_answer(q, market))};
  };
  GpuVenueState s;
  GpuOfferBoardEntry old;
  old.lowest_price = 9.9;
  s.market.board.entries.emplace_back("RTX 3060", old);
  SweepInputs in = sweep_inputs();
  in.pacing.timeout = std::chrono::milliseconds(300);
  test::run_task(sweep(s, *vast.client, 5000, in));
  const std::vector<ScriptedServer::Request> asked = vast.requests();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(query_of(asked[1])["gpu_name"]["in"].size(), 20u);
  EXPECT_EQ(query_of(asked[1])["limit"], 64 * 20);
  EXPECT_EQ(s.market.board.status, "");
  EXPECT_EQ(s.market.board.last_good_sweep, 5000);
  ASSERT_EQ(s.market.board.entries.size(), 2u);
  EXPECT_EQ(s.market.board.entries[0].first, "RTX 3060");
  EXPECT_EQ(s.market.board.entries[0].second.lowest_price, 9.9);
  EXPECT_EQ(s.market.board.entries[1].first, "RTX 4090");
  EXPECT_EQ(s.market.board.entries[1].second.offer_count, 64u);
  EXPECT_EQ(s.market.board.entries[1].second.on_demand_count, 64u);
}

// How a stand-in reads `verified` false: as unverified machines only, or as no test at all.
enum class Unverified { kOnly, kAll };

// A market of the 21 models, the cheaper models first, with many offers of some: more than one
// answer holds, several GPU counts, some unverified and some rented machines.
std::vector<Json> busy_market() {
  const int counts[21] = {5,  150, 3,    64, 65, 10, 1, 0, 300, 20, 5,
                          70, 2,   1200, 4,  30, 1,  6, 0, 12,  8};
  std::vector<Json> out;
  int id = 1;
  for (size_t j = 0; j < 21; ++j)
    for (int k = 0; k < counts[j]; ++k, ++id) {
      const int gpus = 1 << (k % 3);
      const double dph =
          gpus * 0.05 * std::pow(1.35, static_cast<double>(j)) * (1 + 0.001 * k) + 1e-7 * id;
      out.push_back(Json{{"id", id},
                         {"machine_id", id + 100000},
                         {"host_id", id % 13 + 1},
                         {"gpu_name", std::string(known_gpu_models()[j])},
                         {"num_gpus", gpus},
                         {"dph_base", dph * 0.9},
                         {"dph_total", dph},
                         {"min_bid", dph * 0.7},
                         {"reliability2", 0.995},
                         {"verification", k % 5 == 4 ? "unverified" : "verified"},
                         {"rented", k % 7 == 6},
                         {"dlperf", 10 * gpus},
                         {"geolocation", "Austin, US"}});
    }
  return out;
}

// Vast's answer to the query over the market: its verified test as read, the row cap if any.
Json market_answer(const Json& q, const std::vector<Json>& market, Unverified reading,
                   std::optional<size_t> row_cap = std::nullopt) {
  std::vector<Json> listed;
  for (const Json& o : market) {
    const bool verified = o["verification"] == "verified";
    if (q.contains("verified") && q["verified"]["eq"] == true && !verified) continue;
    if (q.contains("verified") && q["verified"]["eq"] == false && verified &&
        reading == Unverified::kOnly)
      continue;
    listed.push_back(o);
  }
  return test::vast_search_answer(q, listed, row_cap);
}

// The answers of one search per model, as the sweep once asked, laid end to end.
Json one_search_per_model(const Json& q, const std::vector<Json>& market) {
  const Json names =
      q["gpu_name"].contains("in") ? q["gpu_name"]["in"] : Json::array({q["gpu_name"]["eq"]});
  Json offers = Json::array();
  for (const Json& name : names) {
    Json alone = q;
    alone["gpu_name"] = Json{{"eq", name}};
    alone["limit"] = kOffersPerCard;
    const Json answer = market_answer(alone, market, Unverified::kAll);
    for (const Json& o : answer["offers"]) offers.push_back(o);
  }
  return Json{{"offers", offers}};
}

struct BoardRow {
  std::string model;
  uint64_t offers, on_demand;
  std::optional<double> lowest, median, lowest_on_demand;
  bool operator==(const BoardRow&) const = default;
};

std::vector<BoardRow> rows_of(const GpuOfferBoard& board) {
  std::vector<BoardRow> out;
  for (const auto& [model, e] : board.entries)
    out.push_back({model, e.offer_count, e.on_demand_count, e.lowest_price, e.median_price,
                   e.lowest_on_demand});
  return out;
}

struct FiguresCase {
  const char* name;
  bool verified_only;
  Unverified reading;
  std::optional<size_t> row_cap;
  size_t searches;  // of the sweep
};

// Whatever the answers' cuts, each model's figures are those of a search of it alone.
TEST(MarketInputs, EachModelsFiguresAreThoseOfASearchOfItAlone) {
  const FiguresCase cases[] = {
      // The cheap models fill the first answer; the dear ones go again.
      {"verified hosts only", true, Unverified::kOnly, std::nullopt, 4},
      {"unverified too, read as unverified only", false, Unverified::kOnly, std::nullopt, 6},
      {"unverified too, read as no test", false, Unverified::kAll, std::nullopt, 8},
      {"answers cut at 100 rows", true, Unverified::kOnly, 100, 32},
  };
  const std::vector<Json> market = busy_market();
  for (const FiguresCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env(kVastEnv);
    env_set("ZORV_VAST_VERIFIED_ONLY", c.verified_only ? "1" : "0");
    VastStandIn vast;
    vast.answer = [&](const Json& q) -> ScriptedServer::Response {
      return {200, write_json(market_answer(q, market, c.reading, c.row_cap))};
    };
    GpuVenueState combined;
    test::run_task(sweep(combined, *vast.client, 5000, sweep_inputs()));
    const size_t searches = vast.requests().size();
    EXPECT_EQ(searches, c.searches);
    // Never more than two searches a model for each type and verified test.
    EXPECT_LE(searches, 2 * 21 * 2 * (c.verified_only ? 1 : 2));

    VastStandIn alone;
    alone.answer = [&](const Json& q) -> ScriptedServer::Response {
      Json single = q;
      if (!c.verified_only) single.erase("verified");
      return {200, write_json(one_search_per_model(single, market))};
    };
    GpuVenueState reference;
    test::run_task(sweep(reference, *alone.client, 5000, sweep_inputs()));
    EXPECT_EQ(rows_of(combined.market.board), rows_of(reference.market.board));
    EXPECT_EQ(combined.market.board.entries.size(), 21u);
    ASSERT_EQ(combined.market.board.judged.size(), reference.market.board.judged.size());
    for (size_t i = 0; i < reference.market.board.judged.size(); ++i)
      EXPECT_EQ(combined.market.board.judged[i].offer.id,
                reference.market.board.judged[i].offer.id);
    EXPECT_EQ(combined.vast_offers.size(), reference.vast_offers.size());
  }
}

}  // namespace
}  // namespace zorv
