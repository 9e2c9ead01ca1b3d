#include <gtest/gtest.h>

#include "gpu/card_names.hpp"
#include "gpu/watch/gpu_venue_state.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600;

void rates(GpuVenueState& s, const std::string& card, std::vector<KryptexAlgoRow> rows) {
  s.card_rates[*gpu_model_slug(card)] = KryptexCardRates{kNow, std::move(rows)};
}

const Json* row_named(const std::vector<Json>& rows, std::string_view model) {
  for (const Json& r : rows)
    if (r["model"] == model) return &r;
  return nullptr;
}

TEST(CloreTable, HostVastAndMiningFigures) {
  GpuVenueState s;
  const std::string k4090 = *gpu_model_slug("RTX 4090");
  const std::string k3090 = *gpu_model_slug("RTX 3090");
  s.clore.rented_prices[k4090] = {4.0, 1.0, 3.0, 2.0};
  s.clore.rented_prices[k3090] = {1.0, 2.0};  // two prices give no row
  rates(s, "RTX 4090", {{"XMR", "", 1, 0, 1.0}, {"PRL", "", 1, 0, 2.0}});
  rates(s, "RTX 3090", {{"PRL", "", 1, 0, 1.0}});
  const std::string m4090 = normalize_gpu_name("RTX 4090");
  s.market.host_prices.prices[m4090] = {8, 7, 6, 5, 4, 3, 2, 1};
  s.market.host_prices.searched_at[m4090] = kNow - 5;
  s.market.host_prices.prices[normalize_gpu_name("H100 SXM")] = {40, 48};
  const std::vector<Json> rows = clore_table_json(s);
  ASSERT_EQ(rows.size(), 2u);
  const Json& r = rows[0];
  EXPECT_EQ(r["model"], "RTX 4090");
  EXPECT_DOUBLE_EQ(r["host_usd"].get<double>(), 2.4);
  EXPECT_EQ(r["rented"], 4);
  EXPECT_DOUBLE_EQ(r["vast_usd"].get<double>(), 2.25);
  EXPECT_DOUBLE_EQ(r["vast_ask_usd_hour"].get<double>(), 0.125);
  EXPECT_EQ(r["vast_n"], 8);
  EXPECT_EQ(r["vast_read_at"], kNow - 5);
  EXPECT_EQ(r["coin"], "PRL");
  EXPECT_DOUBLE_EQ(r["mine_usd"].get<double>(), 1.94);
  EXPECT_EQ(r["best"], "Clore");
  EXPECT_NEAR(r["edge"].get<double>(), (2.4 / 1.94 - 1) * 100, 1e-9);
  EXPECT_EQ(r["yours"], false);
  EXPECT_EQ(rows[1]["model"], "H100 SXM");
  EXPECT_EQ(rows[1]["ai_only"], true);
  EXPECT_EQ(rows[1]["best"], "Vast");
  EXPECT_FALSE(row_named(rows, "RTX 3090"));
}

TEST(CloreTable, YourModelsComeFirstAndTheListIsCapped) {
  GpuVenueState s;
  s.rent.coin = "PRL";
  s.clore.own_gpus = {OwnGpuEntry{"other:Mystery GPU", "Mystery GPU", 2}};
  // Nine mined models rented on Clore: seven are listed beside yours, by edge.
  int i = 0;
  for (std::string_view card : known_gpu_models()) {
    if (i == 9) break;
    const std::optional<std::string> slug = gpu_model_slug(card);
    ASSERT_TRUE(slug) << card;
    const std::string key = *slug;
    s.clore.rented_prices[key] = {1.0 + i, 1.0 + i, 1.0 + i};
    s.card_rates[key] = KryptexCardRates{kNow, {{"XMR", "", 1, 0, 1.0}, {"ETC", "", 1, 0, 0.5}}};
    ++i;
  }
  // A card rented on Clore without Kryptex revenue is dropped.
  // The H200 has no model key of ours: the key is the one Clore's card name gives.
  s.clore.rented_prices["nvidia-h200"] = {5, 5, 5};
  const std::vector<Json> rows = clore_table_json(s);
  ASSERT_EQ(rows.size(), 8u) << "yours count among the eight";
  EXPECT_EQ(rows[0]["model"], "Mystery GPU");
  EXPECT_EQ(rows[0]["yours"], true);
  EXPECT_EQ(rows[0]["best"], "");
  EXPECT_TRUE(rows[0]["edge"].is_null());
  EXPECT_EQ(rows[0]["supported"], false);
  EXPECT_EQ(rows[1]["coin"], "XMR") << "without PRL the best-earning coin";
  for (size_t r = 2; r < rows.size(); ++r)
    EXPECT_GE(rows[r - 1]["edge"].get<double>(), rows[r]["edge"].get<double>());
  EXPECT_FALSE(row_named(rows, "NVIDIA H200"));
}

TEST(CloreTable, RivalEdge) {
  CloreVenue v;
  CloreOffer o;
  o.server = 3;
  o.gpus = 2;
  o.usd_day_gpu = 100;
  o.btc_day = 0.0024;
  o.margin = 0.30;
  EXPECT_FALSE(clore_rival_edge(v, o, kNow));
  v.rivals[3] = RivalSighting{.max_usd = 220, .last_ts = kNow - 3 * 86'400};
  const auto edge = clore_rival_edge(v, o, kNow);
  ASSERT_TRUE(edge);
  EXPECT_DOUBLE_EQ(edge->first, 110);
  EXPECT_NEAR(edge->second * 100, 17.0, 0.05);
  v.rivals[3].last_ts = kNow - 8 * 86'400;
  EXPECT_FALSE(clore_rival_edge(v, o, kNow)) << "8 days old";
  v.rivals[3] = RivalSighting{.max_usd = 150, .last_ts = kNow};
  EXPECT_FALSE(clore_rival_edge(v, o, kNow)) << "the offer already beats it";
}

}  // namespace
}  // namespace zorv
