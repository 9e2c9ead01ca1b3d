#include "gpu/rent_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.hpp"
#include "support/env_guard.hpp"

namespace zorv {
namespace {

const std::vector<std::string> kRentNames = {"ZORV_CLORE_COIN", "ZORV_CLORE_MIN_MARGIN_PCT",
                                             "ZORV_CLORE_MIN_RELIABILITY", "ZORV_CLORE_MAX_GPUS",
                                             "ZORV_CLORE_HOLD_HOURS"};

TEST(GpuRentSettings, Defaults) {
  test::EnvGuard guard(kRentNames);
  for (const std::string& n : kRentNames) env_unset(n);
  const GpuRentSettings s = load_gpu_rent_settings();
  EXPECT_EQ(s.coin, "PRL");
  EXPECT_EQ(s.min_margin, 0.15);
  EXPECT_EQ(s.min_reliability, 0.90);
  EXPECT_EQ(s.hold_hours, 6);
  EXPECT_EQ(s.max_gpus, 8u);
}

TEST(GpuRentSettings, Values) {
  struct Case {
    const char* name;
    const char* value;
    void (*check)(const GpuRentSettings&);
  };
  const Case cases[] = {
      {"ZORV_CLORE_COIN", "  auto ", [](const GpuRentSettings& s) { EXPECT_EQ(s.coin, "AUTO"); }},
      {"ZORV_CLORE_COIN", "prl", [](const GpuRentSettings& s) { EXPECT_EQ(s.coin, "PRL"); }},
      {"ZORV_CLORE_COIN", "   ", [](const GpuRentSettings& s) { EXPECT_EQ(s.coin, "PRL"); }},
      {"ZORV_CLORE_MAX_GPUS", "2.9", [](const GpuRentSettings& s) { EXPECT_EQ(s.max_gpus, 2u); }},
      {"ZORV_CLORE_MAX_GPUS", "0", [](const GpuRentSettings& s) { EXPECT_EQ(s.max_gpus, 1u); }},
      {"ZORV_CLORE_MAX_GPUS", "1e12",
       [](const GpuRentSettings& s) { EXPECT_EQ(s.max_gpus, 4294967295u); }},
      {"ZORV_CLORE_HOLD_HOURS", "0.1",
       [](const GpuRentSettings& s) { EXPECT_EQ(s.hold_hours, 0.5); }},
      {"ZORV_CLORE_MIN_RELIABILITY", "150",
       [](const GpuRentSettings& s) { EXPECT_EQ(s.min_reliability, 1.0); }},
      {"ZORV_CLORE_MIN_MARGIN_PCT", "-5",
       [](const GpuRentSettings& s) { EXPECT_EQ(s.min_margin, 0.0); }},
      {"ZORV_CLORE_MIN_MARGIN_PCT", "many",
       [](const GpuRentSettings& s) { EXPECT_EQ(s.min_margin, 0.15); }},
  };
  test::EnvGuard guard(kRentNames);
  for (const Case& c : cases) {
    for (const std::string& n : kRentNames) env_unset(n);
    env_set(c.name, c.value);
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    c.check(load_gpu_rent_settings());
  }
}

}  // namespace
}  // namespace zorv
