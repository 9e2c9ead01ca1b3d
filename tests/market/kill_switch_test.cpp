// The kill switch and the loss cap over every market: the day figures, the settings, the first
// check that trips, and the trip's reason, slots, flag and note.
#include "market/kill_switch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "market/day_books.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::EnvGuard;
using test::ScopedChdir;
using test::TempDir;

constexpr int64_t kNow = 1767225600 + 3600;  // 2026-01-01 01:00 UTC
constexpr const char* kNowText = "2026-01-01T01:00:00Z";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Day figures ----

TEST(CapsDayFigures, VenueRules) {
  const int64_t today = 20454;
  const CreditDayBook book{today, 0.0003, 0.0005, true};
  EXPECT_DOUBLE_EQ(mrr_day_figure(book, today, true), -0.0002);
  EXPECT_EQ(mrr_day_figure(book, today - 1, true), 0);
  EXPECT_EQ(mrr_day_figure(book, today, false), 0);
  EXPECT_EQ(mrr_day_figure(CreditDayBook{today, 1, 2, false}, today, true), 0);
  EXPECT_EQ(mrr_day_figure(std::nullopt, today, true), 0);
  EXPECT_DOUBLE_EQ(clore_day_figure(book, today, true, false), -0.0002);
  // Clore's charge counts whatever the pool; the credit only with a checkable worker.
  EXPECT_DOUBLE_EQ(clore_day_figure(book, today, true, true), -0.0005);
  EXPECT_DOUBLE_EQ(clore_day_figure(book, today, false, false), -0.0005);
  EXPECT_DOUBLE_EQ(clore_day_figure(CreditDayBook{today, 1, 2, false}, today, true, false), -2);
  EXPECT_EQ(clore_day_figure(book, today - 1, true, false), 0);
  EXPECT_DOUBLE_EQ(usd_day_figure(UsdDayBook{today, -10}, today, 100000), -0.0001);
  EXPECT_EQ(usd_day_figure(UsdDayBook{today, -10}, today, 0), 0);
  EXPECT_EQ(usd_day_figure(UsdDayBook{today - 1, -10}, today, 100000), 0);
  EXPECT_DOUBLE_EQ(salad_day_figure(true, 5, 15, 100000), -0.0001);
  EXPECT_EQ(salad_day_figure(false, 5, 15, 100000), 0);
  EXPECT_EQ(salad_day_figure(true, 5, 15, -1), 0);

  TodayState t;
  t.pnl = -0.001;
  const MarketDayResults r = market_day_results(t, OtherVenueDays{});
  EXPECT_EQ(r[0], -0.001);
  for (size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i], 0) << "venues not built count zero";
}

TEST(CapsDayFigures, EveryMarketsDayTotal) {
  TodayState today;
  today.pnl = 0.00000100;
  OtherVenueDays others;
  others.mrr = 0.00000050;
  others.salad = std::nan("");
  EXPECT_NEAR(day_results_total_btc(market_day_results(today, others)), 0.0000015, 1e-15);
}

// ---- Settings ----

TEST(KillSwitchSettings, ReadNow) {
  EnvGuard env({"ZORV_MAX_DAILY_LOSS_USD", "ZORV_KILL_STOPS_RENTALS"});
  const std::pair<std::optional<const char*>, double> usd[] = {
      {std::nullopt, 0}, {"25", 25}, {"-3", 0}, {"abc", 0}, {"1,000", 1000}};
  for (const auto& [value, cap] : usd) {
    if (value)
      env_set("ZORV_MAX_DAILY_LOSS_USD", *value);
    else
      env_unset("ZORV_MAX_DAILY_LOSS_USD");
    EXPECT_EQ(dollar_cap_usd_setting(), cap) << value.value_or("(unset)");
  }

  const std::pair<std::optional<const char*>, bool> stops[] = {
      {std::nullopt, true}, {"0", false}, {"  0 ", false}, {"00", true}, {"1", true}, {"", true}};
  for (const auto& [value, on] : stops) {
    if (value)
      env_set("ZORV_KILL_STOPS_RENTALS", *value);
    else
      env_unset("ZORV_KILL_STOPS_RENTALS");
    EXPECT_EQ(kill_stops_rentals_setting(), on) << value.value_or("(unset)");
  }
}

// ---- Trip checks ----

TripCheckInputs calm_inputs() {
  TripCheckInputs in;
  in.spend_cap_btc = 0.01;
  in.loss_cap_btc = 0.0002;
  in.now = kNow;
  return in;
}

TEST(CapsTripChecks, FirstReasonTable) {
  struct Case {
    const char* name;
    TripCheckInputs in;
    std::optional<std::string> text;
    bool about_money = true;
  };
  std::vector<Case> cases;
  cases.push_back({"calm", calm_inputs(), std::nullopt});
  {
    auto in = calm_inputs();
    in.manual_reason = "kill switch pulled by hand (test)";
    in.failed_order_calls = 9;
    cases.push_back({"hand-made flag goes first", in, "kill switch pulled by hand (test)"});
  }
  {
    auto in = calm_inputs();
    in.spent_btc = 0.0100001;
    cases.push_back({"spend", in, "daily spend 0.01000010 BTC passed the 0.01000000 cap"});
  }
  {
    auto in = calm_inputs();
    in.spent_btc = 0.01;
    cases.push_back({"spend equal to the cap", in, std::nullopt});
  }
  {
    auto in = calm_inputs();
    in.pnl_btc = -0.0002;
    in.results[0] = -0.0002;
    cases.push_back({"loss equal to the cap does not trip", in, std::nullopt});
  }
  {
    auto in = calm_inputs();
    in.pnl_btc = -0.00020001;
    in.results[0] = -0.00020001;
    cases.push_back({"loss", in, "daily loss 0.00020001 BTC passed the 0.00020000 cap"});
  }
  {
    auto in = calm_inputs();
    in.failed_order_calls = 4;
    cases.push_back({"4 failed calls", in, std::nullopt});
  }
  {
    auto in = calm_inputs();
    in.failed_order_calls = 5;
    cases.push_back({"5 failed calls", in, "5 order calls failed in a row", false});
  }
  {
    auto in = calm_inputs();
    in.results = {-0.0001, -0.00005, -0.00006, 0, 0, 0};
    in.pnl_btc = -0.0001;
    cases.push_back({"all markets", in,
                     "daily loss across all markets 0.00021000 BTC passed the 0.00020000 cap "
                     "(NiceHash -0.00010000, MRR -0.00005000, Clore -0.00006000, Vast +0.00000000, "
                     "OctaSpace +0.00000000, Salad +0.00000000)"});
  }
  {
    auto in = calm_inputs();
    in.results = {-0.0001, 0, 0, 0, 0, kNaN};
    in.btc_price = BtcPrice{100000, kNow - 1800};
    in.dollar_cap_usd = 9.99;
    cases.push_back({"dollar cap", in,
                     "daily loss across all markets $10.00 passed your $9.99 dollar cap "
                     "(ZORV_MAX_DAILY_LOSS_USD; BTC at $100000)"});
  }
  {
    auto in = calm_inputs();
    in.results = {-0.0001, 0, 0, 0, 0, 0};
    in.btc_price = BtcPrice{100000, kNow - 1801};
    in.dollar_cap_usd = 9.99;
    cases.push_back({"stale price: no dollar cap", in, std::nullopt});
  }
  {
    auto in = calm_inputs();
    in.results = {-0.0001, 0, 0, 0, 0, 0};
    in.btc_price = BtcPrice{100000, kNow};
    in.dollar_cap_usd = 0;
    cases.push_back({"dollar cap off", in, std::nullopt});
  }
  for (const auto& c : cases) {
    auto got = first_trip_reason(c.in);
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->text, *c.text) << c.name;
      EXPECT_EQ(got->about_money, c.about_money) << c.name;
    }
  }
}

// ---- The trip ----

class CapsTrip : public ::testing::Test {
 protected:
  void SetUp() override { reset_audit_state_for_tests(); }
  void TearDown() override { reset_audit_state_for_tests(); }
  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
  SafetyState safety_ = new_safety_state(kNow);
  ReasonSlot hold_;
  ReasonSlot kill_;
};

TEST_F(CapsTrip, AboutMoneyStopsRentalsAndNotesTheCancel) {
  hold_.set("older hold");
  TripContext ctx{false, true, true, kNow, kNowText, {"Clore", "Vast"}, true};
  auto effects = trip_kill_switch(safety_, TripReason{"daily loss X", true}, hold_, kill_, ctx);
  ASSERT_TRUE(safety_.kill_reason);
  EXPECT_EQ(safety_.kill_reason->text, "daily loss X");
  EXPECT_EQ(test::read_text(std::string(kKillFlagFile)), "daily loss X at 2026-01-01T01:00:00Z");
  EXPECT_EQ(hold_.get(), "kill switch tripped (daily loss X)");
  EXPECT_EQ(kill_.get(), "daily loss X");
  ASSERT_EQ(effects.notices.size(), 1u);
  EXPECT_EQ(effects.notices[0].kind, "trip");
  EXPECT_EQ(effects.notices[0].level, NoticeLevel::Urgent);
  EXPECT_EQ(effects.notices[0].text,
            "KILL SWITCH: daily loss X - ZORV starts nothing new (no order, rental, raise or "
            "top-up) until you delete zorv_KILLED.flag and restart it. ZORV is stopping your "
            "running Clore and Vast rentals too. Your MiningRigRentals rentals can't be "
            "cancelled and run out by themselves.");
  EXPECT_EQ(effects.status_line, "KILL SWITCH: daily loss X");
  ASSERT_TRUE(safety_.kill_cancel.is_due());
  EXPECT_TRUE(safety_.kill_cancel.about_money);
  EXPECT_TRUE(safety_.kill_cancel.nicehash_live);
  auto note = parse_json(test::read_text(std::string(kKillCancelDueFile)));
  ASSERT_TRUE(note);
  EXPECT_EQ(write_json(*note),
            R"({"about_money":true,"due_since":1767229200,"nicehash_live":true})");
}

TEST_F(CapsTrip, RentalsKeepRunningTable) {
  struct Case {
    const char* name;
    bool watch_only, about_money, stops;
  };
  const Case cases[] = {
      {"not about money", false, false, true},
      {"start-up watch-only", true, true, true},
      {"ZORV_KILL_STOPS_RENTALS=0", false, true, false},
  };
  for (const auto& c : cases) {
    SafetyState safety = new_safety_state(kNow);
    ReasonSlot hold, kill;
    TripContext ctx{c.watch_only, false, c.stops, kNow, kNowText, {"Clore", "Vast"}, false};
    auto effects = trip_kill_switch(safety, TripReason{"R", c.about_money}, hold, kill, ctx);
    EXPECT_FALSE(kill.get()) << c.name;
    EXPECT_EQ(effects.notices.at(0).text,
              "KILL SWITCH: R - ZORV starts nothing new (no order, rental, raise or top-up) "
              "until you delete zorv_KILLED.flag and restart it. Your Clore and Vast rentals "
              "keep running, guarded as before.")
        << c.name;
    EXPECT_EQ(hold.get(), c.watch_only ? "watch-only (DRY_RUN=1)" : "kill switch tripped (R)")
        << c.name;
    EXPECT_EQ(safety.kill_cancel.about_money, c.about_money) << c.name;
  }
}

// The notice names only the venues that hold rentals now, and says what happens to them.
TEST(TripNoticeText, NamesOnlyVenuesHoldingRentals) {
  const std::string head =
      "KILL SWITCH: R - ZORV starts nothing new (no order, rental, raise or top-up) until you "
      "delete zorv_KILLED.flag and restart it.";
  struct Case {
    const char* name;
    std::vector<std::string> gpu;
    bool mrr, stops;
    std::string tail;
  };
  const Case cases[] = {
      {"nothing held", {}, false, true, ""},
      {"nothing held, rentals kept", {}, false, false, ""},
      {"Clore alone", {"Clore"}, false, true, " ZORV is stopping your running Clore rentals too."},
      {"three venues",
       {"Clore", "Vast", "OctaSpace"},
       false,
       true,
       " ZORV is stopping your running Clore, Vast and OctaSpace rentals too."},
      {"MRR alone",
       {},
       true,
       true,
       " Your MiningRigRentals rentals can't be cancelled and run out by themselves."},
      {"kept, with MRR",
       {"SaladCloud"},
       true,
       false,
       " Your SaladCloud and MiningRigRentals rentals keep running, guarded as before."},
  };
  for (const Case& c : cases) {
    TripContext ctx{false, true, true, kNow, kNowText, c.gpu, c.mrr};
    EXPECT_EQ(trip_notice_text("R", c.stops, ctx), head + c.tail) << c.name;
  }
}

TEST_F(CapsTrip, CancelNotedOncePerRunAndAFailedNoteIsAnnounced) {
  safety_.kill_cancel.stage = KillCancelState::Stage::kDone;
  TripContext ctx{false, true, true, kNow, kNowText};
  auto effects = trip_kill_switch(safety_, TripReason{"R", true}, hold_, kill_, ctx);
  EXPECT_TRUE(safety_.kill_cancel.is_done());
  EXPECT_FALSE(file_exists(std::string(kKillCancelDueFile)));
  EXPECT_EQ(effects.notices.size(), 1u);

  // A folder in the note's place: the write fails, the cancel still runs in this run.
  SafetyState fresh = new_safety_state(kNow);
  ASSERT_TRUE(std::filesystem::create_directory(std::string(kKillCancelDueFile)));
  auto failed = trip_kill_switch(fresh, TripReason{"R", true}, hold_, kill_, ctx);
  ASSERT_EQ(failed.notices.size(), 2u);
  EXPECT_EQ(failed.notices[1].kind, "kill-cancel-note");
  EXPECT_EQ(failed.notices[1].level, NoticeLevel::Urgent);
  EXPECT_TRUE(failed.notices[1].text.starts_with(
      "could not note the kill switch's pending NiceHash cancel on disk ("));
  EXPECT_TRUE(failed.notices[1].text.ends_with(
      ") - it still runs now, but a restart before it is done would only hold"));
  EXPECT_TRUE(fresh.kill_cancel.is_due());
}

}  // namespace
}  // namespace zorv
