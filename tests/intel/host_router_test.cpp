// The host-earnings router, the agreed-rate setting and the card-name key.
#include "intel/host_router.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/card_names.hpp"
#include "intel/price_watch.hpp"

namespace zorv {
namespace {

TEST(CardNames, OneKeyPerCard) {
  struct Case {
    std::string in;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{{" NVIDIA GeForce RTX 4090 ", "RTX4090"},
                                         {"nvidia-geforce-rtx-4090", "RTX4090"},
                                         {"rtx_4090", "RTX4090"},
                                         {"H100 SXM", "H100SXM"},
                                         {"RTX 4090 é", "RTX4090"}})
    EXPECT_EQ(normalize_gpu_name(c.in), c.key) << c.in;
}

TEST(HostRates, SettingPieces) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;  // "venue|model|rate"
  };
  std::string many;
  for (int i = 0; i < 41; ++i) many += "v" + std::to_string(i) + ":RTX 4090=0.5;";
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("v" + std::to_string(i) + "|RTX 4090|0.5");
  const std::vector<Case> cases = {
      {"salad:RTX 4090=0.35; Vast:RTX 4090=0.40",
       {"SaladCloud|RTX 4090|0.35", "Vast|RTX 4090|0.4"}},
      {"tensordock:rtx4090=0.3,TensorDock:RTX 4090=0.5", {"TensorDock|rtx4090|0.3"}},
      {"a:b=c=0.5", {}},
      {"a:b=0;a:c=100.01;" + std::string(41, 'x') + ":d=1;packetai:H100=2", {"Packet|H100|2"}},
      {"no rate;venue only=1;:x=1", {}},
      // The web-domain form of the Packet API's host names Packet too.
      {"Packet.AI:A100=1.5;packet:a100=2", {"Packet|A100|1.5"}},
      {many, forty},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const HostRate& r : parse_host_rates_text(c.text))
      got.push_back(r.venue + "|" + r.model + "|" + fmt::format("{}", r.usd_hour));
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

Json table_row(std::string model, std::optional<double> host, std::optional<double> mine) {
  Json r = Json::object();
  r["model"] = std::move(model);
  r["yours"] = true;
  r["count"] = 1;
  if (host) r["host_usd"] = *host;
  if (mine) r["mine_usd"] = *mine;
  return r;
}

TEST(HostRouter, Routes) {
  const std::vector<HostRate> rates = {{"Vast", "RTX 3080", 0.25}};
  std::vector<Json> table = {table_row("RTX 4090", 5.0, 5.0), table_row("RTX 3090", 5.0, 4.0),
                             Json::object()};
  const std::vector<RadarPriceRow> radar = {{RadarKind::Akash, "NVIDIA RTX 4090", 0.30, 1},
                                            {RadarKind::Akash, "RTX 4090", 0.50, 1},
                                            {RadarKind::Akash, "rtx4090", 0.40, 2}};
  const std::vector<Json> rows = gpu_host_prices(table, radar, {}, rates);
  ASSERT_EQ(rows.size(), 4u);
  // 4090: Akash 0.40 × 24 × 0.8 = 7.68 beats Clore 5 and mining 5.
  EXPECT_EQ(rows[0]["route"], "Akash");
  EXPECT_NEAR(rows[0]["route_usd"].get<double>(), 7.68, 1e-9);
  EXPECT_EQ(rows[0]["markets"].size(), 2u);
  EXPECT_EQ(rows[0]["markets"][1]["name"], "Clore");
  // 3090: Clore 5 against mining 4 gives +25 %.
  EXPECT_EQ(rows[1]["route"], "Clore");
  EXPECT_NEAR(rows[1]["route_edge"].get<double>(), 25, 1e-9);
  // A row without a model gets none of the router's keys.
  EXPECT_FALSE(rows[2].contains("route"));
  // The agreed-rate model gets its own row.
  EXPECT_EQ(rows[3]["model"], "RTX 3080");
  EXPECT_EQ(rows[3]["yours"], false);
  EXPECT_EQ(rows[3]["route"], "Vast");
  EXPECT_TRUE(rows[3]["route_edge"].is_null());
  EXPECT_EQ(rows[3]["markets"][0]["live"], false);

  const std::vector<Json> mining = gpu_host_prices({table_row("RTX 4090", 5.0, 5.0)}, {}, {}, {});
  EXPECT_EQ(mining[0]["route"], "Mining");
  EXPECT_EQ(mining[0]["route_edge"].get<double>(), 0);

  std::vector<const Json*> shown;
  for (const Json& r : rows) shown.push_back(&r);
  shown.push_back(&mining[0]);
  EXPECT_EQ(
      route_rows_json(shown),
      (std::vector<std::string>{"RTX 4090 → Akash $7.68/day (+54% vs mining) · 2 market(s) priced",
                                "RTX 3090 → Clore $5.00/day (+25% vs mining) · 1 market(s) priced",
                                "? →  $0.00/day · 0 market(s) priced",
                                "RTX 3080 → Vast $6.00/day · 1 market(s) priced",
                                "RTX 4090 → Mining $5.00/day · 1 market(s) priced"}));
}

TEST(HostRouter, SaladPricesAreUnrankedRenterPrices) {
  const std::vector<SaladPricePair> salad = {
      {"RTX 4090", 0.30}, {"rtx4090", 0.20}, {"RTX 4090", 0.25}, {"RTX 3090", -1}};
  const std::vector<Json> rows = gpu_host_prices(
      {table_row("RTX 4090", 5.0, 5.0), table_row("RTX 3090", 5.0, 4.0)}, {}, {}, {}, salad);
  ASSERT_EQ(rows[0]["unranked"].size(), 1u);
  const Json& entry = rows[0]["unranked"][0];
  EXPECT_EQ(entry["name"], "SaladCloud");
  EXPECT_NEAR(entry["renter_usd"].get<double>(), 0.25 * 24, 1e-9);
  EXPECT_EQ(entry["fee"], "host share not published");
  EXPECT_EQ(rows[0]["route"], "Mining");  // an unranked price never routes
  EXPECT_EQ(rows[1]["unranked"], Json::array());
}

}  // namespace
}  // namespace zorv
