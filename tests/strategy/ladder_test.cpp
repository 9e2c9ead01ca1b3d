#include "strategy/ladder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/time.hpp"
#include "strategy/order_sizing.hpp"

namespace zorv {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kToday = 20000;  // a day number
constexpr int64_t kNow = kToday * kDay + 12 * 3600;

// Hours ending at the current hour, each fully observed with the given served seconds.
void add_hours(LadderState& l, int count, double served_secs, std::optional<double> median,
               double samples = 10) {
  const int64_t h = kNow / 3600 * 3600;
  for (int i = count; i >= 1; --i)
    l.hours.push_back(LadderHour{median, h - i * 3600, 3600, served_secs, samples});
}

// A ladder where every rule allows a step up from 2.5.
LadderState ready_ladder() {
  LadderState l;
  l.phs = 2.5;
  add_hours(l, 10, 1800, 0.2);
  l.ceiling = 40;
  l.fly.principal = 1000000;
  l.fly.book = 1000000;
  l.fly.peak = 1000000;
  return l;
}

LadderHoldInputs ready_inputs() {
  return LadderHoldInputs{
      .now = kNow, .order_phs = 2.5, .base_phs = 1, .payout = PayoutCheck{1.0, 200000}};
}

// ---- Hour records and statistics ----

TEST(LadderHours, Observations) {
  LadderState l;
  const int64_t t = kNow / 3600 * 3600 + 100;
  ladder_record_hour(l, t, true, true, 0.5);
  EXPECT_EQ(l.hour_observed, 0);  // the first observation only sets the time
  ladder_record_hour(l, t + 90, true, true, 0.5);
  EXPECT_EQ(l.hour_observed, 60);
  EXPECT_EQ(l.hour_served, 60);
  EXPECT_EQ(l.hour_samples.size(), 1u);
  ladder_record_hour(l, t + 100, false, true, 0.5);  // a stale book adds nothing
  EXPECT_EQ(l.hour_observed, 60);
  EXPECT_EQ(l.last_observation, t + 100);
  ladder_record_hour(l, t + 110, true, false, 0.5);  // observed, not served, no sample
  EXPECT_EQ(l.hour_observed, 70);
  EXPECT_EQ(l.hour_served, 60);
  EXPECT_EQ(l.hour_samples.size(), 1u);
  ladder_record_hour(l, t + 120, true, true, 1000.0);  // out of range: not sampled
  EXPECT_EQ(l.hour_samples.size(), 1u);
}

TEST(LadderHours, HourChangeClosesWithMedian) {
  LadderState l;
  const int64_t h = kNow / 3600 * 3600;
  l.hour_start = h;
  l.hour_observed = 100;
  l.hour_served = 50;
  l.hour_samples = {1, 3, 2, 10};
  ladder_record_hour(l, h + 3600, true, true, 1.0);
  ASSERT_EQ(l.hours.size(), 1u);
  EXPECT_EQ(l.hours[0].median_supply, 2.5);
  EXPECT_EQ(l.hours[0].samples, 4);
  EXPECT_EQ(l.hour_start, h + 3600);
  EXPECT_TRUE(l.hour_samples.empty());

  LadderState none;
  none.hour_start = h;
  none.hour_observed = 100;
  ladder_record_hour(none, h + 3600, true, true, 1.0);
  ASSERT_EQ(none.hours.size(), 1u);
  EXPECT_FALSE(none.hours[0].median_supply);

  LadderState fresh;  // just started: nothing observed, nothing closed
  fresh.hour_start = h;
  ladder_record_hour(fresh, h + 3600, true, true, 1.0);
  EXPECT_TRUE(fresh.hours.empty());
}

TEST(LadderHours, SamplesStopAt120AndOldHoursGo) {
  LadderState l;
  const int64_t t = kNow / 3600 * 3600;
  ladder_record_hour(l, t, true, true, 0.1);
  for (int i = 1; i <= 130; ++i) ladder_record_hour(l, t + i, true, true, 0.1);
  EXPECT_EQ(l.hour_samples.size(), 120u);

  LadderState old;
  old.hours.push_back(LadderHour{std::nullopt, t - 604800, 3600, 0, 0});
  old.hours.push_back(LadderHour{std::nullopt, t - 604799 / 3600 * 3600, 3600, 0, 0});
  old.hour_start = t - 3600;
  ladder_record_hour(old, t, true, true, 0.1);
  ASSERT_EQ(old.hours.size(), 1u);
}

TEST(LadderStats, SharesNeedSixHours) {
  LadderState l;
  const int64_t h = kNow / 3600 * 3600;
  for (int i = 0; i < 5; ++i) l.hours.push_back(LadderHour{1, h - (i + 1) * 3600, 3600, 1800, 1});
  l.hours.push_back(LadderHour{1, h - 6 * 3600, 3240, 1620, 1});  // 5.9 hours in all
  EXPECT_FALSE(ladder_served_share(l, kNow));
  EXPECT_FALSE(ladder_profitable_supply(l, kNow));
  l.hours.back().observed_secs = 3600;
  l.hours.back().served_secs = 1800;
  ASSERT_TRUE(ladder_served_share(l, kNow));
  EXPECT_NEAR(*ladder_served_share(l, kNow), 0.5, 1e-12);
  EXPECT_EQ(ladder_profitable_supply(l, kNow), 1.0);
}

TEST(LadderStats, WeightedMedianTakesTheFirstToReachHalf) {
  LadderState l;
  const int64_t h = kNow / 3600 * 3600;
  l.hours.push_back(LadderHour{20, h, 3600 * 3, 0, 5});
  l.hours.push_back(LadderHour{10, h, 3600 * 3, 0, 5});
  EXPECT_EQ(ladder_profitable_supply(l, h), 10);
}

TEST(LadderStats, WeekMargin) {
  LadderState l;
  EXPECT_FALSE(ladder_week_margin(l));
  l.days = {{1, 100, 0, 0}, {2, 100, 0, 0}};
  EXPECT_FALSE(ladder_week_margin(l));
  for (int d = 3; d <= 10; ++d) l.days.push_back({d, 70, 0, 1});
  // The newest 7: 7 x 70 sats over 7 PH/s-days.
  EXPECT_EQ(ladder_week_margin(l), 70);
}

TEST(LadderStats, DayRecords) {
  LadderState l;
  ladder_record_day(l, 100, 0.0001, 0.002, 3);
  ASSERT_EQ(l.days.size(), 1u);
  EXPECT_EQ(l.days[0], (LadderDay{100, 10000, 3, 2}));
  ladder_record_day(l, 100, 1, 1, 0);
  ladder_record_day(l, 99, 1, 1, 0);
  ladder_record_day(l, 101, NAN, 1, 0);
  EXPECT_EQ(l.days.size(), 1u);
  for (int d = 101; d <= 131; ++d) ladder_record_day(l, d, 0, 0, 0);
  EXPECT_EQ(l.days.size(), 31u);
  EXPECT_EQ(l.days.front().day, 101);
}

// ---- Steps ----

TEST(LadderSteps, FirstDecisionTakesTheOrderSpeed) {
  LadderState l;
  LadderHoldInputs in{.now = kNow, .order_phs = 4, .base_phs = 1};
  EXPECT_FALSE(ladder_hold_reasons(l, in));
  EXPECT_EQ(l.phs, 4);
  EXPECT_EQ(l.why,
            "staying at 4.00 PH/s: the pool's payout against ZORV's model isn't measured yet");
}

TEST(LadderSteps, UpWhenEveryRuleHoldsThenTheWindow) {
  LadderState l = ready_ladder();
  auto move = ladder_hold_reasons(l, ready_inputs());
  ASSERT_TRUE(move);
  EXPECT_TRUE(move->up);
  EXPECT_EQ(move->from_phs, 2.5);
  EXPECT_EQ(move->to_phs, 16);
  EXPECT_EQ(l.phs, 16);
  EXPECT_EQ(l.step_day, kToday);
  EXPECT_EQ(l.why,
            "stepped up to 16.00 PH/s: the pool pays 100.0% of ZORV's model and NiceHash was under "
            "the maximum 50.0% of the time");
  EXPECT_FALSE(ladder_hold_reasons(l, ready_inputs()));
  EXPECT_EQ(l.why, "staying at 16.00 PH/s: one step per 10-day order window: 10 more day(s)");
}

TEST(LadderSteps, HoldReasonsInOrder) {
  struct Case {
    std::string name;
    std::function<void(LadderState&, LadderHoldInputs&)> setup;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"top rung", [](LadderState& l, LadderHoldInputs&) { l.phs = 63; },
       "at the top rung (63.00 PH/s)"},
      {"window", [](LadderState& l, LadderHoldInputs&) { l.step_day = kToday - 3; },
       "staying at 2.50 PH/s: one step per 10-day order window: 7 more day(s)"},
      {"window passed",
       [](LadderState& l, LadderHoldInputs& in) {
         l.step_day = kToday - 10;
         in.payout.reset();
       },
       "staying at 2.50 PH/s: the pool's payout against ZORV's model isn't measured yet"},
      {"payout counted",
       [](LadderState&, LadderHoldInputs& in) {
         in.payout = {1.02, 99000};
       },
       "staying at 2.50 PH/s: the pool pays 102.0% of ZORV's model with every fee counted over "
       "99,000 sats; a step up needs 98.9% over 100,000 sats"},
      {"payout ratio",
       [](LadderState&, LadderHoldInputs& in) {
         in.payout = {0.98, 150000};
       },
       "staying at 2.50 PH/s: the pool pays 98.0% of ZORV's model with every fee counted over "
       "150,000 sats; a step up needs 98.9% over 100,000 sats"},
      {"share unknown", [](LadderState& l, LadderHoldInputs&) { l.hours.clear(); },
       "staying at 2.50 PH/s: NiceHash cleared under ZORV's maximum (not learned yet) of the "
       "time; a step up needs over 5%"},
      {"share low",
       [](LadderState& l, LadderHoldInputs&) {
         for (auto& h : l.hours) h.served_secs = 180;
       },
       "staying at 2.50 PH/s: NiceHash cleared under ZORV's maximum 5.0% of the time; a step up "
       "needs over 5%"},
      {"ten days",
       [](LadderState& l, LadderHoldInputs&) {
         l.days = {{kToday - 9, -300, 0, 1}};
       },
       "staying at 2.50 PH/s: the last 10 days lost 300 sats after every fee"},
      {"flywheel",
       [](LadderState&, LadderHoldInputs& in) {
         in.flywheel = "the flywheel has no principal yet";
       },
       "staying at 2.50 PH/s: the flywheel has no principal yet"},
      {"raise hold",
       [](LadderState&, LadderHoldInputs& in) { in.raise_hold = "the price chase freeze is on"; },
       "staying at 2.50 PH/s: raises are held (the price chase freeze is on)"},
      {"no ceiling", [](LadderState& l, LadderHoldInputs&) { l.ceiling.reset(); },
       "staying at 2.50 PH/s: the ceiling isn't learned yet"},
      {"low ceiling", [](LadderState& l, LadderHoldInputs&) { l.ceiling = 0.1; },
       "staying at 2.50 PH/s: the next rung 16.00 PH/s is above the ceiling 0.10 PH/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LadderState l = ready_ladder();
    LadderHoldInputs in = ready_inputs();
    c.setup(l, in);
    const std::optional<double> before = l.phs;
    EXPECT_FALSE(ladder_hold_reasons(l, in));
    EXPECT_EQ(l.why, c.why);
    EXPECT_EQ(l.phs, before);
  }
}

TEST(LadderSteps, KillStepsDownOneRungADay) {
  LadderState l = ready_ladder();
  l.phs = 31;
  LadderHoldInputs in = ready_inputs();
  in.killed = true;
  const std::vector<double> expected = {16, 2.5, 1};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    auto move = ladder_hold_reasons(l, in);
    ASSERT_TRUE(move);
    EXPECT_FALSE(move->up);
    EXPECT_EQ(l.phs, expected[i]);
    EXPECT_EQ(move->why, "the kill switch tripped");
    // Only once a day.
    EXPECT_FALSE(ladder_hold_reasons(l, in));
    EXPECT_EQ(l.why, fmt::format("holding at {:.2f} PH/s: the kill switch tripped", expected[i]));
    in.now += kDay;
  }
  EXPECT_FALSE(ladder_hold_reasons(l, in));
  EXPECT_EQ(l.phs, 1);
}

TEST(LadderSteps, WeekLossNeedsSevenRecords) {
  LadderState l = ready_ladder();
  l.phs = 16;
  for (int d = 1; d <= 6; ++d) l.days.push_back({kToday - d, -100, 0, 1});
  EXPECT_FALSE(ladder_hold_reasons(l, ready_inputs()));
  EXPECT_EQ(l.phs, 16);
  l.days.push_back({kToday - 7, -100, 0, 1});
  l.step_day = kToday - 6;  // a step less than 7 days ago holds it
  EXPECT_FALSE(ladder_hold_reasons(l, ready_inputs()));
  EXPECT_EQ(l.phs, 16);
  l.step_day = kToday - 7;
  auto move = ladder_hold_reasons(l, ready_inputs());
  ASSERT_TRUE(move);
  EXPECT_EQ(l.phs, 2.5);
  EXPECT_EQ(move->green_days, 7u);
  EXPECT_EQ(move->week_net_sats, -700);
  EXPECT_EQ(move->why, "the last 7 days lost 700 sats after every fee");
  const Json rec = log_ladder_move(*move);
  EXPECT_EQ(rec["message"],
            "NiceHash speed ladder DOWN from 16.00 PH/s to 2.50 PH/s: the last 7 days lost 700 "
            "sats after "
            "every fee (last 7 days: -700 sats, 7 green days)");
  EXPECT_EQ(rec["venue"], "nicehash");
  EXPECT_EQ(rec["week_net_sats"], Json(-700));
  EXPECT_EQ(rec["green_days"], Json(7));
}

TEST(LadderSteps, BaseSpeedNeverStepsDown) {
  LadderState l = ready_ladder();
  l.phs = 2.5;
  LadderHoldInputs in = ready_inputs();
  in.pool_hold = true;
  auto move = ladder_hold_reasons(l, in);
  ASSERT_TRUE(move);
  EXPECT_EQ(l.phs, 1);
  in.now += kDay;
  EXPECT_FALSE(ladder_hold_reasons(l, in));
  EXPECT_EQ(l.why, "holding at 1.00 PH/s: the pool-health hold is on");
}

TEST(LadderSteps, TargetSpeedIsCappedByTheMaximum) {
  LadderState l;
  EXPECT_FALSE(ladder_target_ehs(l, 5));
  l.phs = 8;
  EXPECT_EQ(ladder_target_ehs(l, 5), 0.005);
  l.phs = 3;
  EXPECT_EQ(ladder_target_ehs(l, 5), 0.003);
}

TEST(LadderCeiling, Speeds) {
  LadderState l = ready_ladder();  // supply 0.2 EH/s, share 0.5
  const LadderOrder order{.price = 0.5, .limit_ehs = 0.0025, .end_time = 0};
  // Market speed 0.2 x 1000 x 0.25 = 50; money 1e9 sats is plenty; maximum 63.
  ladder_ceiling(l, kNow, order, 1e9, std::nullopt, 63);
  EXPECT_EQ(l.ceiling, 50);
  ladder_ceiling(l, kNow, order, 1e9, 0.0, 63);
  EXPECT_EQ(l.ceiling, 0.1);
  // Money: one PH/s for 10 days at 0.5, share 0.5 costs 0.5 x 0.5 x 1.03 / 1000 x 10 x 1e8.
  const double cost = 0.5 * 0.5 * 1.03 / 1000 * 10 * 1e8;
  ladder_ceiling(l, kNow, order, 3 * cost, std::nullopt, 63);
  EXPECT_NEAR(*l.ceiling, 3, 1e-9);
  // An order ending in an hour burns over 0.1 day.
  LadderOrder ending = order;
  ending.end_time = kNow + 3600;
  ladder_ceiling(l, kNow, ending, 3 * cost, std::nullopt, 63);
  EXPECT_EQ(l.ceiling, 50);  // 300 PH/s affordable: the market speed is the smallest
  ladder_ceiling(l, kNow, order, -5, std::nullopt, 63);
  EXPECT_EQ(l.ceiling, 0);
  l.hours.clear();
  ladder_ceiling(l, kNow, order, 1e9, std::nullopt, 63);
  EXPECT_FALSE(l.ceiling);
}

TEST(LadderCeiling, PayoutCheckExistsFrom20000) {
  EXPECT_FALSE(payout_check(1.0, 19999));
  EXPECT_TRUE(payout_check(1.0, 20000));
}

// ---- Flywheel ----

TEST(Flywheel, PrincipalIsRecordedOnce) {
  LadderState l;
  LadderEffects fx;
  EXPECT_FALSE(update_flywheel(l, kNow, 500, std::nullopt, std::nullopt, fx));
  EXPECT_FALSE(l.fly.principal);
  update_flywheel(l, kNow, 500, 0.0, std::nullopt, fx);
  EXPECT_FALSE(l.fly.principal);
  update_flywheel(l, kNow, 500, 1000000.4, std::nullopt, fx);
  ASSERT_EQ(l.fly.principal, 1000000.4);
  EXPECT_EQ(l.fly.net_at_start, 500);
  EXPECT_EQ(l.fly.peak, 1000000.4);
  ASSERT_EQ(fx.records.size(), 1u);
  EXPECT_EQ(fx.records[0].event_type, "FLYWHEEL_PRINCIPAL");
  EXPECT_EQ(fx.records[0].fields["principal_sats"], Json(1000000));
  EXPECT_EQ(fx.records[0].fields["message"],
            "flywheel principal recorded: 1,000,000 sats (NiceHash wallet plus ZORV's order "
            "balances); only profit above it is reinvested");
  EXPECT_TRUE(fx.notices.empty());
  update_flywheel(l, kNow, 700, 5e6, std::nullopt, fx);
  EXPECT_EQ(l.fly.principal, 1000000.4);
  EXPECT_NEAR(l.fly.book, 1000200.4, 1e-6);
  EXPECT_EQ(l.fly.day_mark, kToday);
  EXPECT_EQ(l.fly.day_start_net, 500);
}

TEST(Flywheel, NotANumberSkipsTheCycle) {
  LadderState l;
  LadderEffects fx;
  update_flywheel(l, kNow, NAN, 1e6, std::nullopt, fx);
  EXPECT_FALSE(l.fly.principal);
  EXPECT_EQ(l.fly.day_mark, 0);
}

LadderState at_principal(double principal) {
  LadderState l;
  l.fly.principal = principal;
  l.fly.peak = principal;
  l.fly.book = principal;
  return l;
}

TEST(Flywheel, BrakeAtTenPercentThenReleaseAtANewBest) {
  {
    LadderState l = at_principal(1000000);
    LadderEffects fx;
    EXPECT_FALSE(update_flywheel(l, kNow, -90000, std::nullopt, std::nullopt, fx));
    EXPECT_FALSE(l.fly.braked);
    EXPECT_TRUE(fx.records.empty());
  }
  LadderState l = at_principal(1000000);
  l.phs = 16;
  LadderEffects fx;
  EXPECT_TRUE(update_flywheel(l, kNow, -100000, std::nullopt, std::nullopt, fx));
  EXPECT_TRUE(l.fly.braked);
  ASSERT_EQ(fx.records.size(), 1u);
  EXPECT_EQ(fx.records[0].event_type, "FLYWHEEL_BRAKE");
  EXPECT_TRUE(fx.records[0].keep_on_failure);
  EXPECT_EQ(fx.records[0].fields["value_sats"], Json(900000));
  EXPECT_EQ(fx.records[0].fields["peak_sats"], Json(1000000));
  ASSERT_EQ(fx.notices.size(), 1u);
  EXPECT_EQ(fx.notices[0].kind, "flywheel-brake");
  EXPECT_EQ(fx.notices[0].level, NoticeLevel::Urgent);
  EXPECT_EQ(fx.notices[0].text,
            "DRAWDOWN BRAKE: your NiceHash book is 900,000 sats, 10.0% under its best (1,000,000 "
            "sats). The speed ladder drops one step and won't step up until a new best.");

  // The ladder steps down in that cycle.
  LadderHoldInputs in = ready_inputs();
  in.brake_tripped = true;
  in.flywheel = flywheel_text(l);
  auto move = ladder_hold_reasons(l, in);
  ASSERT_TRUE(move);
  EXPECT_EQ(l.phs, 2.5);
  EXPECT_EQ(move->why, "the drawdown brake: the book fell under its peak by the brake setting");

  // Next cycle: no new trip, and step-ups are blocked by the flywheel text.
  LadderEffects again;
  EXPECT_FALSE(update_flywheel(l, kNow + 2, -100000, std::nullopt, std::nullopt, again));
  EXPECT_TRUE(again.records.empty());
  EXPECT_EQ(flywheel_text(l), "the drawdown brake is on until a new peak (1,000,000 sats)");

  // Equal to the best: neither release nor brake.
  update_flywheel(l, kNow + 4, 0, std::nullopt, std::nullopt, again);
  EXPECT_TRUE(l.fly.braked);
  EXPECT_TRUE(again.records.empty());
  update_flywheel(l, kNow + 6, 1, std::nullopt, std::nullopt, again);
  EXPECT_FALSE(l.fly.braked);
  ASSERT_EQ(again.records.size(), 1u);
  EXPECT_EQ(again.records[0].event_type, "FLYWHEEL_RELEASE");
  EXPECT_EQ(again.records[0].fields["message"],
            "drawdown brake released: the book reached a new best (1,000,001 sats)");
  EXPECT_TRUE(again.notices.empty());
}

TEST(Flywheel, BrakeSettingIsHeldToFiveToThirty) {
  struct Case {
    double setting;
    double drop_sats;
    bool trips;
  };
  const std::vector<Case> cases = {
      {50, 299000, false}, {50, 300000, true}, {1, 49000, false}, {1, 50000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.setting, c.drop_sats));
    LadderState l = at_principal(1000000);
    LadderEffects fx;
    EXPECT_EQ(update_flywheel(l, kNow, -c.drop_sats, std::nullopt, c.setting, fx), c.trips);
  }
}

TEST(Flywheel, Texts) {
  LadderState l;
  EXPECT_EQ(flywheel_text(l), "the flywheel has no principal yet");
  l = at_principal(1000);
  EXPECT_FALSE(flywheel_text(l));
  l.fly.book = 900;
  EXPECT_EQ(flywheel_text(l), "the book (900 sats) is under its principal (1,000 sats)");
  EXPECT_EQ(reinvestable_sats(l), 0);
  l.fly.book = 1500;
  l.fly.reinvested = 200;
  EXPECT_EQ(reinvestable_sats(l), 300);
}

// ---- Compounding advice ----

TEST(CompoundAlert, CreditAloneNeedsTheThreshold) {
  LadderState l;
  LadderEffects fx;
  // The deposit baseline moves to the deposit first.
  EXPECT_EQ(compound_alert(l, kNow, 0, 1000, 77, std::nullopt, fx), 0);
  EXPECT_EQ(l.fly.credit_at_deposit, (DaySats{77, 1000}));
  EXPECT_EQ(compound_alert(l, kNow, 0, 1000 + 49999, 77, std::nullopt, fx), 49999);
  EXPECT_TRUE(fx.notices.empty());
  EXPECT_FALSE(l.fly.move_note);
  compound_alert(l, kNow, 0, 1000 + 50000, 77, std::nullopt, fx);
  ASSERT_EQ(fx.notices.size(), 1u);
  EXPECT_EQ(fx.notices[0].kind, "compound");
  EXPECT_EQ(fx.notices[0].level, NoticeLevel::Urgent);
  EXPECT_EQ(fx.notices[0].text,
            "Time to move about 50,000 sats from Kryptex to NiceHash to keep compounding - open "
            "Kryptex -> Request payment -> confirm by e-mail, then validate the deposit on "
            "NiceHash.");
  EXPECT_EQ(l.fly.alert_day, kToday);
  // Once that day, though the note stays every cycle and the amount grows.
  compound_alert(l, kNow + 2, 0, 1000 + 90000, 77, std::nullopt, fx);
  EXPECT_EQ(fx.notices.size(), 1u);
  ASSERT_TRUE(l.fly.move_note);
  EXPECT_NE(l.fly.move_note->find("about 90,000 sats"), std::string::npos);
  compound_alert(l, kNow + kDay, 0, 1000 + 90000, 77, std::nullopt, fx);
  EXPECT_EQ(fx.notices.size(), 2u);
  // A new deposit restarts the count.
  compound_alert(l, kNow + kDay, 0, 200000, 78, std::nullopt, fx);
  EXPECT_FALSE(l.fly.move_note);
}

TEST(CompoundAlert, NeedGoesOutAtOnceAndSettingIsBounded) {
  LadderState l;
  LadderEffects fx;
  compound_alert(l, kNow, 3000, 0, 0, std::nullopt, fx);
  ASSERT_EQ(fx.notices.size(), 1u);
  EXPECT_NE(fx.notices[0].text.find("about 3,000 sats"), std::string::npos);

  LadderState low;
  LadderEffects fx2;
  compound_alert(low, kNow, 0, 999, 0, 5.0, fx2);  // the setting acts as 1000
  EXPECT_TRUE(fx2.notices.empty());
  compound_alert(low, kNow, 0, 1000, 0, 5.0, fx2);
  EXPECT_EQ(fx2.notices.size(), 1u);
}

TEST(CompoundAlert, NeedFromTheOrderAmount) {
  // 16 PH/s at 0.5 with share 0.5: min(1.03 x 0.008 x 0.5 x 8e8, 17500 x 0.5 / 0.071 x 16).
  const double budget = static_cast<double>(order_amount_sats(16, 0.5, 0.03, 0.5));
  EXPECT_EQ(budget, 1971831);
  EXPECT_EQ(compound_need_sats(16, 0.5, 0.5, 0.005, 0.005), budget - 1000000);
  EXPECT_EQ(compound_need_sats(16, 0.5, 0.5, 1, 1), 0);
}

// ---- Order sizing ----

TEST(OrderAmount, Table) {
  struct Case {
    double speed, price, headroom;
    std::optional<double> share;
    int64_t sats;
  };
  const std::vector<Case> cases = {
      {0, 0.5, 0.03, std::nullopt, 100000},   {-1, 0.5, 0.03, std::nullopt, 100000},
      {NAN, 0.5, 0.03, std::nullopt, 100000}, {2.5, INFINITY, 0.03, std::nullopt, 100000},
      {2.5, 0.5, 0.03, std::nullopt, 100000},  // 73,130 raised
      {2.5, 50, 0.03, std::nullopt, 100000},   // capped at 43,750
      {16, 0.5, 0.03, std::nullopt, 280000},   // 468,032 capped at 17,500 x 16
      {16, 0.5, 0.03, 2.0, 3943662},           // share held to 1: cap 17,500 / 0.071 x 16
      {16, 0.5, 0.03, NAN, 280000},            // not finite: as no share
      {16, 0.05, 0.03, std::nullopt, 100000},  // 46,803 raised
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.speed, c.price, c.share.value_or(-1)));
    EXPECT_EQ(order_amount_sats(c.speed, c.price, c.headroom, c.share), c.sats);
  }
}

}  // namespace
}  // namespace zorv
