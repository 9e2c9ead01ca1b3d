#include "gpu/clore/clore_agent.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600 + 12 * 3600;  // noon of a UTC day
constexpr int64_t kToday = kNow / 86'400;

TEST(CloreAgent, HoldsRentalsOnlyWithAKeyAndSomethingOfTheProgramsInTheMemory) {
  struct Case {
    const char* name;
    std::function<void(CloreAgent&)> set;
    bool holds;
  };
  const Case cases[] = {
      {"key, empty memory", [](CloreAgent&) {}, false},
      {"own order", [](CloreAgent& a) { a.memory.own.insert(7); }, true},
      {"pending request", [](CloreAgent& a) { a.memory.pending[5] = PendingRental{}; }, true},
      {"memory distrusted", [](CloreAgent& a) { a.memory.distrust_reason = "damaged"; }, true},
      {"claim before the first read",
       [](CloreAgent& a) {
         a.memory.claims.push_back({5, 1});
       },
       true},
      {"claim after a read",
       [](CloreAgent& a) {
         a.memory.claims.push_back({5, 1});
         a.memory.reconciled_since_start = true;
       },
       false},
      {"own order, no key",
       [](CloreAgent& a) {
         a.memory.own.insert(7);
         a.api_key.reset();
       },
       false},
  };
  for (const Case& c : cases) {
    CloreAgent agent;
    agent.api_key = "k";
    c.set(agent);
    EXPECT_EQ(clore_holds_rentals(agent), c.holds) << c.name;
  }
}

TEST(CloreAgent, TheMemoryShowsInThePublishedBlock) {
  CloreMemory m;
  m.books = CloreDayBooks{kToday, 0.0002, 0.0003, 2};
  m.worker_seen = true;
  m.delivery["RTX 4090"] = 0.9;
  m.rivals[11] = RivalSighting{3.5, 2, kNow, std::nullopt};
  m.rivals[12] = RivalSighting{1.0, 0, kNow, std::nullopt};
  m.rival_records["11"] = RivalStats{3.0, 0, 3.3, {}};
  m.bandit.a[1] = 4;
  push_clore_event(m, kNow, "first", false);
  push_clore_event(m, kNow + 1, "second", true);

  GpuCommon gpu;
  CloreVenue v;
  push_venue_event(v, kNow - 5, "earlier", false);
  lend_clore_memory(gpu, v, m);
  EXPECT_EQ(v.day, kToday);
  EXPECT_DOUBLE_EQ(v.charged, 0.0002);
  EXPECT_DOUBLE_EQ(v.credited, 0.0003);
  EXPECT_EQ(v.day_rentals, 2);
  EXPECT_TRUE(v.worker_seen);
  EXPECT_EQ(gpu.delivery, m.delivery);
  EXPECT_EQ(v.realisation, m.delivery);
  ASSERT_EQ(v.profiles.size(), 2u);
  EXPECT_EQ(v.profiles[0].server, 11);
  EXPECT_EQ(v.profiles[0].rival_fights, 2u);
  EXPECT_EQ(v.rival_brackets, std::vector<double>{3.3});
  EXPECT_EQ(v.bandit.a[1], 4);
  EXPECT_EQ(v.rival_records.size(), 1u);
  ASSERT_EQ(v.events.size(), 3u);
  EXPECT_EQ(v.events[1].text, "first");
  EXPECT_EQ(v.events[2].text, "second");
  EXPECT_TRUE(v.events[2].urgent);
  EXPECT_EQ(v.events[2].at, kNow + 1);
  EXPECT_EQ(v.event_counter, 3u);
  EXPECT_TRUE(m.events.empty()) << "each event moves once";
  lend_clore_memory(gpu, v, m);
  EXPECT_EQ(v.event_counter, 3u);

  // A factor the watch task learned goes into the memory, to be saved.
  gpu.delivery["RTX 3090"] = 0.7;
  v.intel_changed = true;
  lend_clore_memory(gpu, v, m);
  EXPECT_EQ(m.delivery.at("RTX 3090"), 0.7);
  EXPECT_TRUE(m.intel_changed);
  EXPECT_FALSE(v.intel_changed);
}

TEST(CloreAgent, LossCapDay) {
  struct Case {
    const char* name;
    int64_t day;
    bool seen;
    const char* coin;
    bool kryptex;
    double want;
  };
  const Case cases[] = {
      {"today, all conditions", kToday, true, "PRL", true, 0.0001},
      {"coin AUTO counts the charge only", kToday, true, "AUTO", true, -0.0002},
      {"worker unseen", kToday, false, "PRL", true, -0.0002},
      {"no Kryptex pool", kToday, true, "PRL", false, -0.0002},
      {"another day", kToday - 1, true, "PRL", true, 0},
  };
  for (const Case& c : cases) {
    CloreVenue v;
    v.day = c.day;
    v.charged = 0.0002;
    v.credited = 0.0003;
    v.worker_seen = c.seen;
    EXPECT_NEAR(clore_loss_cap_day(v, c.coin, kNow, c.kryptex), c.want, 1e-12) << c.name;
  }
}

TEST(CloreAgent, LoadReadsTheIntelFileAndSeedsTheRandomState) {
  test::TempDir tmp;
  test::ScopedChdir cd(tmp.path());
  set_sim_clock_ms(kNow * 1000);
  test::write_text(std::string(kCloreIntelFile),
                   R"({"bandit":{"a":[1,5,1,1,1],"b":[1,2,1,1,1]},"books":{"day":)" +
                       std::to_string(kToday) + R"(,"charged":0.0001,"credited":0,"rentals":1}})");
  const CloreAgent agent = load_clore_agent();
  set_sim_clock_ms(0);
  EXPECT_EQ(agent.memory.bandit.a[1], 5);
  EXPECT_EQ(agent.memory.books.day, kToday);
  EXPECT_EQ(agent.bandit_rng, headroom_seed(kNow, 0));
  EXPECT_EQ(agent.coin, "PRL");
  CloreAgent copy;
  copy.memory.own.insert(3);
  copy = load_clore_settings();
  EXPECT_TRUE(copy.memory.own.contains(3)) << "new settings keep the memory";
}

}  // namespace
}  // namespace zorv
