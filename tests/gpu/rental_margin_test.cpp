#include "gpu/rental_margin.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace zorv {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(RentalMargin, StartupFactor) {
  struct Case {
    double startup;
    double hold;
    double factor;
  };
  const Case cases[] = {
      {kVastStartupHours, 6, 1 + 0.13333333333333333 / 6},
      {kVastStartupHours, 0.5, 1.2666666666666666},
      {kVastStartupHours, 0.25, 1.2666666666666666},  // a hold under half an hour counts 0.5
      {kVastStartupHours, 0, 1.2666666666666666},
      {kVastStartupHours, -3, 1.2666666666666666},
      {kSaladStartupHours, 2, 1 + 1.0 / 24},
      {kVastAutoStartupHours, 6, 1 + 0.6333333333333333 / 6},
      {kCloreStartupHours, 0.5, 1.2},
      {0, 6, 1},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(startup_factor(c.startup, c.hold), c.factor)
        << c.startup << " over " << c.hold << " h";
}

TEST(RentalMargin, Margins) {
  struct Case {
    double net;
    double price;
    double startup;
    double hold;
    std::optional<double> margin;
  };
  const Case cases[] = {
      {1.9012, 1.0, kVastStartupHours, 6, 0.8598695652173916},
      {2, 1, kVastStartupHours, 0.25, 0.5789473684210527},  // the hold counts 0.5
      {2, 1, kVastStartupHours, 0, 0.5789473684210527},
      {4.9, 0.1 * 24, kSaladStartupHours, 2, 0.96},
      {1.2, 0.05 * 24, kOctaStartupHours, 6, -0.021739130434782705},
      {3, 1, kVastAutoStartupHours, 6, 1.7135678391959797},
      {0, 1, kVastStartupHours, 6, -1},
      {-1, 2, 0, 6, -1.5},
      {5, 0, kVastStartupHours, 6, std::nullopt},  // no price, no margin
      {5, -0.5, kVastStartupHours, 6, std::nullopt},
      {5, kNan, kVastStartupHours, 6, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> m = rental_margin(c.net, c.price, c.startup, c.hold);
    ASSERT_EQ(m.has_value(), c.margin.has_value()) << c.net << " at " << c.price;
    if (m)
      EXPECT_NEAR(*m, *c.margin, 1e-12) << c.net << " at " << c.price << ", " << c.hold << " h";
  }
}

}  // namespace
}  // namespace zorv
