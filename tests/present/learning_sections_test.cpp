/*
 * Renders the learning engine and quant desk sections from a small hand-built view and checks
 * single rows by their label. A Fixture owns the models and a view that points at them; a test
 * changes a model or the view, renders again and looks at the row. Each render first calls
 * fill_view_figures, since the rows draw on figures worked out there as well as on the models.
 * Most cases sit right at a threshold, one step below it and then on it.
 */
#include "present/learning_sections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "present/screen_lines.hpp"
#include "present/snapshot_blocks.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600;  // 2026-01-01 00:00 UTC

// The plain text of the row with that label, or empty.
std::string row(const std::vector<std::string>& lines, std::string_view label) {
  for (const std::string& l : lines) {
    const std::string p = plain_form(l);
    // The space after the label stops a short label from matching a longer one that begins the
    // same way. The first matching row wins.
    if (p.starts_with("   " + std::string(label) + " ")) return p;
  }
  return {};
}

struct Fixture {
  BrainState brain;
  QuantModel quant;
  ShiftDetector shift;
  MarketHistory history;
  PresentView view;
  Fixture() {
    view.now = kNow;
    view.brain = &brain;
    view.quant = &quant;
    view.shift = &shift;
    view.history = &history;
  }
};

// The sections as the engine hands them their view: its figures worked out first.
std::vector<std::string> learning_lines(Fixture& f) {
  // Filled again on each call, so a model changed between two renders doesn't show figures from
  // the earlier one.
  fill_view_figures(f.view);
  return learning_engine_lines(f.view);
}
std::vector<std::string> quant_lines(Fixture& f) {
  fill_view_figures(f.view);
  return quant_desk_lines(f.view);
}

TEST(LearningEngine, RegimeWordAndTypicalPrice) {
  Fixture f;
  f.brain.moves = {0.01, 0.0};
  // Hour 27 wraps round to 3, which has 199 samples and still reads "learning", while hour 4 has
  // the 200 it takes. Its ± 0.0100 is the square root of 0.0199 / 199.
  f.brain.hourly[3] = RunningStat{199, 0.45, 1.0};
  f.brain.hourly[4] = RunningStat{200, 0.46, 0.0199};
  f.view.utc_hour = 27;
  f.view.deadband = 0.0002;
  const std::string r = row(learning_lines(f), "REGIME");
  EXPECT_EQ(
      r,
      "   REGIME       NORMAL · re-price deadband 0.0002 · typical price this hour learning · "
      "next hour 0.4600 ± 0.0100");
  // The first figure is weighed against the second: three times as large reads CHOPPY and three
  // tenths reads CALM. The zero used above gives nothing to compare with, and the row stays
  // NORMAL.
  f.brain.moves = {0.03, 0.01};
  EXPECT_NE(row(learning_lines(f), "REGIME").find("CHOPPY"), std::string::npos);
  f.brain.moves = {0.003, 0.01};
  EXPECT_NE(row(learning_lines(f), "REGIME").find("CALM"), std::string::npos);
}

// Episodes are pooled over both histograms and all their slots: 20 down and 9 up make 29, one too
// few, and the tenth up episode completes the 30.
TEST(LearningEngine, LockChanceNeedsThirtyEpisodes) {
  Fixture f;
  f.brain.hist_down[0] = 20;
  f.brain.hist_up[5] = 9;
  EXPECT_NE(row(learning_lines(f), "CONFIRM").find("5 more min: learning"), std::string::npos);
  f.brain.hist_up[5] = 10;
  const std::string r = row(learning_lines(f), "CONFIRM");
  EXPECT_EQ(r.find("5 more min: learning"), std::string::npos) << r;
  EXPECT_NE(r.find("%"), std::string::npos) << r;
  EXPECT_TRUE(lock_hold_chance(f.brain, 10).has_value());
}

TEST(LearningEngine, ShiftsAndDetector) {
  Fixture f;
  // Exactly seven days old, this shift is no longer reported, and the row shows the detector's own
  // state. One second younger, further down, it is reported with its start time.
  f.brain.regime_start = kNow - 604800;
  f.brain.regime_shift = 0.004;
  f.shift.samples = 35;
  EXPECT_NE(row(learning_lines(f), "SHIFTS").find("CUSUM warming up (35 of 36 ten-minute samples)"),
            std::string::npos);
  f.shift.samples = 36;
  f.shift.mean = 0.45;
  // A variance of zero still shows ± 0.0010, so the spread has a floor and never reads as
  // perfectly steady.
  f.shift.variance = 0;
  EXPECT_NE(row(learning_lines(f), "SHIFTS").find("CUSUM steady · baseline 0.4500 ± 0.0010"),
            std::string::npos);
  f.brain.regime_start = kNow - 604799;
  EXPECT_NE(row(learning_lines(f), "SHIFTS")
                .find("CUSUM shift UP +0.0040 since Dec 25 00:00 UTC · older fill data counts 25%"),
            std::string::npos)
      << row(learning_lines(f), "SHIFTS");
}

TEST(LearningEngine, ParkRows) {
  Fixture f;
  EXPECT_EQ(
      row(learning_lines(f), "PARK"),
      "   PARK         learning (0h of 24h needed, or no profitable fills seen yet) · parking "
      "at the profitable maximum");
  f.view.park_setting = 0.44;
  EXPECT_EQ(row(learning_lines(f), "PARK"), "   PARK         0.4400 (your setting in zorv.env)");
}

TEST(LearningEngine, AdaptiveParkRow) {
  struct Case {
    bool hour_model;
    const char* want;
  };
  const Case cases[] = {
      {false,
       "   PARK         adaptive 0.4125 · market cleared at or below it 62.5% of the time · "
       "expected ▲ +1234 sats/day per PH/s · from 30h of data"},
      {true,
       "   PARK         adaptive 0.4125 · market cleared at or below it 62.5% of the time in the "
       "next 3 hours (time-of-day) · expected ▲ +1234 sats/day per PH/s · from 30h of data"},
  };
  for (const Case& c : cases) {
    // A new Fixture for each case, because the park setting made at the end of the loop would
    // otherwise hide the next case's estimate.
    Fixture f;
    f.view.adaptive_park = ParkEstimate{0.4125, 0.625, 1234.0, 30.2, c.hour_model};
    const auto lines = learning_lines(f);
    EXPECT_EQ(row(lines, "PARK"), c.want);
    // The price is in bold green, the rest of the row plain.
    std::string raw;
    for (const std::string& l : lines)
      if (plain_form(l).starts_with("   PARK ")) raw = l;
    EXPECT_NE(raw.find("\x1b[1;32madaptive 0.4125\x1b[0m · market"), std::string::npos) << raw;
    // The operator's own park price still comes first.
    f.view.park_setting = 0.44;
    EXPECT_EQ(row(learning_lines(f), "PARK"), "   PARK         0.4400 (your setting in zorv.env)");
  }
}

// Amounts are BTC shown as sats, so 0.005 is 500000. The horizon is capped at 240 hours, which
// also gives an infinite one a printable number. The last figure is the extra return each sat must
// earn: 0.0125 is 1.25%, while 0.000001 would print as 0.00% and so counts as ample money.
TEST(LearningEngine, PacingRowOnlyWithAPlan) {
  Fixture f;
  EXPECT_EQ(row(learning_lines(f), "PACING"), "");
  struct Case {
    double horizon_h;
    double shadow;
    const char* want;
  };
  const Case cases[] = {
      {96, 0,
       "   PACING       500000 sats over the next 96h · plan spends ~420000 · expected "
       "▲ +12345 sats · money is ample: parking for the most profit per day"},
      {500, 0.000001,
       "   PACING       500000 sats over the next 240h · plan spends ~420000 · expected ▲ +12345 "
       "sats · "
       "money is ample: parking for the most profit per day"},
      {std::numeric_limits<double>::infinity(), 0.0125,
       "   PACING       500000 sats over the next 240h · plan spends ~420000 · expected ▲ +12345 "
       "sats · "
       "money is the limit: each sat must earn 1.25% more, so ZORV parks lower"},
  };
  for (const Case& c : cases) {
    f.view.pacing = PacingPlan{0.005, c.horizon_h, 0.0042, 12345.0, c.shadow};
    EXPECT_EQ(row(learning_lines(f), "PACING"), c.want) << c.horizon_h;
  }
}

TEST(QuantDeskRows, FreshModel) {
  Fixture f;
  const auto lines = quant_lines(f);
  EXPECT_EQ(row(lines, "REGIME"),
            "   REGIME       Bayesian change-point warming up (0 of 24 ten-minute samples)");
  EXPECT_EQ(row(lines, "REVERSION"),
            "   REVERSION    Ornstein-Uhlenbeck fit needs 8 h of ten-minute samples (0 so far)");
  EXPECT_EQ(row(lines, "FORECAST"), "   FORECAST     conformal quantile forecaster warming up");
  EXPECT_EQ(row(lines, "DELIVERY"),
            "   DELIVERY     Kalman filter starts after 6 h of pool credits");
  EXPECT_EQ(row(lines, "WAR GAME"), "");  // Clore off
  // Watching the market is enough for the WAR GAME row to appear, even before there is a bandit to
  // report on.
  f.view.modes.modes["clore"] = MarketMode::Watch;
  EXPECT_EQ(row(quant_lines(f), "WAR GAME"),
            "   WAR GAME     Thompson sampling · no war moves scored yet · learns from the next "
            "Clore bidding war");
  // The view keeps only a pointer, so b has to live until the last render that uses it.
  HeadroomBandit b = new_headroom_bandit(builtin_headroom_arms());
  decay_learned_ratios(b, 1, true);
  f.view.bandit = &b;
  EXPECT_NE(row(quant_lines(f), "WAR GAME").find("1 scored war moves · best step +4%"),
            std::string::npos)
      << row(quant_lines(f), "WAR GAME");
}

// An arm whose hold ratio is not a number: the WAR GAME row keeps the first arm while the
// snapshot's intel block passes on to the next, as each always has.
TEST(QuantDeskRows, WarGameAndIntelPartOnARatioThatIsNotANumber) {
  Fixture f;
  f.view.modes.modes["clore"] = MarketMode::Watch;
  // Arm 0 has no counts, so its ratio is 0 / 0. Comparisons with a NaN are false, so the winner
  // depends on how a loop starts: one that begins with arm 0 never leaves it, and one that passes
  // over it finds 5 / 6 on the 0.04 arm, ahead of 2 / 3 on the last.
  const HeadroomBandit b{{0.02, 0.04, 0.06}, {0, 5, 2}, {0, 1, 1}};
  f.view.bandit = &b;
  // 0 / 0 is a NaN whose sign the processor picks.
  const std::string war = row(quant_lines(f), "WAR GAME");
  const std::string head =
      "   WAR GAME     Thompson sampling · 3 scored war moves · best step +2% ";
  EXPECT_TRUE(war == head + "(wins nan%) · 0 rival ceilings bracketed" ||
              war == head + "(wins -nan%) · 0 rival ceilings bracketed")
      << war;
  // headroom_lead was filled in by the quant_lines call above, so the render has to come first.
  const Json intel = clore_intel_json(CloreVenue{}, f.view.headroom_lead);
  EXPECT_EQ(intel["war_best_step"], 0.04);
  EXPECT_EQ(intel["war_best_p"], 5.0 / 6);
  EXPECT_EQ(intel["war_trials"], 3.0);
}

// The fraction is the square root of the filter's variance: 0.0004 gives 0.02, shown as 2.0%. It
// is used from the start, but counts as measured only from 12 hours on. Without a filter result
// the band is a flat 15%.
TEST(QuantDeskRows, TheErrorBandShowsOnlyOnceMeasured) {
  struct Case {
    std::optional<double> variance;  // none: no delivery filter result
    uint64_t hours;
    double fraction;
    bool measured;
    const char* tail;  // the end of the DELIVERY row
  };
  const Case cases[] = {
      {std::nullopt, 0, 0.15, false, "starts after 6 h of pool credits"},
      {0.0004, 11, 0.02, false, "6-h conformal band warming up"},
      {0.0004, 12, 0.02, true, "6-h conformal band warming up · error band now MEASURED (2.0%)"},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.variance) {
      f.quant.delivery = KalmanDelivery{};
      f.quant.delivery->variance = *c.variance;
    }
    f.quant.delivery_hours = c.hours;
    const DeliveryErrorBand band = delivery_error_band(f.quant);
    EXPECT_DOUBLE_EQ(band.fraction, c.fraction) << c.hours;
    EXPECT_EQ(band.measured, c.measured) << c.hours;
    // The band is handed to the view separately, as the row takes it from there and not from the
    // filter.
    f.view.error_band = band;
    const std::string r = row(quant_lines(f), "DELIVERY");
    EXPECT_TRUE(r.ends_with(c.tail)) << r;
    // A view the engine gave no band shows none, whatever the filter holds.
    f.view.error_band = {};
    EXPECT_EQ(row(quant_lines(f), "DELIVERY").find("MEASURED"), std::string::npos);
  }
}

TEST(QuantDeskRows, HalfLives) {
  Fixture f;
  f.quant.fast_fit = OuFit{1.386, 0.45, 0.002, 0.5, -3.5};
  EXPECT_NE(row(quant_lines(f), "REVERSION").find("half-life 30 min"), std::string::npos);
  // Only the stored half-life changes, and the row follows it without deriving it from the other
  // fields. Half an hour was shown in minutes; from one hour on the unit is hours.
  f.quant.fast_fit->half_life = 1.0;
  const std::string r = row(quant_lines(f), "REVERSION");
  EXPECT_NE(r.find("half-life 1.0 h"), std::string::npos) << r;
  EXPECT_NE(r.find("(significant) · now +0.0 sd"), std::string::npos) << r;
}

}  // namespace
}  // namespace zorv
