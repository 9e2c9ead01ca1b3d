#include "gpu/vast/vast_choice.hpp"
#include "gpu/vast/vast_pass.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vast/vast_income.hpp"
#include "platform/env.hpp"
#include "support/env_guard.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'800'000'000;

// The worked offer: 2 GPUs, on demand 12 a GPU-day, bid floor 6, total 7, revenue 20.
VastChoiceOffer worked_offer() {
  VastChoiceOffer o;
  o.keys = StayKeys{"RTX 4090", 5, 6, "US"};
  o.gpus = 2;
  o.ondemand_usd_day = 12;
  o.bid_usd_day = 6;
  o.total_usd_day = 7;
  o.profitable = true;
  o.revenue_usd_day = 20;
  return o;
}

struct Fixture {
  std::vector<VastChoiceOffer> offers;
  std::set<int64_t> excluded;
  VastFilters filters;
  VastHistory history;
  VastChoice choose(double hold_hours = 2) const {
    return choose_vast_offer(
        VastChoiceInputs{offers, 0.2, hold_hours, 8, 10, excluded, filters, history, kNow});
  }
};

TEST(VastChoice, TheWorkedExamples) {
  Fixture f;
  f.filters.min_stay = 0;
  VastChoiceOffer od_only = worked_offer();
  od_only.bid_usd_day = 0;
  od_only.total_usd_day = 0;  // no bid price: the bid side finds no price
  f.offers = {od_only};
  VastChoice c = f.choose();
  ASSERT_TRUE(c.offer);
  EXPECT_TRUE(c.ondemand);
  EXPECT_NEAR(c.value_usd_day, 14.4, 1e-9);

  f.offers = {worked_offer()};
  c = f.choose();
  ASSERT_TRUE(c.offer);
  EXPECT_FALSE(c.ondemand);
  EXPECT_DOUBLE_EQ(c.bid_usd_hour, 0.51);
  EXPECT_NEAR(c.value_usd_day, (20 - (1 + 0.13333333333333333 / 2) * 7.12) * 2 * 0.8, 1e-9);
  EXPECT_NEAR(c.value_usd_day, 19.85, 0.01);
  f.filters.ondemand = VastOnDemandMode::kPrefer;
  c = f.choose();
  EXPECT_TRUE(c.ondemand);
  EXPECT_NEAR(c.value_usd_day, 14.4, 1e-9);
}

TEST(VastChoice, NeededSeconds) {
  EXPECT_EQ(vast_needed_secs(20, 20, 2), 7200);  // no margin: G without the floor
  EXPECT_EQ(vast_needed_secs(20, 25, 0.2), 1800);
  EXPECT_EQ(vast_needed_secs(20, 10, 2), 1800);  // 960 s, raised to 30 minutes
  EXPECT_EQ(vast_needed_secs(20, 19, 6), 9600);
}

TEST(VastChoice, LeftOutOffersAreCountedNowhere) {
  Fixture f;
  VastChoiceOffer no_floor = worked_offer();
  no_floor.no_floor = true;
  VastChoiceOffer big = worked_offer();
  big.gpus = 9;
  VastChoiceOffer excluded = worked_offer();
  excluded.keys.machine = 99;
  f.excluded = {99};
  f.offers = {no_floor, big, excluded};
  VastChoice c = f.choose();
  EXPECT_FALSE(c.offer);
  EXPECT_EQ(vast_skip_summary(c.skipped), "");
}

TEST(VastChoice, IdleNeverBidsWithoutAnOnDemandPrice) {
  Fixture f;
  f.filters.min_stay = 0;
  f.filters.ondemand = VastOnDemandMode::kIdle;
  VastChoiceOffer o = worked_offer();
  o.ondemand_usd_day.reset();
  f.offers = {o};
  EXPECT_FALSE(f.choose().offer);
  f.filters.ondemand = VastOnDemandMode::kOff;
  EXPECT_TRUE(f.choose().offer);
}

TEST(VastChoice, SkipSummary) {
  Fixture f;
  VastChoiceOffer bad = worked_offer();
  bad.rejection = "not a verified host";
  VastChoiceOffer tight = worked_offer();
  tight.ondemand_usd_day.reset();
  tight.revenue_usd_day = 9.6;  // margin holds, the headroom does not
  f.offers = {bad, bad, tight};
  VastChoice c = f.choose();
  EXPECT_EQ(vast_skip_summary(c.skipped),
            " · skipped: 2 under your quality floor, 1 bid(s) without enough headroom");
  // Five short host ends of the machine: a weak skip with its text.
  for (int i = 0; i < 5; ++i) {
    history_open_rental(
        f.history, 100 + i,
        VastRentalRecord{.model = "x", .start = kNow - 600, .machine = 5, .ran = 600});
    history_close_rental(f.history, 100 + i, RentalEndKind::kHost, kNow);
  }
  f.offers = {worked_offer()};
  c = f.choose();
  EXPECT_FALSE(c.offer);
  EXPECT_EQ(c.skipped.weak_stay, 2u);
  EXPECT_EQ(vast_skip_summary(c.skipped),
            fmt::format(" · skipped: 2 with weak staying power (this machine held 0 of 5 recent "
                        "tries (~{}% chance))",
                        100 * (1.0 / 7)));
}

// ---- card income ----

class VastIncomeTest : public ::testing::Test {
 protected:
  CardValueInputs inputs(std::string_view coin) {
    return CardValueInputs{cache_, delivery_, coin, kNow};
  }
  test::EnvGuard env_{{"ZORV_PEARL_FP8_HEIGHT"}};
  KryptexCardCache cache_;
  std::map<std::string, double> delivery_;
};

TEST_F(VastIncomeTest, IncomeAndExpectedHashrate) {
  env_unset("ZORV_PEARL_FP8_HEIGHT");
  EXPECT_FALSE(vast_card_usd_day(inputs("PRL"), {}, "RTX 4090", 1));
  cache_["nvidia-geforce-rtx-4090"] =
      KryptexCardRates{kNow - 7200, {KryptexAlgoRow{"PRL", "pearl", 5e12, 400, 10}}};
  auto mining = card_mining_usd_day(inputs("PRL"), "RTX 4090", 2);
  ASSERT_TRUE(mining);
  EXPECT_DOUBLE_EQ(*vast_card_usd_day(inputs("PRL"), {}, "RTX 4090", 2), *mining * 0.98);
  EXPECT_DOUBLE_EQ(*expected_rental_hashrate(inputs("PRL"), {}, "RTX 4090", 0), 5e12);
  EXPECT_DOUBLE_EQ(*expected_rental_hashrate(inputs("PRL"), {}, "RTX 4090", 3), 15e12);
  EXPECT_FALSE(expected_rental_hashrate(inputs("AUTO"), {}, "RTX 4090", 1));
  cache_["nvidia-geforce-rtx-4090"].fetched_at = kNow - 7201;
  EXPECT_FALSE(expected_rental_hashrate(inputs("PRL"), {}, "RTX 4090", 1));
}

// The figures the screen shows of a held instance are figured here, from the shared record.
TEST_F(VastIncomeTest, InstanceFiguresFromTheSharedRecord) {
  env_unset("ZORV_PEARL_FP8_HEIGHT");
  GpuCommon gpu;
  gpu.rent = GpuRentSettings{.coin = "PRL", .min_margin = 0.15, .hold_hours = 6};
  VastInstance held;
  held.gpu_name = "RTX 4090";
  held.num_gpus = 2;
  held.disk_usd_hour = 0.01;
  const VastInstanceFigures none = vast_instance_figures(gpu, held, kNow);
  EXPECT_FALSE(none.rev_day);
  EXPECT_FALSE(none.rated);
  EXPECT_FALSE(none.ceiling) << "no income, no ceiling";
  gpu.card_rates["nvidia-geforce-rtx-4090"] =
      KryptexCardRates{kNow - 60, {KryptexAlgoRow{"PRL", "pearl", 5e12, 400, 10}}};
  const std::vector<VastInstanceFigures> got = vast_instance_figures(gpu, {held, held}, kNow);
  ASSERT_EQ(got.size(), 2u);
  const CardValueInputs in = card_value_inputs(gpu, kNow);
  EXPECT_EQ(got[0].rev_day, vast_card_usd_day(in, gpu.fork, "RTX 4090", 2));
  EXPECT_EQ(got[0].rated, expected_rental_hashrate(in, gpu.fork, "RTX 4090", 2));
  ASSERT_TRUE(got[0].ceiling);
  EXPECT_DOUBLE_EQ(*got[0].ceiling, vast_bid_ceiling(got[0].rev_day, 0.15, 6, 0.01));
  EXPECT_FALSE(got[0].fork_hold);
}

TEST_F(VastIncomeTest, ForkState) {
  env_set("ZORV_PEARL_FP8_HEIGHT", "1000.9");
  PearlForkState fork{PearlHeightReading{kNow - 900, 1000, kNow - 1800}, 0, false};
  EXPECT_TRUE(vast_fork_active(fork, kNow));
  fork.pearl_height->fetched_at = kNow - 901;
  EXPECT_FALSE(vast_fork_active(fork, kNow));
  fork.pearl_fork_confirmed = true;
  EXPECT_TRUE(vast_fork_active(fork, kNow));
  fork = PearlForkState{PearlHeightReading{kNow + 5, 1000, kNow}, 0, false};
  EXPECT_FALSE(vast_fork_active(fork, kNow));
  env_unset("ZORV_PEARL_FP8_HEIGHT");
  EXPECT_FALSE(vast_fork_active(PearlForkState{std::nullopt, 0, true}, kNow));
}

}  // namespace
}  // namespace zorv
