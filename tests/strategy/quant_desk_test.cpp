#include "strategy/quant_desk.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zorv {
namespace {

TEST(QuantDesk, FreshModel) {
  EXPECT_EQ(write_json(quant_desk_json(QuantModel{})),
            R"({"bocpd":null,"forecast":null,"kalman":null,"ou":null,"samples":0})");
}

TEST(QuantDesk, Parts) {
  QuantModel m;
  for (int i = 0; i < 120; ++i)
    update_quant_model(m, 1700000000 + 600 * i, 0.45 + 0.002 * std::sin(i * 0.9));
  const Json j = quant_desk_json(m);
  EXPECT_EQ(j["samples"], Json(120));
  ASSERT_TRUE(j["bocpd"].is_object());
  EXPECT_TRUE(j["bocpd"]["p6h"].is_number());
  EXPECT_TRUE(j["kalman"].is_null());
  ASSERT_TRUE(j["forecast"].is_object()) << write_json(j);
  EXPECT_LE(j["forecast"]["lo"].get<double>(), j["forecast"]["hi"].get<double>());
  EXPECT_EQ(j["forecast"]["n"], Json(m.scored));

  m.changepoints->run_probs = std::vector<double>(10, 0.1);
  EXPECT_NEAR(quant_desk_json(m)["bocpd"]["p6h"].get<double>(), 1.0, 1e-9);
  m.fast_fit = OuFit{1, 0.45, 0.002, 0.69, -3};
  m.slow_fit.reset();
  const Json ou = quant_desk_json(m)["ou"];
  EXPECT_EQ(ou["sig"], true);
  EXPECT_TRUE(ou["slow_sig"].is_null());
  EXPECT_TRUE(ou["slow_half_life_h"].is_null());
}

TEST(QuantDesk, CoverageFromTwentyHits) {
  QuantModel m;
  m.delivery = KalmanDelivery{};
  for (int i = 0; i < 19; ++i) m.delivery->band.hits.push_back(i < 16);
  EXPECT_TRUE(quant_desk_json(m)["kalman"]["coverage"].is_null());
  m.delivery->band.hits.push_back(false);
  EXPECT_DOUBLE_EQ(quant_desk_json(m)["kalman"]["coverage"].get<double>(), 0.8);
}

TEST(QuantDesk, SkillFromTheThirtiethScore) {
  QuantModel m;
  for (int i = 0; i < 20; ++i) m.forecast_band.scores.push_back(1.0);
  m.pending.push_back(PendingForecast{});
  m.pending.back().price = 0.45;
  m.baseline_loss = 2;
  m.forecast_loss = 1;
  m.scored = 29;
  EXPECT_TRUE(quant_desk_json(m)["forecast"]["skill"].is_null());
  m.scored = 30;
  EXPECT_DOUBLE_EQ(quant_desk_json(m)["forecast"]["skill"].get<double>(), 0.5);
}

}  // namespace
}  // namespace zorv
