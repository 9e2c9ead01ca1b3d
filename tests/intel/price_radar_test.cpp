// The price radar's sources and the Packet price list: the readers, and the fetches against a
// loopback stand-in of the three markets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/hosts.hpp"
#include "core/sim.hpp"
#include "intel/packet_list.hpp"
#include "intel/price_watch_task.hpp"
#include "intel/radar_sources.hpp"
#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"

namespace zorv {
namespace {

using test::ScriptedServer;

Json json(std::string_view text) { return parse_json(text).value(); }

TEST(RadarReaders, AkashCardsCurrencyAndLow) {
  const auto list = parse_radar_lists(RadarKind::Akash, json(R"({"models":[
    {"vendor":"nvidia","model":"rtx4090","price":{"currency":"USD","weightedAverage":0.4,"min":0.3,"med":0.5},"availability":{"available":3.5}},
    {"model":"rtx3090ti","price":{"weightedAverage":"0.2 ","min":0.25}},
    {"model":"rtx4070tisuper","price":{"med":0.3}},
    {"model":"H100","price":{"weightedAverage":2}},
    {"model":"rtx 4090","price":{"weightedAverage":0.5}},
    {"model":"rtx4080","price":{"currency":"EUR","weightedAverage":0.5}},
    {"model":"rtx4080","price":{"weightedAverage":0,"med":0.5}},
    {"model":"mi300","vendor":"amd","price":{"weightedAverage":1}}]})"));
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->data_at);
  ASSERT_EQ(list->rows.size(), 5u);
  const std::vector<std::string> cards = {"RTX 4090", "RTX 3090 Ti", "RTX 4070 Ti SUPER", "H100",
                                          "rtx 4090"};
  for (size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(list->rows[i].card, cards[i]);
  EXPECT_EQ(list->rows[0].low, 0.3);
  EXPECT_EQ(list->rows[0].count, 4u);
  EXPECT_EQ(list->rows[0].price, 0.4);
  EXPECT_FALSE(list->rows[1].low);  // min above the typical price
  EXPECT_EQ(list->rows[2].price, 0.3);
}

TEST(RadarReaders, AkashShapesThatFail) {
  struct Case {
    std::string answer;
    bool ok;
    size_t rows;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"models":{}})", false, 0},
           {R"([])", false, 0},
           {R"({"models":[{"price":{"weightedAverage":1}}]})", false, 0},
           {R"({"models":[{"model":"rtx4090"}]})", false, 0},
           {R"({"models":[{"model":"mi300","vendor":"AMD","price":{"med":1}}]})", true, 0},
           {R"({"models":[{"model":"rtx4090","price":null}]})", true, 0},
       }) {
    const auto list = parse_radar_lists(RadarKind::Akash, json(c.answer));
    EXPECT_EQ(list.has_value(), c.ok) << c.answer;
    if (list) EXPECT_EQ(list->rows.size(), c.rows) << c.answer;
  }
}

std::string node(std::string number, std::string models, std::string base,
                 std::string storage = "0", std::string traffic = "0") {
  return R"({"node_number":")" + number + R"(","gpus":[)" + models + R"(],"base_price":)" + base +
         R"(,"storage_price":)" + storage + R"(,"traffic_price":)" + traffic + "}";
}

TEST(RadarReaders, OctaSpaceGroupsAndPrices) {
  const std::string g4090 = R"({"model":"NVIDIA GeForce RTX 4090"})";
  const auto list = parse_radar_lists(
      RadarKind::OctaSpace,
      json("[" + node("n1", g4090 + "," + g4090, "1000000", "1000", "10000") + "," +
           node("n2", g4090, "300000") + "," + node("n3", g4090, "400000") + "," +
           node("n4", g4090 + R"(,{"model":"RTX 3090"})", "400000") + "," + node("n5", g4090, "0") +
           "," + node("bad node", g4090, "400000") + "]"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->rows.size(), 1u);
  const RadarRow& r = list->rows[0];
  // Per-GPU base prices 0.50, 0.30, 0.40: the median 0.40; n1's full price 0.515 per GPU.
  EXPECT_DOUBLE_EQ(r.price, 0.40);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.machine, "n2");  // 0.30 is below 0.515
  EXPECT_DOUBLE_EQ(*r.low, 0.30);
  EXPECT_EQ(r.kind, RadarKind::OctaSpace);
  EXPECT_EQ(r.model, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(r.card, "RTX 4090");

  const auto one = parse_radar_lists(
      RadarKind::OctaSpace,
      json("[" + node("n1", g4090 + "," + g4090, "1000000", "1000", "10000") + "]"));
  ASSERT_TRUE(one);
  EXPECT_DOUBLE_EQ(one->rows[0].price, 0.50);
  EXPECT_DOUBLE_EQ(*one->rows[0].low, 0.515);

  const auto two = parse_radar_lists(
      RadarKind::OctaSpace,
      json("[" + node("a", g4090, "300000") + "," + node("b", g4090, "400000") + "]"));
  ASSERT_TRUE(two);
  EXPECT_DOUBLE_EQ(two->rows[0].price, 0.40);  // the upper middle
  EXPECT_FALSE(parse_radar_lists(RadarKind::OctaSpace, json(R"({"nodes":[]})")));
  EXPECT_FALSE(parse_radar_lists(RadarKind::OctaSpace, json("[" + node("n5", g4090, "0") + "]")));
}

TEST(PacketReaders, ProductsAndModels) {
  struct Case {
    std::string product;
    std::optional<std::string> category;
    bool ok;
    std::string model;
    uint32_t gpus;
    bool dynamic;
  };
  const std::vector<Case> cases = {
      {R"({"name":"8x H100 80GB","pricePerHourCents":800})", std::nullopt, true, "H100 80GB", 8,
       true},
      {R"({"name":"8xH100","pricePerHourCents":800})", std::nullopt, true, "8xH100", 1, true},
      {R"j({"name":"NVIDIA GeForce RTX4090 (Dedicated, 24GB)","pricePerHourCents":"250"})j",
       std::nullopt, true, "RTX 4090", 1, false},
      {R"({"name":"x","pricePerHourCents":50,"gpuCount":2.5,"allocation":"Dedicated"})",
       std::string("Shared RTX 3090 GPU"), true, "RTX 3090", 3, false},
      {R"({"name":"a","pricePerHourCents":0})", std::nullopt, false, "", 0, false},
      {R"({"name":"a","pricePerHourCents":-5})", std::nullopt, false, "", 0, false},
      {R"({"name":"a","pricePerHourCents":100001})", std::nullopt, false, "", 0, false},
      {R"({"name":"a"})", std::nullopt, false, "", 0, false},
      {R"({"name":"a","pricePerHourCents":5,"billingType":"MONTHLY"})", std::nullopt, false, "", 0,
       false},
      {R"({"name":"a","pricePerHourCents":5,"billingType":null})", std::nullopt, false, "", 0,
       false},
      {R"({"name":"a","pricePerHourCents":5,"billingType":" Hourly"})", std::nullopt, true, "a", 1,
       true},
      {R"({"name":"a","pricePerHourCents":5,"preorder":true})", std::nullopt, false, "", 0, false},
      {R"({"name":"a","pricePerHourCents":5,"preorder":"yes"})", std::nullopt, false, "", 0, false},
      {R"({"name":"a","pricePerHourCents":5,"preorder":null})", std::nullopt, true, "a", 1, true},
      {R"({"name":"GPU","pricePerHourCents":5})", std::nullopt, false, "", 0, false},
  };
  for (const Case& c : cases) {
    const auto p = parse_packet_product(json(c.product), c.category);
    ASSERT_EQ(p.has_value(), c.ok) << c.product;
    if (!p) continue;
    EXPECT_EQ(p->model, c.model) << c.product;
    EXPECT_EQ(p->gpus, c.gpus) << c.product;
    EXPECT_EQ(p->dynamic, c.dynamic) << c.product;
  }
  EXPECT_DOUBLE_EQ(parse_packet_product(json(cases[2].product), std::nullopt)->usd_hour, 2.5);
  EXPECT_FALSE(parse_packet_list(json(R"({"items":[]})")));
  const auto listed = parse_packet_list(json(
      R"({"categories":[{"name":"H100","products":[{"name":"2x H100 SXM","pricePerHourCents":400,"available":true}]}]})"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].model, "H100");
  EXPECT_EQ((*listed)[0].available, 2u);
  EXPECT_DOUBLE_EQ((*listed)[0].usd_gpu_hour, 2.0);
}

TEST(PacketReaders, KeySetting) {
  test::EnvGuard env{{std::string(kPacketKeySetting)}};
  for (const char* bad : {"", "  ", "dpapi:00", "cred:packet", "ab\x01"}) {
    env_set(kPacketKeySetting, bad);
    EXPECT_FALSE(packet_api_key()) << bad;
  }
  env_set(kPacketKeySetting, " pk-123 ");
  EXPECT_EQ(packet_api_key(), "pk-123");
}

class PriceFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    client_ = *client;
    env_set("ZORV_SIM_API", server_.base_url());
    reset_sim_api_base_for_tests();
  }
  void TearDown() override { reset_sim_api_base_for_tests(); }
  void serve(std::string_view host, std::string path, std::function<ScriptedServer::Response()> f) {
    server_.route("GET", "/" + std::string(host) + path,
                  [f](const ScriptedServer::Request&) { return f(); });
  }
  size_t hits(std::string_view host) const {
    size_t n = 0;
    for (const auto& r : server_.requests())
      if (r.path.starts_with("/" + std::string(host))) ++n;
    return n;
  }

  test::EnvGuard env_{{"ZORV_SIM_API"}};
  ScriptedServer server_;
  std::shared_ptr<HttpClient> client_;
};

const std::string kAkashList =
    R"({"models":[{"model":"rtx4090","price":{"weightedAverage":0.4},"availability":{"available":2}}]})";
const std::string kOctaList =
    R"([{"node_number":"n1","gpus":[{"model":"RTX 4090"}],"base_price":400000,"storage_price":0,"traffic_price":0}])";

TEST_F(PriceFetchTest, RadarSpacingFailuresAndTheCap) {
  std::atomic<int> akash_status{200};
  std::string akash_body = kAkashList;
  std::atomic<bool> akash_chunked{false};
  serve(kAkashApiHost, "/v1/gpu-prices", [&] {
    ScriptedServer::Response r{.status = akash_status.load(), .body = akash_body};
    if (akash_chunked) r.headers = {{"Transfer-Encoding", "chunked"}};
    return r;
  });
  serve(kOctaSpaceApiHost, "/services/compute",
        [&] { return ScriptedServer::Response{.body = kOctaList}; });
  RadarState state = new_radar_state();
  test::run_sync(fetch_radar_prices(state, *client_, 10'000));
  EXPECT_EQ(state.sources[0].status, "watch only · 1 card types read");
  EXPECT_EQ(state.sources[1].status, "watch only · 1 card types read");
  EXPECT_EQ(state.sources[0].read_at, 10'000);
  for (const auto& r : server_.requests()) {
    EXPECT_FALSE(r.header("Authorization")) << r.path;
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
  test::run_sync(fetch_radar_prices(state, *client_, 10'899));
  EXPECT_EQ(server_.request_count(), 2u);

  akash_body.assign(2'000'001, ' ');
  test::run_sync(fetch_radar_prices(state, *client_, 10'900));
  EXPECT_EQ(server_.request_count(), 4u);
  EXPECT_EQ(state.sources[0].status,
            "watch only · could not read Akash's price list (answer too large)");
  EXPECT_EQ(state.sources[0].read_at, 10'000);
  EXPECT_EQ(state.sources[0].last_try, 10'900);
  ASSERT_EQ(state.sources[0].rows.size(), 1u);

  // Sent in chunks without a declared length, the body stops at the cap all the same.
  akash_chunked = true;
  test::run_sync(fetch_radar_prices(state, *client_, 11'000));
  EXPECT_EQ(server_.request_count(), 4u);  // not due yet
  test::run_sync(fetch_radar_prices(state, *client_, 11'800));
  EXPECT_EQ(state.sources[0].status,
            "watch only · could not read Akash's price list (answer too large)");
  EXPECT_EQ(state.sources[0].read_at, 10'000);
  ASSERT_EQ(state.sources[0].rows.size(), 1u);

  akash_body = "not json";
  test::run_sync(fetch_radar_prices(state, *client_, 12'700));
  EXPECT_EQ(state.sources[0].status,
            "watch only · could not read Akash's price list (not a price list)");
  akash_status = 503;
  test::run_sync(fetch_radar_prices(state, *client_, 13'600));
  EXPECT_EQ(state.sources[0].status,
            "watch only · could not read Akash's price list (it answered 503)");
  EXPECT_EQ(state.sources[0].rows.size(), 1u);
}

TEST_F(PriceFetchTest, RadarUnreachableNamesNoAddress) {
  env_set("ZORV_SIM_API", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
  reset_sim_api_base_for_tests();
  RadarState state = new_radar_state();
  test::run_sync(fetch_radar_prices(state, *client_, 1));
  EXPECT_TRUE(state.sources[1].status.starts_with("watch only · could not reach OctaSpace: "))
      << state.sources[1].status;
  EXPECT_EQ(state.sources[1].status.find("/services/compute"), std::string::npos)
      << state.sources[1].status;
}

TEST_F(PriceFetchTest, PacketPathsKeyAndStatus) {
  std::atomic<int> products_status{403};
  std::atomic<int> options_status{500};
  std::string products_body = R"({"data":[]})";
  serve(kPacketApiHost, "/api/v2/products", [&] {
    return ScriptedServer::Response{.status = products_status.load(), .body = products_body};
  });
  serve(kPacketApiHost, "/api/v2/instances/launch-options",
        [&] { return ScriptedServer::Response{.status = options_status.load(), .body = "{}"}; });

  PacketWatch none = packet_watch_status(std::nullopt);
  test::run_sync(fetch_packet_prices(none, *client_, 1'000));
  EXPECT_EQ(none.status, "watch only · add ZORV_PACKET_API_KEY to zorv.env to see Packet prices");
  EXPECT_EQ(server_.request_count(), 0u);

  PacketWatch watch = packet_watch_status(std::string("pk-secret"));
  EXPECT_EQ(watch.status, "watch only · waiting for the first price list");
  test::run_sync(fetch_packet_prices(watch, *client_, 1'000));
  EXPECT_EQ(watch.status, "watch only · Packet answered 500");
  EXPECT_EQ(hits(kPacketApiHost), 2u);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("X-API-Key"), "pk-secret");

  products_status = 200;
  test::run_sync(fetch_packet_prices(watch, *client_, 1'599));
  EXPECT_EQ(hits(kPacketApiHost), 2u);
  test::run_sync(fetch_packet_prices(watch, *client_, 1'600));
  EXPECT_EQ(watch.status, "watch only · 0 products read");
  EXPECT_EQ(watch.read_at, 1'600);
  EXPECT_EQ(hits(kPacketApiHost), 3u);  // the second path is not asked

  products_status = 401;
  options_status = 404;
  test::run_sync(fetch_packet_prices(watch, *client_, 2'200));
  EXPECT_EQ(watch.status, "watch only · Packet answered 404");
  EXPECT_EQ(watch.read_at, 1'600);
  EXPECT_EQ(watch.status.find("pk-secret"), std::string::npos);
}

// A body that breaks off after the answer began reads as cut off; a peer that hangs up before
// any answer reads as unreachable. Neither text names where the request went.
TEST_F(PriceFetchTest, BodyCutOffIsNotNoAnswer) {
  struct Case {
    std::string name;
    ScriptedServer::Response answer;
    std::string radar_prefix;
    std::string packet_prefix;
  } cases[] = {
      {"shorter than its length",
       {.body = kAkashList, .cut_body_after = 10},
       "watch only · could not read Akash's price list (cut off: ",
       "watch only · Packet answer cut off: "},
      {"chunks closed mid-body",
       {.body = kAkashList, .headers = {{"Transfer-Encoding", "chunked"}}, .cut_body_after = 10},
       "watch only · could not read Akash's price list (cut off: ",
       "watch only · Packet answer cut off: "},
      {"no answer",
       {.close_without_answer = true},
       "watch only · could not reach Akash: ",
       "watch only · Packet unreachable: "},
  };
  serve(kOctaSpaceApiHost, "/services/compute",
        [] { return ScriptedServer::Response{.body = kOctaList}; });
  for (const Case& c : cases) {
    serve(kAkashApiHost, "/v1/gpu-prices", [&] { return c.answer; });
    serve(kPacketApiHost, "/api/v2/", [&] { return c.answer; });
    RadarState radar = new_radar_state();
    PacketWatch packet = packet_watch_status(std::string("k"));
    test::run_sync(join_price_fetches(radar, packet, *client_, 5'000));
    const std::string& akash = radar.sources[0].status;
    EXPECT_TRUE(akash.starts_with(c.radar_prefix)) << c.name << ": " << akash;
    EXPECT_TRUE(packet.status.starts_with(c.packet_prefix)) << c.name << ": " << packet.status;
    for (const std::string& text : {akash, packet.status}) {
      EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.find("/api/v2/"), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.find("/v1/gpu-prices"), std::string::npos) << c.name << ": " << text;
    }
    EXPECT_EQ(radar.sources[0].read_at, 0) << c.name;
    EXPECT_EQ(radar.sources[1].read_at, 5'000) << c.name;
    EXPECT_EQ(packet.read_at, 0) << c.name;
  }
}

TEST_F(PriceFetchTest, BothFetchesOfATurn) {
  serve(kAkashApiHost, "/v1/gpu-prices",
        [] { return ScriptedServer::Response{.body = kAkashList}; });
  serve(kOctaSpaceApiHost, "/services/compute",
        [] { return ScriptedServer::Response{.body = kOctaList}; });
  serve(kPacketApiHost, "/api/v2/products", [] {
    return ScriptedServer::Response{
        .body = R"({"data":[{"name":"RTX 4090","pricePerHourCents":45,"available":true}]})"};
  });
  RadarState radar = new_radar_state();
  PacketWatch packet = packet_watch_status(std::string("k"));
  test::run_sync(join_price_fetches(radar, packet, *client_, 5'000));
  EXPECT_EQ(radar.sources[0].read_at, 5'000);
  EXPECT_EQ(radar.sources[1].read_at, 5'000);
  EXPECT_EQ(packet.status, "watch only · 1 products read");
  ASSERT_EQ(packet.products.size(), 1u);
  EXPECT_EQ(packet.products[0].model, "RTX 4090");
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST_F(PriceFetchTest, TaskTurnsAndTheEnginesCopy) {
  std::atomic<int> akash_status{200};
  serve(kAkashApiHost, "/v1/gpu-prices", [&] {
    return ScriptedServer::Response{.status = akash_status.load(), .body = kAkashList};
  });
  serve(kOctaSpaceApiHost, "/services/compute",
        [] { return ScriptedServer::Response{.body = kOctaList}; });
  RadarState radar = new_radar_state();
  PacketWatch packet = packet_watch_status(std::nullopt);
  PriceWatchView view = new_price_watch(radar, packet);
  ASSERT_TRUE(view.shared);
  EXPECT_EQ(view.radar.sources.size(), 2u);
  EXPECT_EQ(view.packet_status,
            "watch only · add ZORV_PACKET_API_KEY to zorv.env to see Packet prices");
  EXPECT_FALSE(view.packet_has_key);
  SharedPriceWatch& shared = *view.shared;

  test::run_sync(price_watch_turn(radar, packet, *client_, shared, 1'000));
  EXPECT_EQ(shared.stamp(), 1u);
  test::run_sync(price_watch_turn(radar, packet, *client_, shared, 1'005));  // nothing due
  EXPECT_EQ(shared.stamp(), 1u);

  // While the task holds the lock the old copy stays (the stamp moves on as the hold ends).
  bool copied_while_held = true;
  shared.update([&](PriceWatch&) {
    std::thread engine([&] { copied_while_held = refresh_shared_copy(view); });
    engine.join();
  });
  EXPECT_FALSE(copied_while_held);
  EXPECT_EQ(view.changes_seen, 0u);
  view.radar.alert_memory[{RadarKind::Akash, "RTX 4090"}] = 900;
  EXPECT_TRUE(refresh_shared_copy(view));
  EXPECT_EQ(view.changes_seen, 2u);
  EXPECT_EQ(view.radar.sources[0].read_at, 1'000);
  EXPECT_EQ(view.radar.alert_memory.size(), 1u);
  EXPECT_FALSE(refresh_shared_copy(view));  // the counter did not move

  akash_status = 500;  // a failed attempt stamps its try: a change, the rows kept
  test::run_sync(price_watch_turn(radar, packet, *client_, shared, 1'900));
  EXPECT_EQ(shared.stamp(), 3u);
  EXPECT_TRUE(refresh_shared_copy(view));
  EXPECT_EQ(view.radar.sources[0].read_at, 1'000);
  EXPECT_EQ(view.radar.sources[0].rows.size(), 1u);
  EXPECT_EQ(view.radar.sources[0].status,
            "watch only · could not read Akash's price list (it answered 500)");
}

TEST_F(PriceFetchTest, NoTaskUnderASandboxSwitch) {
  env_set("ZORV_SIM_API", "");
  reset_sim_api_base_for_tests();
  test::EnvGuard key{{std::string(kPacketKeySetting)}};
  env_set(kPacketKeySetting, "pk");
  PriceWatchView view = start_watch(client_);
  EXPECT_TRUE(view.packet_has_key);
  EXPECT_EQ(view.packet_status, "watch only · waiting for the first price list");
  EXPECT_EQ(view.radar.sources[0].status, "watch only · waiting for the first price list");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(view.shared->stamp(), 0u);
}

}  // namespace
}  // namespace zorv
