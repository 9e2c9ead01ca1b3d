// The figures the screen and the snapshot take from the NiceHash modules: each order's end and
// the next order's speed cap.
#include "nicehash/nh_figures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "nicehash/nh_economics.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'800'000'000;

TEST(NhOrderFigures, TheEndAndTheLastDay) {
  struct Case {
    const char* name;
    int64_t end_time;
    std::optional<double> hours_to_end;
    bool ends_within_day;
  };
  const Case cases[] = {
      {"no end", 0, std::nullopt, false},
      {"a day and a second", kNow + 86'401, 86'401 / 3600.0, false},
      {"a day exactly", kNow + 86'400, 24.0, false},
      {"a second under a day", kNow + 86'399, 86'399 / 3600.0, true},
      {"ended", kNow - 7200, -2.0, true},
      // An end before 1970 has no hours to show, yet nothing more is put in.
      {"before 1970", -5, std::nullopt, true},
  };
  for (const Case& c : cases) {
    NhOwnOrder o;
    o.id = "a";
    o.end_time = c.end_time;
    EXPECT_EQ(nh_ends_within_day(o, kNow), c.ends_within_day) << c.name;
    const std::vector<NhOrderFigures> f = nh_order_figures({o}, NiceHashBooks{}, kNow);
    ASSERT_EQ(f.size(), 1u) << c.name;
    EXPECT_EQ(f[0].hours_to_end, c.hours_to_end) << c.name;
    EXPECT_EQ(f[0].ends_within_day, c.ends_within_day) << c.name;
  }
}

TEST(NhSpeedCap, TheNextOrdersCapWithinTheOrderSpeeds) {
  struct Case {
    const char* name;
    double order_limit;
    double max_limit;
    double learned;
    double shown;
  };
  const Case cases[] = {
      {"inside", 0.001, 0.005, 0.003, 0.003},
      {"under the order limit", 0.001, 0.005, 0.0005, 0.001},
      {"over the maximum", 0.001, 0.005, 0.009, 0.005},
      // Settings that cross show the order limit; not a number shows it too.
      {"crossed settings", 0.005, 0.001, 0.003, 0.005},
      {"not a number", 0.001, 0.005, std::nan(""), 0.001},
  };
  for (const Case& c : cases) {
    TradingLimits l;
    l.order_limit_ehs = c.order_limit;
    l.max_limit_ehs = c.max_limit;
    EXPECT_EQ(next_order_speed_cap(c.learned, l), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace zorv
