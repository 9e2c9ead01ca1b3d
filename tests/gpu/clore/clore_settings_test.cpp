#include "gpu/clore/clore_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "support/env_guard.hpp"

namespace zorv {
namespace {

const std::vector<std::string> kCloreNames = {"ZORV_CLORE_COIN",
                                              "ZORV_CLORE_MIN_MARGIN_PCT",
                                              "ZORV_CLORE_MIN_RELIABILITY",
                                              "ZORV_CLORE_MAX_GPUS",
                                              "ZORV_CLORE_HOLD_HOURS",
                                              "ZORV_CLORE_KEY",
                                              "ZORV_CLORE_AUTOBID",
                                              "ZORV_CLORE_AUTOSTOP",
                                              "ZORV_CLORE_MAX_SATS_DAY",
                                              "ZORV_CLORE_AUTORENT",
                                              "ZORV_CLORE_MAX_RENTALS",
                                              "ZORV_CLORE_MAX_CREATES_DAY",
                                              "ZORV_CLORE_BUDGET_SATS_DAY",
                                              "ZORV_CLORE_WORKER"};

TEST(CloreSettings, Defaults) {
  test::EnvGuard guard(kCloreNames);
  for (const std::string& n : kCloreNames) env_unset(n);
  const CloreSettings s = load_clore_settings();
  EXPECT_EQ(s.coin, "PRL");
  EXPECT_EQ(s.min_margin, 0.15);
  EXPECT_EQ(s.min_reliability, 0.90);
  EXPECT_EQ(s.hold_hours, 6);
  EXPECT_EQ(s.max_gpus, 8u);
  EXPECT_EQ(s.max_sats_day, 150000);
  EXPECT_EQ(s.budget_sats_day, 500000);
  EXPECT_EQ(s.max_rentals, 1u);
  EXPECT_EQ(s.max_creates_day, 4u);
  EXPECT_TRUE(s.autobid);
  EXPECT_TRUE(s.autostop);
  EXPECT_FALSE(s.autorent);
  EXPECT_EQ(s.api_key, std::nullopt);
  EXPECT_EQ(s.worker, "cloreai");
}

TEST(CloreSettings, Values) {
  struct Case {
    const char* name;
    const char* value;
    void (*check)(const CloreSettings&);
  };
  // The rent rules' cases are in rent_settings_test; the coin here shows Clore takes them.
  const Case cases[] = {
      {"ZORV_CLORE_COIN", "  auto ", [](const CloreSettings& s) { EXPECT_EQ(s.coin, "AUTO"); }},
      {"ZORV_CLORE_AUTOBID", "false", [](const CloreSettings& s) { EXPECT_TRUE(s.autobid); }},
      {"ZORV_CLORE_AUTOBID", " 0 ", [](const CloreSettings& s) { EXPECT_FALSE(s.autobid); }},
      {"ZORV_CLORE_AUTOSTOP", "0", [](const CloreSettings& s) { EXPECT_FALSE(s.autostop); }},
      {"ZORV_CLORE_AUTORENT", "yes", [](const CloreSettings& s) { EXPECT_FALSE(s.autorent); }},
      {"ZORV_CLORE_AUTORENT", " 1 ", [](const CloreSettings& s) { EXPECT_TRUE(s.autorent); }},
      {"ZORV_CLORE_MAX_CREATES_DAY", "0",
       [](const CloreSettings& s) { EXPECT_EQ(s.max_creates_day, 0u); }},
      {"ZORV_CLORE_MAX_RENTALS", "3.7",
       [](const CloreSettings& s) { EXPECT_EQ(s.max_rentals, 3u); }},
      {"ZORV_CLORE_MAX_SATS_DAY", "1,000,000",
       [](const CloreSettings& s) { EXPECT_EQ(s.max_sats_day, 1000000); }},
      {"ZORV_CLORE_BUDGET_SATS_DAY", "1e12",
       [](const CloreSettings& s) { EXPECT_EQ(s.budget_sats_day, 1e11); }},
      {"ZORV_CLORE_KEY", "   ", [](const CloreSettings& s) { EXPECT_EQ(s.api_key, std::nullopt); }},
      {"ZORV_CLORE_KEY", " k-1 ", [](const CloreSettings& s) { EXPECT_EQ(s.api_key, "k-1"); }},
      {"ZORV_CLORE_KEY", "dpapi:x",
       [](const CloreSettings& s) { EXPECT_EQ(s.api_key, std::nullopt); }},
      {"ZORV_CLORE_WORKER", " Rig7 ", [](const CloreSettings& s) { EXPECT_EQ(s.worker, "Rig7"); }},
      {"ZORV_CLORE_WORKER", "", [](const CloreSettings& s) { EXPECT_EQ(s.worker, "cloreai"); }},
  };
  test::EnvGuard guard(kCloreNames);
  for (const Case& c : cases) {
    for (const std::string& n : kCloreNames) env_unset(n);
    env_set(c.name, c.value);
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    c.check(load_clore_settings());
  }
}

KryptexAlgoRow rate(const char* ticker, double revenue, double power = 0) {
  return KryptexAlgoRow{ticker, "", 1e9, power, revenue};
}

TEST(CloreSettings, Verdicts) {
  CloreSettings prl;
  CloreSettings any;
  any.coin = "AUTO";
  const CloreListing one{.usd_day_gpu = 1.00, .gpus = 1, .reliability = 0.99, .power_limit = 0};
  CloreListing capped = one;
  capped.power_limit = 200;
  CloreListing shaky = one;
  shaky.reliability = 0.5;
  CloreListing dear = one;
  dear.usd_day_gpu = 5;
  struct Case {
    const char* name;
    CloreListing offer;
    std::optional<std::vector<KryptexAlgoRow>> values;
    const CloreSettings& settings;
    const char* verdict;
    const char* coin;
    double margin;
  };
  const std::vector<KryptexAlgoRow> pearl{rate("PRL", 2.00, 350)};
  const Case cases[] = {
      {"worked", one, pearl, prl, "profitable", "PRL", 0.7269},
      {"power-limited", capped, pearl, prl, "power-limited", "PRL", -0.0132},
      {"no data", one, std::nullopt, prl, "no Kryptex data", "PRL", -1},
      {"empty", one, std::vector<KryptexAlgoRow>{}, prl, "no Kryptex data", "PRL", -1},
      {"other coin", one, std::vector<KryptexAlgoRow>{rate("XMR", 5)}, prl,
       "coin not mined by this card", "PRL", -1},
      {"low reliability", shaky, pearl, prl, "low reliability", "PRL", 0.7269},
      {"too expensive", dear, pearl, prl, "too expensive", "PRL", -0.6334},
      {"auto tie", one, std::vector<KryptexAlgoRow>{rate("PRL", 2.0), rate("XMR", 2.0)}, any,
       "profitable", "XMR", 0.7269},
  };
  for (const Case& c : cases) {
    const CardVerdict v = gpu_card_verdict(c.offer, c.values, c.settings);
    EXPECT_STREQ(v.verdict, c.verdict) << c.name;
    EXPECT_EQ(v.coin, c.coin) << c.name;
    EXPECT_NEAR(v.margin, c.margin, 1e-4) << c.name;
    EXPECT_EQ(v.profitable, std::string(c.verdict) == "profitable") << c.name;
  }
  // The worked example's figures; a 100 W limit on a 400 W card is floored at 0.3.
  const CardVerdict worked = gpu_card_verdict(one, pearl, prl);
  EXPECT_NEAR(worked.revenue_usd_day, 1.94, 1e-12);
  CloreListing low = one;
  low.power_limit = 100;
  EXPECT_NEAR(gpu_card_verdict(low, std::vector<KryptexAlgoRow>{rate("PRL", 2.0, 400)}, prl)
                  .revenue_usd_day,
              0.3 * 1.94, 1e-12);
  CloreListing edge = one;
  edge.power_limit = 315;  // exactly 0.9 x 350: no cap
  EXPECT_NEAR(gpu_card_verdict(edge, pearl, prl).revenue_usd_day, 1.94, 1e-12);
  // GPU count 0 counts 1, and hold hours under 1 use 1 in the start-up term only.
  CloreSettings short_hold;
  short_hold.hold_hours = 0.5;
  CloreListing none = one;
  none.gpus = 0;
  const double cost = (1 + 0.1 / 0.5) * (1.025 + 0.48);
  EXPECT_NEAR(gpu_card_verdict(none, pearl, short_hold).margin, 1.94 / cost - 1, 1e-12);
}

}  // namespace
}  // namespace zorv
