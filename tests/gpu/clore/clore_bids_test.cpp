#include "gpu/clore/clore_bids.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "gpu/clore/headroom.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600;

std::string sats(double btc) { return fmt::format("{:.8f}", btc); }

TEST(CloreBids, RaiseArithmetic) {
  struct Case {
    const char* name;
    double step;
    uint32_t passes;
    std::optional<double> ceiling;
    const char* want;
  };
  const Case cases[] = {
      {"step 0.04", 0.04, 0, 0.00012, "0.00010401"},
      {"step 0.06 in double precision", 0.06, 0, 0.00012, "0.00010602"},
      {"first pass is never capped", 0.06, 0, 0.000105, "0.00010602"},
      {"later pass capped to the ceiling", 0.06, 1, 0.000105, "0.00010500"},
      {"a ceiling that no longer beats the rival holds", 0.06, 1, 0.000101, "0.00010602"},
  };
  for (const Case& c : cases) {
    RaiseInputs in;
    in.price = 0.00009;
    in.top_rival_btc = 0.0001;
    in.step = c.step;
    in.outbid_passes = c.passes;
    in.ceiling = c.ceiling;
    in.now = kNow;
    EXPECT_EQ(sats(clore_raise_bid(in)), c.want) << c.name;
  }
  RaiseInputs host;
  host.price = 0.0001;
  host.min_btc = 0.00012;
  EXPECT_EQ(sats(clore_raise_bid(host)), "0.00012000") << "the host's minimum";
}

TEST(CloreBids, SevenDayJump) {
  RaiseInputs in;
  in.price = 0.00009;
  in.top_rival_btc = 0.0001;
  in.step = 0.02;
  in.outbid_passes = 1;
  in.ceiling = 0.0005;
  in.btc_usd = 100'000;
  in.now = kNow;
  in.seen = RivalSeen{40, kNow - 6 * 86'400, 1};
  EXPECT_EQ(sats(clore_raise_bid(in)), "0.00040401");
  in.seen->last_ts = kNow - 8 * 86'400;
  EXPECT_EQ(sats(clore_raise_bid(in)), "0.00010201");
  in.seen->last_ts = kNow - 6 * 86'400;
  in.ceiling = 0.0003;
  EXPECT_EQ(sats(clore_raise_bid(in)), "0.00010201") << "no jump past the ceiling";
}

TEST(CloreBids, CeilingAndPosterior) {
  EXPECT_NEAR(*clore_bid_ceiling(10.0, 100'000, 0.15, 150'000), 10 / 1.17875 / 100'000, 1e-15);
  EXPECT_EQ(*clore_bid_ceiling(1e6, 100'000, 0.15, 150'000), 0.0015);
  EXPECT_FALSE(clore_bid_ceiling(std::nullopt, 100'000, 0.15, 150'000));
  EXPECT_FALSE(clore_bid_ceiling(10.0, 0, 0.15, 150'000));
  const RivalStats rival{36, 45, 38, {}};
  const std::map<std::string, RivalStats> all{{"1", rival}};
  EXPECT_EQ(win_chance_at_price(rival, 38, all), 1);
  EXPECT_EQ(win_chance_at_price(rival, 45, all), 0);
  EXPECT_NEAR(win_chance_at_price(rival, 40, all), 5.0 / 7, 1e-12);
}

TEST(CloreBids, Lowering) {
  LowerInputs in;
  in.price = 0.00011;
  in.top_rival_btc = 0.0001;
  in.now = kNow;
  in.last_change_at = kNow - 660;
  EXPECT_EQ(sats(*clore_lower_bid(in)), "0.00010450");
  in.outbid_times = {kNow - 1799};
  EXPECT_FALSE(clore_lower_bid(in)) << "outbid within 1800 s";
  in.outbid_times = {kNow - 1800};
  in.last_change_at = kNow - 659;
  EXPECT_FALSE(clore_lower_bid(in)) << "changed within 660 s";
  in.last_change_at = 0;
  in.max_step = 0.000001;
  EXPECT_EQ(sats(*clore_lower_bid(in)), "0.00010900") << "at most Clore's step down";
  in.lower_after = kNow + 600;
  EXPECT_FALSE(clore_lower_bid(in)) << "until Clore allows the next lowering";
  in.lower_after = kNow;
  EXPECT_TRUE(clore_lower_bid(in));
  in.price = 0.000103;
  in.max_step.reset();
  EXPECT_FALSE(clore_lower_bid(in)) << "2 % room needed";
}

TEST(CloreBids, VerdictWindow) {
  EXPECT_EQ(raise_verdict_window({}), 900);
  EXPECT_EQ(raise_verdict_window({100}), 900);
  EXPECT_EQ(raise_verdict_window({100, 100}), 300);
  EXPECT_EQ(raise_verdict_window({1000, 2000}), 1800);
  EXPECT_EQ(raise_verdict_window({400, 500}), 735);
}

}  // namespace
}  // namespace zorv
