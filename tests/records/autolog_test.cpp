#include "records/autolog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

std::vector<AutoFlags> one(bool armed, bool acting = false) {
  return {AutoFlags{"clore", armed, acting}};
}

TEST(Autolog, SpansAndActingTime) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  const int64_t t0 = 1800000011;  // not in the first ten seconds of a minute
  {
    AutologState s;
    autolog_tick(s, t0, one(true, true));
    autolog_tick(s, t0 + 2, one(true, true));
    autolog_tick(s, t0 + 4, one(true, true));
    autolog_tick(s, t0 + 6, one(false));
    const MarketAutolog& log = s.markets["clore"];
    ASSERT_EQ(log.locks.size(), 1u);
    EXPECT_EQ(log.locks[0], (std::pair<int64_t, int64_t>{t0, t0 + 6}));
    EXPECT_EQ(log.acting.at(t0 / 86400), 4);  // the first tick adds nothing
  }
  {
    AutologState s;
    autolog_tick(s, t0, one(true, true));
    autolog_tick(s, t0 + 600, one(true, true));
    const MarketAutolog& log = s.markets["clore"];
    ASSERT_EQ(log.locks.size(), 2u);
    EXPECT_EQ(log.locks[0], (std::pair<int64_t, int64_t>{t0, t0 + 300}));
    EXPECT_EQ(log.locks[1], (std::pair<int64_t, int64_t>{t0 + 600, 0}));
    EXPECT_EQ(log.acting.at(t0 / 86400), 300);
  }
  {
    // 23:59:59 then 00:00:01: booked on the new day.
    AutologState s;
    const int64_t midnight = 20000 * 86400;
    autolog_tick(s, midnight - 1, one(false, true));
    autolog_tick(s, midnight + 1, one(false, true));
    EXPECT_EQ(s.markets["clore"].acting.count(19999), 0u);
    EXPECT_EQ(s.markets["clore"].acting.at(20000), 2);
  }
}

TEST(Autolog, LoadClosesOpenSpansAndDropsOddNames) {
  AutologState s = autolog_from_text(
      R"({"at":5000,"markets":{"clore":{"locks":[[1000,0],[0,5],[7,8]],"acting":[[3,10],[3,20],[4,-5],[5,1.5]]},"Vast":{},"abcdefghijklmnopq":{},"octa1":{}},"weekly_sent":202601})");
  EXPECT_EQ(s.weekly_sent, 202601);
  ASSERT_EQ(s.markets.size(), 1u);
  const MarketAutolog& log = s.markets["clore"];
  ASSERT_EQ(log.locks.size(), 2u);
  EXPECT_EQ(log.locks[0], (std::pair<int64_t, int64_t>{1000, 5000}));
  EXPECT_EQ(log.acting.at(3), 20);
  EXPECT_EQ(log.acting.at(4), 0);
  EXPECT_EQ(log.acting.count(5), 0u);
  AutologState no_at = autolog_from_text(R"({"markets":{"clore":{"locks":[[1000,0]]}}})");
  EXPECT_EQ(no_at.markets["clore"].locks[0], (std::pair<int64_t, int64_t>{1000, 1000}));
}

TEST(Autolog, WeeklySummaryOnceOnMondayMorning) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  // 2027-01-18 is a Monday.
  const int64_t monday = days_from_civil(CivilDate{2027, 1, 18}) * 86400;
  AutologState s;
  s.markets["clore"].locks = {{monday - 86400 + 9 * 3600 + 600, monday - 86400 + 9 * 3600 + 900},
                              {monday - 86400 + 14 * 3600, monday - 86400 + 14 * 3600 + 60}};
  auto at = [](int64_t t) { return LocalTime{UtcTime{t, 0}, 0}; };
  EXPECT_FALSE(autolog_weekly_summary(s, at(monday + 7 * 3600 + 59 * 60), monday + 1, {}));
  auto text = autolog_weekly_summary(s, at(monday + 8 * 3600), monday + 8 * 3600, {"extra"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "ZORV weekly summary (last 7 days):\nclore: locked on 2 time(s), 0.1 h locked, 0.0 h "
            "with a bid or rental open, most often around 14:00 UTC\nextra");
  EXPECT_FALSE(autolog_weekly_summary(s, at(monday + 8 * 3600 + 60), monday + 8 * 3600 + 60, {}));
  // After a restart the stored week still counts.
  AutologState again = load_autolog();
  EXPECT_EQ(again.weekly_sent, iso_week_number(CivilDate{2027, 1, 18}));
  EXPECT_FALSE(autolog_weekly_summary(again, at(monday + 9 * 3600), monday + 9 * 3600, {}));
  EXPECT_EQ(iso_week_number(CivilDate{2027, 1, 1}), 202653);
  EXPECT_EQ(iso_week_number(CivilDate{2026, 12, 28}), 202653);
  EXPECT_EQ(iso_week_number(CivilDate{2027, 1, 4}), 202701);
}

TEST(Autolog, SummaryPeakTieGoesToTheLaterHour) {
  AutologState s;
  const int64_t day = 20000 * 86400;
  s.markets["mrr"].locks = {{day + 9 * 3600 + 600, day + 9 * 3600 + 700},
                            {day + 14 * 3600, day + 14 * 3600 + 100}};
  const Json j = market_autolog_summary(s, "mrr", day + 20 * 3600, 7);
  EXPECT_EQ(j["locks"], 2);
  EXPECT_EQ(j["by_hour_utc"][9], 1);
  EXPECT_EQ(j["by_hour_utc"][14], 1);
  EXPECT_EQ(j["last_lock"], day + 14 * 3600);
  EXPECT_EQ(market_autolog_summary(s, "none", day, 7), (Json{{"locks", 0}, {"market", "none"}}));
  const Json all = autolog_json(s, day + 20 * 3600);
  EXPECT_EQ(all["week"].size(), 1u);
  EXPECT_EQ(all["month"].size(), 1u);
}

}  // namespace
}  // namespace zorv
