#include "market/auto_status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zorv {
namespace {

struct Reading {
  int64_t id;
  bool fresh = true;
  bool offer = true;
  double margin = 0.2;
};

struct AutoCase {
  const char* name;
  uint32_t needed;
  std::vector<Reading> readings;
  std::vector<bool> changed;  // per update
  bool armed_at_end;
  uint32_t streak_at_end;
};

TEST(AutoStatusTable, ArmingAndResets) {
  const std::vector<AutoCase> cases = {
      {"0 needed acts as 1", 0, {{1}}, {true}, true, 1},
      {"identities 1 1 2 3 with 3 needed",
       3,
       {{1}, {1}, {2}, {3}},
       {false, false, false, true},
       true,
       3},
      {"stale after armed reports one change",
       1,
       {{1}, {2, false}, {3, false}},
       {true, true, false},
       false,
       0},
      {"below the minimum resets", 1, {{1}, {2, true, true, 0.01}}, {true, true}, false, 0},
      {"margin equal to the minimum clears it", 1, {{1, true, true, 0.05}}, {true}, true, 1},
      {"no offer resets", 2, {{1}, {2, true, false}}, {false, false}, false, 0},
      {"NaN margin is no usable offer", 1, {{1, true, true, std::nan("")}}, {false}, false, 0},
  };
  for (const AutoCase& c : cases) {
    AutoStatus s;
    for (size_t i = 0; i < c.readings.size(); ++i) {
      const Reading& r = c.readings[i];
      EXPECT_EQ(auto_offer_reason(s, "Clore", r.offer, r.margin, r.id, r.fresh, 0.05, c.needed),
                c.changed[i])
          << c.name << ", update " << i;
    }
    EXPECT_EQ(s.armed, c.armed_at_end) << c.name;
    EXPECT_EQ(s.streak, c.streak_at_end) << c.name;
  }
}

TEST(AutoStatusTable, Texts) {
  AutoStatus s;
  EXPECT_EQ(auto_status_line(s), "AUTO: waiting - waiting for the first reading");
  EXPECT_EQ(auto_status_json(s)["why"], "");
  EXPECT_TRUE(auto_status_json(s)["best_margin"].is_null());
  auto_offer_reason(s, "Braiins", true, 0.1234, 1, true, 0.05, 2);
  EXPECT_EQ(s.reason,
            "the best offer on Braiins earns +12.3% after every fee; confirming (1 of 2 readings)");
  EXPECT_EQ(*auto_waiting_line(s), "AUTO: waiting - " + s.reason);
  auto_offer_reason(s, "Braiins", true, 0.1234, 2, true, 0.05, 2);
  EXPECT_EQ(s.reason, "the best offer on Braiins earns +12.3% after every fee (needs +5.0%)");
  EXPECT_FALSE(auto_waiting_line(s));
  EXPECT_EQ(auto_status_line(s), "AUTO: armed - " + s.reason);
  s.acting = true;
  const Json j = auto_status_json(s);
  EXPECT_EQ(j["state"], "acting");
  EXPECT_DOUBLE_EQ(j["best_margin"].get<double>(), 12.34);
  EXPECT_EQ(j["need"], 2);
  EXPECT_EQ(j["streak"], 2);
  auto_offer_reason(s, "Braiins", true, 0.01, 3, true, 0.05, 2);
  EXPECT_EQ(s.reason,
            "the best offer on Braiins earns +1.0% after every fee (needs +5.0%), so ZORV places "
            "nothing new");
  auto_offer_reason(s, "Braiins", false, 0.2, 4, true, 0.05, 2);
  EXPECT_TRUE(auto_status_json(s)["best_margin"].is_null());
  EXPECT_EQ(s.reason, "no offer on Braiins passes ZORV's rules, so ZORV places nothing new");
  auto_offer_reason(s, "Braiins", true, 0.2, 5, false, 0.05, 2);
  EXPECT_EQ(s.reason,
            "Braiins's data is stale or unreadable, so ZORV places nothing until it is fresh");
}

TEST(AutoStatusTable, StreakStopsAtAThousand) {
  AutoStatus s;
  for (int64_t i = 1; i <= 1500; ++i) auto_offer_reason(s, "Vast", true, 0.3, i, true, 0.1, 3);
  EXPECT_EQ(s.streak, 1000u);
  EXPECT_TRUE(s.armed);
}

}  // namespace
}  // namespace zorv
