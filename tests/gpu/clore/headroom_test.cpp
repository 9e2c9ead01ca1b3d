#include "gpu/clore/headroom.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace zorv {
namespace {

TEST(HeadroomBandit, DecayAndLearn) {
  HeadroomBandit b = new_headroom_bandit(builtin_headroom_arms());
  decay_learned_ratios(b, 2, true);
  EXPECT_EQ(b.a, (std::vector<double>{1, 1, 2, 1, 1}));
  EXPECT_EQ(b.b, (std::vector<double>{1, 1, 1, 1, 1}));
  decay_learned_ratios(b, 2, false);
  EXPECT_DOUBLE_EQ(b.a[2], 1.97);
  EXPECT_DOUBLE_EQ(b.b[2], 2);
  HeadroomBandit c = b;
  decay_learned_ratios(c, 5, true);  // forgetting only
  EXPECT_DOUBLE_EQ(c.a[2], (1.97 - 1) * 0.97 + 1);
  EXPECT_DOUBLE_EQ(c.b[2], 1.97);
}

TEST(HeadroomBandit, RoomLimitsTheArms) {
  const HeadroomBandit b = new_headroom_bandit(builtin_headroom_arms());
  uint64_t state = headroom_seed(1700000000, 5);
  std::set<size_t> chosen_small, chosen_none;
  for (int i = 0; i < 200; ++i) {
    chosen_small.insert(choose_headroom(b, state, 0.05));
    chosen_none.insert(choose_headroom(b, state, 0.0));
  }
  EXPECT_EQ(chosen_small, (std::set<size_t>{0, 1}));
  EXPECT_EQ(chosen_none, (std::set<size_t>{0}));
  EXPECT_EQ(choose_headroom(HeadroomBandit{}, state, 1.0), 0u);
}

TEST(HeadroomBandit, ReadKeepsPriorsOnShortArrays) {
  const Json short_arrays = Json::parse(R"({"a":[1,2],"b":[1,2]})");
  EXPECT_EQ(read_headroom_bandit(&short_arrays).a, (std::vector<double>(5, 1.0)));
  const Json good = Json::parse(R"({"a":[1,2,3,4,"x",5],"b":[5,4,3,2,1],"arms":[9]})");
  const HeadroomBandit b = read_headroom_bandit(&good);
  EXPECT_EQ(b.a, (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(b.arms, builtin_headroom_arms());
  EXPECT_EQ(read_headroom_bandit(nullptr).b, (std::vector<double>(5, 1.0)));
  EXPECT_EQ(read_headroom_bandit(&good).a, read_headroom_bandit(&good).a);
  EXPECT_EQ(write_json(headroom_bandit_json(new_headroom_bandit({0.02}))),
            R"({"a":[1.0],"arms":[0.02],"b":[1.0]})");
}

TEST(HeadroomBandit, GammaDraws) {
  uint64_t state = 0;  // a zero seed still varies
  std::set<double> seen;
  for (int i = 0; i < 100; ++i) {
    const double g = sample_gamma(state, 0.5);
    EXPECT_GE(g, 0);
    seen.insert(g);
  }
  EXPECT_GT(seen.size(), 90u);
  double sum = 0;
  for (int i = 0; i < 20000; ++i) sum += sample_gamma(state, 3.0);
  EXPECT_NEAR(sum / 20000, 3.0, 0.1);
  for (int i = 0; i < 1000; ++i) {
    const double u = next_uniform(state);
    EXPECT_GT(u, 0);
    EXPECT_LT(u, 1);
  }
}

TEST(HeadroomSeed, FromTheClock) {
  EXPECT_EQ(headroom_seed(0, 0), 1 ^ kGoldenRatio64);
  EXPECT_EQ(headroom_seed(1, 2), 1000000002ULL ^ kGoldenRatio64);
  EXPECT_EQ(headroom_seed(INT64_MAX / 2, 0), 0x9E3779B97F4A7C14ULL);
}

TEST(RivalStats, WinChance) {
  const std::map<std::string, RivalStats> none;
  const RivalStats r{0.5, 0.6, 0, {}};
  EXPECT_EQ(win_chance_at_price(r, 0.5, none), 1.0);
  EXPECT_NEAR(win_chance_at_price(r, 0.55, none), 0.5, 1e-9);
  EXPECT_EQ(win_chance_at_price(r, 0.6, none), 0.0);
  EXPECT_EQ(win_chance_at_price(RivalStats{0, 0.6, 0, {}}, 0.55, none), 0.5);
  EXPECT_EQ(win_chance_at_price(r, 0, none), 0.5);
  // No usable rival data: the pooled prior at 1.05 is (6/7)(5/6)(4/5).
  const RivalStats only_low{1.0, 0, 0, {}};
  EXPECT_NEAR(win_chance_at_price(only_low, 1.05, none), 4.0 / 7.0, 1e-12);
  std::map<std::string, RivalStats> all = {{"x", RivalStats{1.0, 1.03, 0, {}}}};
  EXPECT_NEAR(win_chance_at_price(only_low, 1.05, all),
              (7.0 / 8) * (6.0 / 7) * (5.0 / 6) * (4.0 / 5), 1e-12);
}

TEST(RivalStats, Records) {
  const Json j = Json::parse(R"({"lo":0.5,"hi":"x","react":[30,"a",60]})");
  const RivalStats r = read_rival_record(j);
  EXPECT_EQ(r.lo, 0.5);
  EXPECT_EQ(r.hi, 0);
  EXPECT_EQ(r.react, (std::vector<double>{30, 60}));
  EXPECT_EQ(write_json(rival_stats_json(r)),
            R"({"countered":0.0,"hi":0.0,"lo":0.5,"react":[30.0,60.0]})");
}

TEST(HeadroomLead, ScoredMovesAndTheLeadingArm) {
  struct Case {
    const char* name;
    HeadroomBandit bandit;
    double scored;
    std::optional<std::pair<double, double>> best;  // step, ratio
    std::optional<std::pair<double, double>> steady_best;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"no arms", HeadroomBandit{}, 0, std::nullopt, std::nullopt},
      {"the built-in priors: the last arm", new_headroom_bandit(builtin_headroom_arms()), 0,
       std::pair{0.15, 0.5}, std::pair{0.15, 0.5}},
      {"learned", HeadroomBandit{{0.02, 0.04, 0.06}, {2, 4, 1}, {1, 1, 3}}, 6, std::pair{0.04, 0.8},
       std::pair{0.04, 0.8}},
      {"equal ratios: the later arm", HeadroomBandit{{0.02, 0.04, 0.06}, {3, 2, 3}, {3, 2, 3}}, 10,
       std::pair{0.06, 0.5}, std::pair{0.06, 0.5}},
      {"a later ratio not a number", HeadroomBandit{{0.02, 0.04, 0.06}, {2, 0, 2}, {1, 0, 1}}, 0,
       std::pair{0.06, 2.0 / 3}, std::pair{0.06, 2.0 / 3}},
      // The two leads part: one passes through the first arm's unreadable ratio, one keeps it.
      {"the first ratio not a number", HeadroomBandit{{0.02, 0.04, 0.06}, {0, 5, 2}, {0, 1, 1}}, 3,
       std::pair{0.04, 5.0 / 6}, std::pair{0.02, nan}},
      {"fewer counts than arms", HeadroomBandit{{0.02, 0.04, 0.06}, {3}, {1, 1}}, 2,
       std::pair{0.02, 0.75}, std::pair{0.02, 0.75}},
  };
  const auto same = [](const std::optional<HeadroomArm>& got,
                       const std::optional<std::pair<double, double>>& want) {
    if (!got || !want) return !got && !want;
    const bool ratio =
        std::isnan(want->second) ? std::isnan(got->ratio) : got->ratio == want->second;
    return got->step == want->first && ratio;
  };
  for (const Case& c : cases) {
    const HeadroomLead lead = headroom_lead(c.bandit);
    EXPECT_EQ(lead.scored, c.scored) << c.name;
    EXPECT_TRUE(same(lead.best, c.best)) << c.name;
    EXPECT_TRUE(same(lead.steady_best, c.steady_best)) << c.name;
  }
}

}  // namespace
}  // namespace zorv
