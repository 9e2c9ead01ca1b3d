#include "nicehash/caps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/sim.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/run_task.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::EnvGuard;
using test::run_task;
using test::ScopedChdir;
using test::TempDir;

constexpr int64_t kNow = 1767225600 + 3600;  // 2026-01-01 01:00 UTC
constexpr const char* kNowText = "2026-01-01T01:00:00Z";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Json> audit_records() { return test::json_lines(std::string(kAuditFile)); }

// Index of the first events-log line holding the text, or -1.
long events_line_index(std::string_view text) {
  const auto lines = test::file_lines(kEventsLogFile);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

size_t events_lines_with(std::string_view text) {
  size_t n = 0;
  for (const auto& line : test::file_lines(kEventsLogFile))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// ---- BTC amounts ----

TEST(BtcAmounts, TextToSats) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0.5", 50000000},
      {".5", 50000000},
      {"5.", 500000000},
      {"1.00000000", 100000000},
      {"-0.00000001", -1},
      {"0.123456789", 12345678},
      {"  0.001 ", 100000},
      {"21000000", 2100000000000000},
      {"21000000.00000001", std::nullopt},
      {"12345678.9", 1234567890000000},
      {"21000001", std::nullopt},  // above 21M BTC
      {"123456789", std::nullopt},
      {"+1", std::nullopt},
      {"1e-5", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1 .2", std::nullopt},
      {"0.1234567x", std::nullopt},
      {"0", 0},
  };
  for (const auto& [text, sats] : cases) EXPECT_EQ(btc_text_to_sats(text), sats) << text;
}

TEST(BtcAmounts, JsonToSats) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {R"("0.00150000")", 150000},
      {"1e-05", 1000},
      {"0.001", 100000},
      {"0.1", 10000000},
      {"3", 300000000},
      {"21000001", std::nullopt},
      {"2.5e7", std::nullopt},
      {"-0.5", -50000000},
      {"1.23456789123", 123456789},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"("abc")", std::nullopt},
  };
  for (const auto& [text, sats] : cases) {
    EXPECT_EQ(json_btc_to_sats(*parse_json(text)), sats) << text;
  }
  EXPECT_EQ(json_btc_to_sats(nullptr), std::nullopt);
}

// ---- Caps ----

TEST(CapsLimits, DailySpendCap) {
  TradingLimits limits;  // 1 order of 0.001 EH/s at a 0.55 ceiling
  const double slack = 1.03 * 1.1;
  EXPECT_NEAR(daily_spend_cap_btc({}, limits), 0.001 * 0.55 * slack, 1e-15);
  NhOwnOrder a, b;
  a.limit = 0.002;
  b.limit = 0.003;
  EXPECT_NEAR(daily_spend_cap_btc({a, b}, limits), 0.005 * 0.55 * slack, 1e-15);
  b.limit = kNaN;
  EXPECT_NEAR(daily_spend_cap_btc({a, b}, limits), 0.001 * 0.55 * slack, 1e-15);
}

TEST(CapsLimits, LossCapShareOfOpenBooks) {
  NiceHashBooks books;
  BooksOrder open;
  open.id = "a";
  open.put_in = 20000;
  books.orders.push_back(open);
  BooksOrder closed;
  closed.id = "b";
  closed.put_in = 500000;
  closed.closed_at = kNow;
  books.orders.push_back(closed);
  struct Case {
    std::optional<double> pct;
    double cap;
  };
  const Case cases[] = {
      {50, 0.0001}, {std::nullopt, 0.0002}, {0, 0.0002}, {-5, 0.0002}, {100, 0.0002}, {250, 0.0002},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(loss_cap_btc(0.0002, c.pct, books), c.cap, 1e-15) << c.pct.value_or(-1);
  }
  books.orders[0].put_in = 100000;
  EXPECT_NEAR(loss_cap_btc(0.0002, 50, books), 0.0002, 1e-15);
  // Unknown put-in: the available amount counts.
  books.orders[0].put_in.reset();
  books.orders[0].available = 30000;
  EXPECT_NEAR(loss_cap_btc(0.0002, 50, books), 0.00015, 1e-15);
  EXPECT_EQ(loss_cap_btc(0, 50, books), 0);
  EXPECT_NEAR(loss_cap_btc(0.0002, 50, NiceHashBooks{}), 0.0002, 1e-15);
}

TEST(CapsLimits, SettingsReadNow) {
  EnvGuard env({"ZORV_NH_LOSS_CAP_PCT"});
  NiceHashBooks books;
  BooksOrder open;
  open.id = "a";
  open.put_in = 20000;
  books.orders.push_back(open);
  TradingLimits limits;
  env_unset("ZORV_NH_LOSS_CAP_PCT");
  EXPECT_NEAR(loss_cap_btc(limits, books), 0.0002, 1e-15);
  env_set("ZORV_NH_LOSS_CAP_PCT", " 50 ");
  EXPECT_NEAR(loss_cap_btc(limits, books), 0.0001, 1e-15);
}

class CapsKillSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    env_unset("ZORV_NTFY_TOPIC");
    env_unset("ZORV_NH_LOSS_CAP_PCT");
    env_unset("ZORV_MAX_DAILY_LOSS_USD");
    env_unset("ZORV_KILL_STOPS_RENTALS");
    env_set("ZORV_SIM_API", rig_.handle.base_url);
    reset_sim_api_base_for_tests();
    reset_audit_state_for_tests();
    settings_.api_key = "key-1";
    settings_.api_secret = "secret-1";
    settings_.org_id = "org-1";
    settings_.credentials_present = true;
    settings_.watch_only = false;
    first_ = rig_.create_order(0.001);
    second_ = rig_.create_order(0.001);
    ASSERT_FALSE(first_.empty());
    ASSERT_FALSE(second_.empty());
    safety_.placed.orders = {first_, second_};
    refresh_orders();
  }
  void TearDown() override {
    reset_audit_state_for_tests();
    // No later test may keep the cached base of this rig's closed port.
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
  }

  // The account's live orders as the own-orders read would split them.
  void refresh_orders() {
    std::vector<NhOwnOrder> live;
    {
      auto market = rig_.lock();
      for (const auto& o : market->orders) {
        if (!o.alive) continue;
        NhOwnOrder n;
        n.id = o.id;
        n.pool_username = o.pool_username;
        n.pool_stratum_host = o.pool_host;
        n.price = o.price;
        n.limit = o.limit;
        n.available_amount = o.available_btc;
        live.push_back(n);
      }
    }
    auto split = split_own_orders(live, safety_.placed.orders, WorkerNaming{"nobody", "none"},
                                  "no.such.host");
    orders_.own = std::move(split.own);
    orders_.others = std::move(split.others);
    orders_.status.reset();
    read_at_ = now_;
  }

  KillSwitchOutcome step() {
    KillSwitchInputs in;
    in.now = now_;
    in.now_rfc3339 = kNowText;
    in.start_watch_only = false;
    return run_task(kill_switch_step(caps_, safety_, orders_, read_at_, books_, hold_, kill_,
                                     notifier_, nh(), limits_, in));
  }

  std::vector<demo::StandinRequest> deletes() {
    std::vector<demo::StandinRequest> out;
    auto market = rig_.lock();
    for (const auto& r : market->requests)
      if (r.method == "DELETE") out.push_back(r);
    return out;
  }
  size_t order_changing_requests() {
    size_t n = 0;
    auto market = rig_.lock();
    for (const auto& r : market->requests)
      if (r.method != "GET") ++n;
    return n;
  }
  bool user_order_alive() {
    auto market = rig_.lock();
    for (const auto& o : market->orders)
      if (o.id == demo::kUserOrderId) return o.alive;
    return false;
  }
  std::vector<Json> cancel_records() {
    std::vector<Json> out;
    for (auto& r : audit_records())
      if (json_text(r, "event_type") == "ORDER_CANCEL") out.push_back(r);
    return out;
  }

  NhCall nh() { return NhCall{*rig_.client, settings_, 0, factors_}; }

  EnvGuard env_{{"ZORV_SIM_API", "ZORV_NTFY_TOPIC", "ZORV_NH_LOSS_CAP_PCT",
                 "ZORV_MAX_DAILY_LOSS_USD", "ZORV_KILL_STOPS_RENTALS"}};
  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
  demo::test::StandinRig rig_;
  CoreSettings settings_;
  AlgoFactors factors_;
  TradingLimits limits_;
  SafetyState safety_ = new_safety_state(kNow);
  OwnOrdersState orders_;
  NiceHashBooks books_;
  CapsState caps_;
  Notifier notifier_ = new_notifier("");
  ReasonSlot hold_;
  ReasonSlot kill_;
  int64_t now_ = kNow;
  int64_t read_at_ = kNow;
  std::string first_, second_;
};

TEST_F(CapsKillSwitch, HandPulledFlagTripsAndCancelsOnlyOwnOrders) {
  const size_t before = order_changing_requests();
  test::write_text(std::string(kKillFlagFile), "  test\n");
  auto out = step();

  ASSERT_TRUE(out.tripped_now);
  EXPECT_EQ(out.tripped_now->text, "kill switch pulled by hand (test)");
  EXPECT_TRUE(out.killed);
  EXPECT_EQ(test::read_text(std::string(kKillFlagFile)),
            "kill switch pulled by hand (test) at 2026-01-01T01:00:00Z");

  // One DELETE per own order, in list order; the user's order is never touched.
  auto sent = deletes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].path.find(first_), std::string::npos);
  EXPECT_NE(sent[1].path.find(second_), std::string::npos);
  EXPECT_EQ(order_changing_requests() - before, 2u);
  EXPECT_TRUE(user_order_alive());
  EXPECT_EQ(out.cancels.cancelled, (std::vector<std::string>{first_, second_}));

  auto records = cancel_records();
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(json_text(records[i], "why"), "kill switch");
    EXPECT_EQ(json_text(records[i], "venue"), "nicehash");
    EXPECT_EQ(json_text(records[i], "nicehash_mode"), "live");
    EXPECT_EQ(json_bool(records[i], "ok"), true);
    EXPECT_EQ(json_text(records[i], "pool_user"), "simacct.zorv1");
  }
  EXPECT_EQ(json_text(records[0], "order"), first_);

  // The trip is on record before the first cancel.
  const auto all = audit_records();
  long trip_at = -1, first_cancel_at = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    if (trip_at < 0 && json_text(all[i], "key") == "trip") trip_at = static_cast<long>(i);
    if (first_cancel_at < 0 && json_text(all[i], "event_type") == "ORDER_CANCEL")
      first_cancel_at = static_cast<long>(i);
  }
  ASSERT_GE(trip_at, 0);
  EXPECT_LT(trip_at, first_cancel_at);
  const long trip_line = events_line_index(
      "KILL SWITCH: kill switch pulled by hand (test) - ZORV starts nothing new (no order, rental, "
      "raise or top-up) until you delete zorv_KILLED.flag and restart it.");
  const long cancel_line =
      events_line_index("kill switch sent the cancel for order " + short_id(first_) +
                        " (simacct.zorv1) and NiceHash "
                        "answered OK; NiceHash still lists the order until "
                        "its next order list leaves it out");
  ASSERT_GE(trip_line, 0);
  EXPECT_LT(trip_line, cancel_line);
  EXPECT_GE(events_line_index("kill switch sent the cancel for order " + short_id(second_)), 0);
  // Answered is not done: NiceHash's next list decides.
  EXPECT_EQ(events_line_index("kill switch cancelled order"), -1);
  EXPECT_EQ(events_line_index("Kill switch: ZORV's own NiceHash orders are cancelled."), -1);
  EXPECT_TRUE(safety_.kill_cancel.is_due());
  EXPECT_TRUE(file_exists(std::string(kKillCancelDueFile)));
  EXPECT_EQ(out.status_line, "KILL SWITCH: kill switch pulled by hand (test) - cancel sent for " +
                                 short_id(first_) + ", " + short_id(second_) +
                                 ", NiceHash still lists them");
  EXPECT_EQ(read_at_, 0);
  EXPECT_EQ(caps_.last_dip_cancel_at, kNow);
  EXPECT_EQ(kill_.get(), "kill switch pulled by hand (test)");

  // The next good read no longer lists them: cancelled, and nothing more is sent.
  now_ += 2;
  refresh_orders();
  auto later = step();
  EXPECT_FALSE(later.tripped_now);
  EXPECT_TRUE(later.killed);
  EXPECT_EQ(later.cancels.confirmed, (std::vector<std::string>{first_, second_}));
  EXPECT_EQ(later.status_line, "KILL SWITCH: kill switch pulled by hand (test)");
  EXPECT_GE(events_line_index("kill switch cancelled order " + short_id(first_)), 0);
  EXPECT_GE(
      events_line_index("kill switch cancelled order " + short_id(second_) + " (simacct.zorv1)"),
      0);
  EXPECT_GE(events_line_index(
                "Kill switch: ZORV's own NiceHash orders are cancelled. Still "
                "running, because they are not ZORV's (different worker name) - "
                "check them yourself on www.nicehash.com: your-order-7 (simacct.rig7, price"),
            0);
  EXPECT_TRUE(safety_.kill_cancel.is_done());
  EXPECT_FALSE(file_exists(std::string(kKillCancelDueFile)));
  EXPECT_EQ(order_changing_requests() - before, 2u);

  now_ += 2;
  refresh_orders();
  step();
  EXPECT_EQ(order_changing_requests() - before, 2u);
}

TEST_F(CapsKillSwitch, AnAnsweredCancelOfAnOrderStillListedIsSentAgainPacedUntilItIsGone) {
  test::write_text(std::string(kKillFlagFile), "test");
  step();
  ASSERT_EQ(deletes().size(), 2u);
  // NiceHash answered OK, yet every later good list still shows both orders.
  const std::vector<NhOwnOrder> listed = orders_.own;
  std::vector<int64_t> tries = {now_};
  for (int i = 0; i < 60; ++i) {
    now_ += 2;
    orders_.own = listed;
    read_at_ = now_;
    const size_t before = deletes().size();
    auto out = step();
    ASSERT_TRUE(out.status_line) << i;
    EXPECT_NE(out.status_line->find(", NiceHash still lists them"), std::string::npos);
    EXPECT_TRUE(safety_.kill_cancel.is_due());
    if (deletes().size() == before) {
      EXPECT_TRUE(out.cancels.cancelled.empty());
      continue;
    }
    EXPECT_EQ(deletes().size(), before + 2) << i;
    if (i == 0) EXPECT_EQ(out.cancels.still_listed, (std::vector<std::string>{first_, second_}));
    tries.push_back(now_);
  }
  ASSERT_GE(tries.size(), 5u);
  size_t fast = 0;
  for (size_t i = 1; i < tries.size(); ++i) {
    if (tries[i] - tries[1] < 60) {
      ++fast;
      continue;
    }
    EXPECT_GE(tries[i] - tries[i - 1], 30) << i;
  }
  EXPECT_GE(fast, 3u);
  // One ORDER_CANCEL per attempt; the still-listed notice once per order within 10 minutes.
  EXPECT_EQ(cancel_records().size(), deletes().size());
  EXPECT_EQ(events_lines_with("answered OK, but NiceHash still lists the order as active - ZORV "
                              "sends the cancel again until NiceHash's list leaves it out; "
                              "cancel it by hand if you can"),
            2u);
  EXPECT_EQ(events_line_index("kill switch cancelled order"), -1);

  // A good list taken after the last answer leaves them out: done.
  const int64_t last_try = tries.back();
  while (now_ <= last_try) now_ += 2;
  now_ += 2;
  orders_.own.clear();
  read_at_ = now_;
  auto done = step();
  EXPECT_EQ(done.cancels.confirmed.size(), 2u);
  EXPECT_TRUE(safety_.kill_cancel.is_done());
  EXPECT_EQ(events_lines_with("kill switch cancelled order"), 2u);
}

TEST_F(CapsKillSwitch, UserOrderNeverCancelledEvenWhenListedAsOwn) {
  refresh_orders();
  // A wrong split must not reach the user's order.
  NhOwnOrder user;
  user.id = std::string(demo::kUserOrderId);
  user.pool_username = std::string(demo::kUserPoolUsername);
  orders_.own.insert(orders_.own.begin(), user);
  ASSERT_TRUE(note_kill_cancel_due(safety_, true, true, kNow).has_value());
  auto pass = run_task(run_pending_kill_cancels(safety_, orders_, read_at_,
                                                caps_.last_dip_cancel_at, notifier_, nh(), now_));
  EXPECT_EQ(pass.cancelled, (std::vector<std::string>{first_, second_}));
  for (const auto& r : deletes()) EXPECT_EQ(r.path.find(demo::kUserOrderId), std::string::npos);
  EXPECT_TRUE(user_order_alive());
}

TEST_F(CapsKillSwitch, RefusedCancelIsRetriedUntilItSucceeds) {
  {
    auto market = rig_.lock();
    market->drill = demo::DrillKind::RefusedCancel;
    market->refusals_left = 1;
  }
  safety_.today.pnl = -0.0003;  // past the 0.0002 cap
  auto out = step();
  ASSERT_TRUE(out.tripped_now);
  EXPECT_EQ(out.tripped_now->text, "daily loss 0.00030000 BTC passed the 0.00020000 cap");
  EXPECT_EQ(out.cancels.failed, (std::vector<std::string>{first_}));
  EXPECT_EQ(out.cancels.cancelled, (std::vector<std::string>{second_}));
  EXPECT_TRUE(safety_.kill_cancel.is_due());
  EXPECT_TRUE(file_exists(std::string(kKillCancelDueFile)));
  EXPECT_EQ(read_at_, 0);  // waits for a fresh list
  EXPECT_EQ(safety_.last_cancel_fail_notice, kNow);
  EXPECT_EQ(
      events_lines_with("kill switch could NOT cancel " + short_id(first_) + " (simacct.zorv1): "),
      1u);
  EXPECT_GE(events_line_index("- ZORV keeps trying every cycle; cancel it by hand if you can"), 0);

  // No fresh list yet: nothing is sent.
  now_ += 2;
  auto waiting = step();
  EXPECT_EQ(waiting.cancels.outcome, KillCancelPass::Outcome::kWaitingForOrders);
  EXPECT_EQ(deletes().size(), 2u);

  // A fresh list: only the refused order is tried again; the other one is gone from it.
  refresh_orders();
  auto retry = step();
  EXPECT_EQ(retry.cancels.cancelled, (std::vector<std::string>{first_}));
  EXPECT_EQ(retry.cancels.confirmed, (std::vector<std::string>{second_}));
  EXPECT_TRUE(retry.cancels.failed.empty());
  EXPECT_EQ(deletes().size(), 3u);
  EXPECT_TRUE(safety_.kill_cancel.is_due());
  // The next list leaves the retried one out too: the cancel is done.
  now_ += 2;
  refresh_orders();
  auto last = step();
  EXPECT_EQ(last.cancels.confirmed, (std::vector<std::string>{first_}));
  EXPECT_EQ(deletes().size(), 3u);
  EXPECT_TRUE(safety_.kill_cancel.is_done());
  EXPECT_FALSE(file_exists(std::string(kKillCancelDueFile)));
  EXPECT_TRUE(user_order_alive());

  auto records = cancel_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(json_bool(records[0], "ok"), false);
  EXPECT_EQ(json_text(records[0], "order"), first_);
  EXPECT_EQ(json_bool(records[2], "ok"), true);
  EXPECT_EQ(json_text(records[2], "order"), first_);
}

TEST_F(CapsKillSwitch, MoneyTripCancelsEvenInWatchMode) {
  settings_.watch_only = true;
  test::write_text(std::string(kKillFlagFile), "stop");
  auto out = step();
  EXPECT_EQ(out.cancels.cancelled.size(), 2u);
  for (const auto& r : cancel_records()) EXPECT_EQ(json_text(r, "nicehash_mode"), "watch");
  EXPECT_TRUE(user_order_alive());
}

TEST_F(CapsKillSwitch, FailedCallsTripIsNotAboutMoney) {
  settings_.watch_only = true;
  safety_.failed_order_calls = 4;
  auto calm = step();
  EXPECT_FALSE(calm.tripped_now);
  EXPECT_FALSE(file_exists(std::string(kKillFlagFile)));

  safety_.failed_order_calls = 5;
  auto out = step();
  ASSERT_TRUE(out.tripped_now);
  EXPECT_EQ(out.tripped_now->text, "5 order calls failed in a row");
  EXPECT_FALSE(out.tripped_now->about_money);
  EXPECT_EQ(test::read_text(std::string(kKillFlagFile)),
            "5 order calls failed in a row at 2026-01-01T01:00:00Z");
  EXPECT_FALSE(kill_.get());  // rentals keep running
  EXPECT_GE(events_line_index("KILL SWITCH: 5 order calls failed in a row - ZORV starts nothing "
                              "new (no order, rental, raise or top-up) until you delete "
                              "zorv_KILLED.flag and restart it."),
            0);
  // Watch mode and not about money: nothing is cancelled, the cancel is done.
  EXPECT_TRUE(deletes().empty());
  EXPECT_TRUE(safety_.kill_cancel.is_done());
  EXPECT_FALSE(file_exists(std::string(kKillCancelDueFile)));
}

TEST_F(CapsKillSwitch, FailedCallsTripWhileLiveStillCancelsOwnOrders) {
  safety_.failed_order_calls = 7;
  auto out = step();
  ASSERT_TRUE(out.tripped_now);
  EXPECT_EQ(out.tripped_now->text, "7 order calls failed in a row");
  EXPECT_EQ(out.cancels.cancelled.size(), 2u);
  EXPECT_FALSE(kill_.get());
}

TEST_F(CapsKillSwitch, WithoutCredentialsTheCancelIsDoneForThisRunAndItsNoteStays) {
  settings_.api_secret.clear();
  test::write_text(std::string(kKillFlagFile), "test");
  auto out = step();
  ASSERT_TRUE(out.tripped_now);
  EXPECT_EQ(out.cancels.outcome, KillCancelPass::Outcome::kNoCredentials);
  EXPECT_TRUE(safety_.kill_cancel.is_done());
  EXPECT_TRUE(file_exists(std::string(kKillCancelDueFile)));
  EXPECT_TRUE(deletes().empty());
}

TEST_F(CapsKillSwitch, StaleOrUnreadOwnOrdersWait) {
  ASSERT_TRUE(note_kill_cancel_due(safety_, true, true, kNow).has_value());
  struct Case {
    const char* name;
    std::optional<std::string> status;
    int64_t read_at;
  };
  const Case cases[] = {
      {"read failed", "myOrders HTTP 500", kNow},
      {"never read", std::nullopt, 0},
      {"61 s old", std::nullopt, kNow - 61},
  };
  for (const auto& c : cases) {
    orders_.status = c.status;
    read_at_ = c.read_at;
    auto pass = run_task(run_pending_kill_cancels(safety_, orders_, read_at_,
                                                  caps_.last_dip_cancel_at, notifier_, nh(), now_));
    EXPECT_EQ(pass.outcome, KillCancelPass::Outcome::kWaitingForOrders) << c.name;
  }
  EXPECT_TRUE(deletes().empty());
  orders_.status.reset();
  read_at_ = kNow - 60;
  auto pass = run_task(run_pending_kill_cancels(safety_, orders_, read_at_,
                                                caps_.last_dip_cancel_at, notifier_, nh(), now_));
  EXPECT_EQ(pass.outcome, KillCancelPass::Outcome::kRan);
  EXPECT_EQ(deletes().size(), 2u);
}

TEST_F(CapsKillSwitch, EarlyWarningOncePerDayAndLossAtTheCapDoesNotTrip) {
  safety_.today.pnl = -0.00016;  // 80 % of the cap
  auto first = step();
  EXPECT_FALSE(first.tripped_now);
  EXPECT_EQ(events_lines_with("Today's loss across all markets is 16,000 sats, 80% of your "
                              "20,000-sat daily loss cap"),
            1u);
  now_ += 120;
  refresh_orders();
  safety_.today.pnl = -0.0002;  // exactly at the cap
  auto second = step();
  EXPECT_FALSE(second.tripped_now);
  EXPECT_EQ(events_lines_with("Today's loss across all markets"), 1u);
  EXPECT_TRUE(deletes().empty());
}

TEST_F(CapsKillSwitch, WalletReadSignedOnceAMinute) {
  BrainState brain;
  brain.reserved_btc = 0.02;  // more than the wallet holds: held to it
  int64_t wallet_read_at = 0;
  auto wallet_gets = [&] {
    size_t n = 0;
    auto market = rig_.lock();
    for (const auto& r : market->requests)
      if (r.method == "GET" && r.path.ends_with("/main/api/v2/accounting/account2/BTC")) ++n;
    return n;
  };
  const size_t before = wallet_gets();
  test::run_sync(wallet_step(caps_, wallet_read_at, brain, books_, notifier_, nh(), now_));
  EXPECT_EQ(wallet_gets(), before + 1);
  EXPECT_EQ(wallet_read_at, now_);
  ASSERT_TRUE(caps_.available_btc);
  EXPECT_NEAR(*caps_.available_btc, 0.008, 1e-12);  // 0.01 less the two orders
  EXPECT_NEAR(brain.reserved_btc, 0.008, 1e-12);
  EXPECT_EQ(caps_.spendable_btc, 0.0);
  ASSERT_TRUE(books_.last_wallet);
  EXPECT_EQ(books_.last_wallet->sats, 800000);
  EXPECT_FALSE(caps_.wallet_error);

  const int64_t first_read = now_;
  now_ += 59;
  test::run_sync(wallet_step(caps_, wallet_read_at, brain, books_, notifier_, nh(), now_));
  EXPECT_EQ(wallet_gets(), before + 1);
  EXPECT_EQ(wallet_read_at, first_read);

  CoreSettings no_keys = settings_;
  no_keys.org_id.clear();
  now_ += 600;
  test::run_sync(wallet_step(caps_, wallet_read_at, brain, books_, notifier_,
                             NhCall{*rig_.client, no_keys, 0, factors_}, now_));
  EXPECT_EQ(wallet_gets(), before + 1);
}

// ---- Wallet answers ----

TEST(CapsWallet, ParseAnswerTable) {
  struct Case {
    std::expected<NhAnswer, std::string> answer;
    std::optional<int64_t> sats;
    double pending;
    const char* error;
  };
  const Case cases[] = {
      {NhAnswer{200, R"({"available":"0.00150000"})"}, 150000, 0, ""},
      {NhAnswer{200, R"({"available":0.002,"pendingDetails":{"deposit":"0.0007"}})"}, 200000,
       0.0007, ""},
      {NhAnswer{200, R"({"available":"0.001","pendingDetails":{"deposit":-1}})"}, 100000, 0, ""},
      {NhAnswer{200, R"({"available":"0.001","pendingDetails":{"deposit":"x"}})"}, 100000, 0, ""},
      {NhAnswer{500, "boom"}, std::nullopt, 0, "account2/BTC HTTP 500 Internal Server Error: boom"},
      {NhAnswer{200, "<html>"}, std::nullopt, 0, "account2/BTC: the answer is not JSON"},
      {NhAnswer{200, R"({"total":"1"})"}, std::nullopt, 0,
       "account2/BTC: no readable 'available' balance"},
      {NhAnswer{200, R"({"available":"-0.1"})"}, std::nullopt, 0,
       "account2/BTC: no readable 'available' balance"},
      {NhAnswer{200, R"([1])"}, std::nullopt, 0, "account2/BTC: no readable 'available' balance"},
      {std::unexpected(std::string("connection refused")), std::nullopt, 0, "connection refused"},
  };
  for (const auto& c : cases) {
    auto got = parse_wallet_answer(c.answer);
    if (c.sats) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->available_sats, *c.sats);
      EXPECT_DOUBLE_EQ(got->pending_btc, c.pending);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(CapsWallet, ReadingEffects) {
  CapsState caps;
  BrainState brain;
  NiceHashBooks books;
  brain.reserved_btc = 0.0001;

  // Pending deposit announced once; idle funds announced.
  auto notices = apply_wallet_reading(caps, brain, books, WalletFigures{60000, 0.0006}, kNow);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, "deposit-pending");
  EXPECT_EQ(notices[0].text,
            "deposit seen, still confirming at NiceHash: 60,000 sats pending (spendable now 60,000 "
            "sats)");
  EXPECT_EQ(notices[1].kind, "idle-funds");
  EXPECT_EQ(notices[1].text,
            "50,000 sats are idle in the NiceHash wallet (below the minimum) - send 54,000 sats to "
            "unlock a refill or dip order");
  EXPECT_NEAR(*caps.spendable_btc, 0.0005, 1e-12);
  EXPECT_EQ(books.last_wallet->sats, 60000);

  // Still pending, idle notice within 6 h: nothing new.
  notices = apply_wallet_reading(caps, brain, books, WalletFigures{60000, 0.0006}, kNow + 21599);
  EXPECT_TRUE(notices.empty());
  notices = apply_wallet_reading(caps, brain, books, WalletFigures{60000, 0}, kNow + 21600);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "idle-funds");

  // A rise in the wallet goes to the books as an unexplained inflow.
  notices = apply_wallet_reading(caps, brain, books, WalletFigures{300000, 0}, kNow + 21700);
  ASSERT_TRUE(books.pending_rise);
  EXPECT_EQ(books.pending_rise->sats, 240000);

  // An error keeps the last balance.
  notices =
      apply_wallet_reading(caps, brain, books, std::unexpected(std::string("down")), kNow + 21800);
  EXPECT_EQ(caps.wallet_error, "down");
  EXPECT_NEAR(*caps.spendable_btc, 0.0029, 1e-12);
}

TEST(CapsWallet, DepositReport) {
  struct Case {
    int64_t rise_sats;
    double split;
    std::optional<std::string> text;
    double reserve_after;
  };
  const Case cases[] = {
      {40000, 100, std::nullopt, 0.0001},
      {100000, 100, "deposit arrived: +100,000 sats (wallet now 110,000 sats)", 0.0001},
      {100000, 60,
       "deposit arrived: +100,000 sats \u00b7 60% (60,000 sats) for orders, 40,000 sats reserved "
       "for hardware (reserve now 50,000 sats)",
       0.0005},
  };
  for (const auto& c : cases) {
    CapsState caps;
    BrainState brain;
    NiceHashBooks books;
    brain.reserved_btc = 0.0001;
    caps.spendable_btc = 0.001;
    books.unattributed_rise = c.rise_sats;
    auto notice = deposit_report(caps, brain, books, c.split, kNow);
    EXPECT_EQ(books.unattributed_rise, 0);
    ASSERT_EQ(notice.has_value(), c.text.has_value()) << c.rise_sats;
    if (notice) {
      EXPECT_EQ(notice->text, *c.text);
      EXPECT_EQ(notice->kind, "deposit");
      EXPECT_EQ(notice->level, NoticeLevel::Email);
      EXPECT_EQ(brain.last_deposit_ts, kNow);
    }
    EXPECT_NEAR(brain.reserved_btc, c.reserve_after, 1e-12);
  }
  // Without a known spendable balance nothing is split.
  CapsState caps;
  BrainState brain;
  NiceHashBooks books;
  books.unattributed_rise = 100000;
  EXPECT_FALSE(deposit_report(caps, brain, books, 50, kNow));
}

// ---- Chase freeze, band, day, window ----

TEST(CapsChase, FreezeAfterFiveRaisesAndNoRestartWhileFrozen) {
  SafetyState safety = new_safety_state(kNow);
  for (int i = 0; i < 4; ++i) push_rolling_sample(safety.raises, kNow - 600 + i, 0.0001);
  auto calm = chase_freeze_step(safety, kNow);
  EXPECT_FALSE(calm.raises_frozen);
  EXPECT_FALSE(calm.notice);
  EXPECT_EQ(calm.raises_last_hour, 4u);

  push_rolling_sample(safety.raises, kNow, 0.0001);
  auto frozen = chase_freeze_step(safety, kNow);
  EXPECT_TRUE(frozen.raises_frozen);
  ASSERT_TRUE(frozen.notice);
  EXPECT_EQ(frozen.notice->kind, "freeze");
  EXPECT_EQ(frozen.notice->level, NoticeLevel::Email);
  EXPECT_EQ(frozen.notice->text,
            "CHASE DETECTED: 5 raises (+0.0005) in the last hour - raises frozen for 30 min");
  EXPECT_EQ(safety.raise_freeze_until, kNow + 1800);

  push_rolling_sample(safety.raises, kNow + 60, 0.0001);
  auto again = chase_freeze_step(safety, kNow + 60);
  EXPECT_TRUE(again.raises_frozen);
  EXPECT_FALSE(again.notice);
  EXPECT_EQ(safety.raise_freeze_until, kNow + 1800);
  EXPECT_EQ(safety.raise_freeze_times.size(), 1u);

  auto over = chase_freeze_step(safety, kNow + 3650);
  EXPECT_FALSE(over.raises_frozen);
  EXPECT_EQ(over.raises_last_hour, 1u);

  // One large raise passes the size limit alone.
  SafetyState big = new_safety_state(kNow);
  push_rolling_sample(big.raises, kNow, 0.0061);
  EXPECT_TRUE(chase_freeze_step(big, kNow).raises_frozen);
  // Freeze times older than a day are dropped.
  big.raise_freeze_times.push_front(kNow - 86401);
  chase_freeze_step(big, kNow);
  EXPECT_EQ(big.raise_freeze_times.size(), 1u);
}

TEST(CapsBand, PriceBandTable) {
  const std::pair<double, double> cases[] = {
      {0, 0.0001}, {1e-8, 0.0001}, {1e-6, 0.0005}, {1e-5, 0.001}, {-1, 0.0001}};
  for (const auto& [var, band] : cases) EXPECT_NEAR(price_band(var), band, 1e-12) << var;
}

TEST(CapsDay, RefillCountResetsOnANewUtcDay) {
  CapsState caps;
  refill_day_change(caps, kNow);
  caps.refills_today = 3;
  refill_day_change(caps, kNow + 3600);
  EXPECT_EQ(caps.refills_today, 3u);
  refill_day_change(caps, kNow + 86400);
  EXPECT_EQ(caps.refills_today, 0u);
  EXPECT_EQ(caps.refill_day, 20455);
}

TEST(CapsWindow, OpensAndCloses) {
  CapsState caps;
  ProfitWindowInputs closed;
  closed.bid = std::nullopt;
  EXPECT_FALSE(profit_window_step(caps, closed, kNow));

  ProfitWindowInputs open;
  open.bid = 0.5;
  open.network_revenue = 0.6;
  open.pool_fee = 0.03;
  open.credit_factor = 1.0;
  open.delivery_share = 1.0;
  auto opened = profit_window_step(caps, open, kNow);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, "window");
  EXPECT_EQ(opened->level, NoticeLevel::Email);
  // (0.582 - 0.515) / 0.515 = 13.0 %
  EXPECT_EQ(opened->text,
            "PROFIT WINDOW OPEN: market at 0.5000 BTC/EH/day, margin +13.0% - bidding");
  EXPECT_EQ(caps.window_opened_at, kNow);
  EXPECT_FALSE(profit_window_step(caps, open, kNow + 2));

  ProfitWindowInputs guarded = open;
  guarded.guard_reason = true;
  auto closing = profit_window_step(caps, guarded, kNow + 4);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->kind, "window-close");
  EXPECT_EQ(closing->text, "profit window closed - parked again");
  EXPECT_EQ(caps.window_closed_at, kNow + 4);

  ProfitWindowInputs blind = open;
  blind.network_revenue.reset();
  EXPECT_EQ(profit_window_step(caps, blind, kNow + 6)->text,
            "PROFIT WINDOW OPEN: market at 0.5000 BTC/EH/day, margin +0.0% - bidding");
}

}  // namespace
}  // namespace zorv
