#include "nicehash/ladder_record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nicehash/brain.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

LadderState from_text(const std::string& text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json.has_value()) << text;
  return ladder_from_json(json ? *json : Json());
}

TEST(LadderFromJson, EdgeTable) {
  struct Case {
    std::string text;
    std::function<void(const LadderState&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"phs":0})", [](const LadderState& l) { EXPECT_FALSE(l.phs); }},
      {R"({"phs":10000})", [](const LadderState& l) { EXPECT_FALSE(l.phs); }},
      {R"({"phs":"3"})", [](const LadderState& l) { EXPECT_FALSE(l.phs); }},
      {R"({"phs":9999.5})", [](const LadderState& l) { EXPECT_EQ(l.phs, 9999.5); }},
      {R"({"phs":4})", [](const LadderState& l) { EXPECT_EQ(l.phs, 4.0); }},
      {R"({"step_day":-3,"down_day":2.5})",
       [](const LadderState& l) {
         EXPECT_EQ(l.step_day, -3);
         EXPECT_EQ(l.down_day, 0);
       }},
      {R"({"fly":{"principal":2.1e15}})",
       [](const LadderState& l) {
         EXPECT_FALSE(l.fly.principal);
         EXPECT_EQ(l.fly.peak, 0);
         EXPECT_EQ(l.fly.book, 0);
       }},
      {R"({"fly":{"principal":5000000}})",
       [](const LadderState& l) {
         EXPECT_EQ(l.fly.principal, 5000000.0);
         EXPECT_EQ(l.fly.peak, 5000000.0);
         EXPECT_EQ(l.fly.book, 5000000.0);
       }},
      {R"({"fly":{"compounded":[20000.5,300],"credit_at_deposit":[7]}})",
       [](const LadderState& l) {
         EXPECT_EQ(l.fly.compounded, (DaySats{0, 0}));
         EXPECT_EQ(l.fly.credit_at_deposit, (DaySats{0, 0}));
       }},
      {R"({"fly":{"compounded":[20000,300.5],"reinvested":-4,"braked":1,"alert_day":9}})",
       [](const LadderState& l) {
         EXPECT_EQ(l.fly.compounded, (DaySats{20000, 300.5}));
         EXPECT_EQ(l.fly.reinvested, 0);
         EXPECT_FALSE(l.fly.braked);
         EXPECT_EQ(l.fly.alert_day, 9);
       }},
      {R"({"hours":[[3600,100,200,1,5],[7200,100,50,1000,5],[10800,60,30],[1.5,1,1],[0,3601,0]]})",
       [](const LadderState& l) {
         ASSERT_EQ(l.hours.size(), 2u);
         EXPECT_EQ(l.hours[0].hour_start, 7200);
         EXPECT_FALSE(l.hours[0].median_supply);
         EXPECT_EQ(l.hours[0].samples, 5);
         EXPECT_EQ(l.hours[1].hour_start, 10800);
         EXPECT_FALSE(l.hours[1].median_supply);
         EXPECT_EQ(l.hours[1].samples, 0);
       }},
      {R"({"days":[[19000,-500,3.7,2],[19001,10,2,-1],[19002],["x",1]]})",
       [](const LadderState& l) {
         ASSERT_EQ(l.days.size(), 2u);
         EXPECT_EQ(l.days[0], (LadderDay{19000, -500, 0, 2}));
         EXPECT_EQ(l.days[1], (LadderDay{19001, 10, 2, 0}));
       }},
      {R"([1,2])",
       [](const LadderState& l) {
         EXPECT_FALSE(l.phs);
         EXPECT_TRUE(l.hours.empty());
         EXPECT_FALSE(l.fly.principal);
       }},
      {R"(7)", [](const LadderState& l) { EXPECT_EQ(l.step_day, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    c.check(from_text(c.text));
  }
}

TEST(LadderFromJson, RecordSurvivesSaveAndLoad) {
  LadderState l;
  l.phs = 16;
  l.step_day = 20000;
  l.down_day = 19990;
  l.fly.principal = 1234567;
  l.fly.net_at_start = -50;
  l.fly.peak = 1300000;
  l.fly.braked = true;
  l.fly.reinvested = 2000;
  l.fly.compounded = {20000, 2000};
  l.fly.credit_at_deposit = {1700000000, 42};
  l.fly.alert_day = 19999;
  l.hours.push_back(LadderHour{0.02, 3600 * 100, 3600, 1800, 60});
  l.days.push_back(LadderDay{19999, -20, 1, 2.5});

  test::TempDir dir;
  BrainState brain;
  brain.ladder = l;
  const std::string path = dir.file("zorv_brain.json");
  save_brain_to(brain, path);
  const LadderState back = load_brain_from(path).ladder;
  EXPECT_EQ(back.phs, l.phs);
  EXPECT_EQ(back.step_day, l.step_day);
  EXPECT_EQ(back.down_day, l.down_day);
  EXPECT_EQ(back.fly.principal, l.fly.principal);
  EXPECT_EQ(back.fly.net_at_start, l.fly.net_at_start);
  EXPECT_EQ(back.fly.peak, l.fly.peak);
  EXPECT_EQ(back.fly.book, 1234567);
  EXPECT_TRUE(back.fly.braked);
  EXPECT_EQ(back.fly.reinvested, 2000);
  EXPECT_EQ(back.fly.compounded, l.fly.compounded);
  EXPECT_EQ(back.fly.credit_at_deposit, l.fly.credit_at_deposit);
  EXPECT_EQ(back.fly.alert_day, 19999);
  EXPECT_EQ(back.hours, l.hours);
  EXPECT_EQ(back.days, l.days);
}

TEST(LadderFromJson, PartialHourReloadsAsAClosedHour) {
  LadderState l;
  l.hour_start = 7200;
  l.hour_observed = 120;
  l.hour_served = 60;
  l.hour_samples = {1, 3, 2, 10};
  const Json saved = ladder_to_json(l);
  ASSERT_EQ(saved["hours"].size(), 1u);
  EXPECT_EQ(saved["hours"][0], Json::parse("[7200,120.0,60.0,2.5,4.0]"));
  const LadderState back = ladder_from_json(saved);
  ASSERT_EQ(back.hours.size(), 1u);
  EXPECT_EQ(back.hours[0].hour_start, 7200);
  EXPECT_EQ(back.hour_observed, 0);
  // The same clock hour goes on as a second record with the same start.
  LadderState more = back;
  more.hour_start = 7200;
  more.hour_observed = 30;
  EXPECT_EQ(ladder_hours(more).size(), 2u);
  EXPECT_EQ(ladder_hours(more)[1].hour_start, 7200);
}

TEST(LadderFromJson, WrittenShape) {
  const Json j = ladder_to_json(LadderState{});
  EXPECT_EQ(write_json(j),
            R"({"days":[],"down_day":0,"fly":{"alert_day":0,"braked":false,"compounded":[0,0.0],)"
            R"("credit_at_deposit":[0,0.0],"net_at_start":0.0,"peak":0.0,"principal":null,)"
            R"("reinvested":0.0},"hours":[],"phs":null,"step_day":0})");
}

}  // namespace
}  // namespace zorv
