#include "strategy/ladder_views.hpp"

#include <gtest/gtest.h>

#include "platform/time.hpp"

namespace zorv {
namespace {

constexpr int64_t kDay = 86400;
// 2024-09-13 12:00 UTC.
const int64_t kToday = days_from_civil(CivilDate{2024, 9, 13});
const int64_t kNow = kToday * kDay + 12 * 3600;

TEST(LadderViews, FreshRecord) {
  const LadderState l;
  EXPECT_EQ(ladder_status_line(l, kNow),
            "no order yet · ceiling learning · profitable supply learning · served learning of "
            "the time · margin - sats/PH/s/day · next step up from 13 Sep · waiting for the first "
            "reading");
  EXPECT_EQ(ladder_start_text(l, kNow),
            "starting: the principal is recorded at the first reading of the wallet and orders");
  const Json j = ladder_view_json(l, kNow);
  EXPECT_EQ(j["next_up"], "2024-09-13");
  EXPECT_TRUE(j["phs"].is_null());
  EXPECT_EQ(j["rungs_phs"], Json::parse("[2.5,16.0,31.0,63.0]"));
  EXPECT_EQ(j["learned_hours"], Json(0.0));
  EXPECT_EQ(j["why"], "");
  const Json& f = j["flywheel"];
  for (const char* key : {"net_today", "net_week", "net_month", "net_week_since", "net_month_since",
                          "compound_pct_month", "principal", "move_note"})
    EXPECT_TRUE(f[key].is_null()) << key;
  EXPECT_EQ(f["reinvestable"], Json(0.0));
  EXPECT_EQ(f["step_up_block"], "the flywheel has no principal yet");
  EXPECT_EQ(j.size(), 10u);
  EXPECT_EQ(f.size(), 14u);
}

TEST(LadderViews, NextStepUpDay) {
  LadderState l;
  l.step_day = kToday - 12;
  EXPECT_EQ(ladder_next_up_day(l, kNow), kToday);
  l.step_day = kToday - 3;
  EXPECT_EQ(ladder_next_up_day(l, kNow), kToday + 7);
  EXPECT_EQ(ladder_view_json(l, kNow)["next_up"], "2024-09-20");
  l.step_day = std::numeric_limits<int64_t>::max() - 3;
  EXPECT_TRUE(ladder_view_json(l, kNow)["next_up"].is_null());
  EXPECT_NE(ladder_status_line(l, kNow).find("next step up from  · "), std::string::npos);
}

TEST(LadderViews, FlywheelLineWithBrake) {
  LadderState l;
  l.phs = 16;
  l.fly.principal = 1000000;
  l.fly.net_at_start = 0;
  l.fly.peak = 1200000;
  l.fly.book = 1050000;
  l.fly.braked = true;
  l.fly.day_mark = kToday;
  l.fly.day_start_net = 40000;
  l.days = {{kToday - 1, 1000, 0, 1}, {kToday - 20, 500, 0, 1}};
  EXPECT_EQ(
      ladder_start_text(l, kNow),
      "principal 1,000,000 sats · peak 1,200,000 sats · now 1,050,000 sats · net today +10,000 "
      "sats · week +11,000 sats · month +11,500 sats · compounding +1.15% a month · BRAKE ON · "
      "rung 16.00 PH/s · the drawdown brake is on until a new peak (1,200,000 sats)");
  const Json f = ladder_view_json(l, kNow)["flywheel"];
  EXPECT_EQ(f["net_today"], Json(10000.0));
  EXPECT_EQ(f["net_week"], Json(11000.0));
  EXPECT_EQ(f["net_month"], Json(11500.0));
  // The sums say from which day they count: the first closed day they hold.
  EXPECT_EQ(f["net_week_since"], day_date_text(kToday - 1).value());
  EXPECT_EQ(f["net_month_since"], day_date_text(kToday - 20).value());
  EXPECT_EQ(f["braked"], true);
}

TEST(LadderViews, CompoundedTodayOnlyOnItsDay) {
  LadderState l;
  l.fly.compounded = {kToday, 2500};
  EXPECT_EQ(ladder_view_json(l, kNow)["flywheel"]["compounded_today"], Json(2500.0));
  EXPECT_EQ(ladder_view_json(l, kNow + kDay)["flywheel"]["compounded_today"], Json(0.0));
}

TEST(LadderViews, LearnedFigures) {
  LadderState l;
  l.phs = 2.5;
  l.ceiling = 12.25;
  const int64_t h = kNow / 3600 * 3600;
  for (int i = 1; i <= 8; ++i) l.hours.push_back(LadderHour{0.04, h - i * 3600, 3600, 900, 10});
  l.days = {{kToday - 1, 250, 0, 1}};
  l.why = "staying at 2.50 PH/s: the ceiling isn't learned yet";
  EXPECT_EQ(ladder_status_line(l, kNow),
            "2.50 PH/s · ceiling 12.25 PH/s · profitable supply 40.00 PH/s · served 25.0% of the "
            "time · margin +250 sats/PH/s/day · next step up from 13 Sep · staying at 2.50 PH/s: "
            "the ceiling isn't learned yet");
  const Json j = ladder_view_json(l, kNow);
  EXPECT_EQ(j["learned_hours"], Json(8.0));
  EXPECT_NEAR(j["fill_share_pct"].get<double>(), 25.0, 1e-9);
  EXPECT_NEAR(j["supply_phs"].get<double>(), 40.0, 1e-9);
  EXPECT_EQ(j["margin_sats_phs_day"], Json(250.0));
}

}  // namespace
}  // namespace zorv
