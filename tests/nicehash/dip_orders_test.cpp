#include "nicehash/dip_orders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "nicehash/nh_records.hpp"
#include "platform/env.hpp"
#include "records/audit.hpp"
#include "support/hostile_market.hpp"
#include "support/live_account.hpp"
#include "support/run_task.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using demo::test::nicehash;
using demo::test::StandinRig;

constexpr int64_t kT0 = 1'800'000'000;  // 2027-01-15 08:00 UTC

// ---- Pure parts ----

MarketHistory history_of(const std::vector<std::pair<int64_t, std::optional<double>>>& samples) {
  MarketHistory h;
  for (const auto& [at, price] : samples) h.samples.push_back(MarketSample{at, price});
  return h;
}

TEST(DipDurationStats, EpisodesAndRemainders) {
  const std::optional<double> low = 0.40;
  const std::optional<double> high = 0.45;
  // Three episodes of 60, 120 and 600 s (gaps held to 300 s) under 0.41.
  const MarketHistory three = history_of({{0, low},
                                          {30, low},
                                          {60, high},
                                          {100, low},
                                          {160, low},
                                          {220, high},
                                          {300, low},
                                          {700, low},
                                          {1000, high},
                                          {1010, high}});
  struct Case {
    const char* name;
    MarketHistory history;
    double elapsed;
    std::optional<double> mean;
    size_t episodes;
  };
  const std::vector<Case> cases = {
      {"three episodes", three, 0, (60.0 + 120.0 + 600.0) / 3, 3},
      {"past 100 s", three, 100, (20.0 + 500.0) / 2, 3},
      {"none left", three, 1000, 0.0, 3},
      {"two episodes", history_of({{0, low}, {30, high}, {60, low}, {90, high}}), 0, std::nullopt,
       0},
      {"empty", MarketHistory{}, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = dip_duration_stats(c.history, 0.41, c.elapsed);
    if (!c.mean) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_NEAR(got->mean_secs, *c.mean, 1e-9) << c.name;
    EXPECT_EQ(got->episodes, c.episodes) << c.name;
  }
}

TEST(DipExpectedMargin, FallsBackTo1800Seconds) {
  EXPECT_FALSE(dip_expected_margin(false, 1.0, 0.4, 1.0, std::nullopt, 0.001).has_value());
  // 1800 s x 1 x (1.0 - 0.412) x 0.001 x 1e8 / 86400 - 1000 = 225.
  EXPECT_NEAR(*dip_expected_margin(true, 1.0, 0.4, 1.0, std::nullopt, 0.001), 225.0, 1e-6);
  // The share is floored at 0.1; a known duration replaces the 1800 s.
  EXPECT_NEAR(*dip_expected_margin(true, 1.0, 0.4, 0.01, DipDurations{3600, 5}, 0.001),
              3600 * 0.1 * 0.588 * 0.001 * 1e8 / 86400 - 1000, 1e-6);
  EXPECT_DOUBLE_EQ(dip_hour_value(1.0, 0.5, 0.1, 0.0024), (1.0 - 1.03 * 0.4) * 0.0024 / 24);
  EXPECT_DOUBLE_EQ(dip_hour_value(0.1, 0.5, 0.0, 0.001), 0.0);
}

TEST(DipCancelReason, Table) {
  NhOwnOrder dip;
  dip.id = "dip";
  dip.price = 0.4529;
  NhOwnOrder main;
  main.id = "main";
  main.price = 0.46;
  main.limit = 0.001;
  main.accepted_speed = 0.001;
  main.available_amount = 0.00005;  // about 2.5 h left
  NhOwnOrder full = main;
  full.available_amount = 0.01;
  struct Case {
    const char* name;
    double dip_price;
    const NhOwnOrder* main;
    std::optional<double> wallet;
    std::optional<std::string> reason;
  };
  const std::string needs = "the main order needs its sats for a refill";
  const std::vector<Case> cases = {
      {"0.0029 above the maximum", 0.4529, nullptr, 1.0, std::nullopt},
      {"0.0031 above the maximum", 0.4531, nullptr, 1.0,
       "its price 0.4531 is now well above the profitable maximum 0.4500"},
      {"main runs dry, short wallet", 0.44, &main, 0.00099999, needs},
      {"main runs dry, unknown wallet", 0.44, &main, std::nullopt, needs},
      {"main runs dry, wallet enough", 0.44, &main, 0.001, std::nullopt},
      {"main has plenty", 0.44, &full, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    dip.price = c.dip_price;
    EXPECT_EQ(dip_cancel_reason(dip, c.main, 0.45, c.wallet, 1'000'000), c.reason) << c.name;
  }
}

// ---- Against the stand-in market ----

class DipOrders : public test::LiveAccountTest {
 protected:
  DipOrders() : LiveAccountTest(kT0) {}

  void SetUp() override {
    LiveAccountTest::SetUp();
    main_id_ = place(0.002, 0.45, 0.001);
    refresh();
  }
  DipInputs inputs(int64_t now, double target) {
    DipInputs in;
    in.now = now;
    in.book_read_at = now;
    in.target = target;
    in.capped_max = 0.5;
    in.window_open = true;
    in.window_opened_at = now - 60;
    in.numbers = NetworkNumbers{};
    in.numbers->income_btc_per_eh_day = 2.5;
    in.wallet_btc = 0.008;
    in.market = "EU";
    in.worker_name = "simacct.zorv2";
    return in;
  }
  std::vector<Notice> run(bool open, const DipInputs& in) {
    set_sim_clock_ms(in.now * 1000);
    const NhCall nh{*client_, core_, 0, algo_};
    DipLinks links{safety_,    brain_,  books_,      orders_, own_read_at_, wallet_at_,
                   cancel_at_, status_, dip_status_, nh,      limits_};
    return test::run_task(open ? open_dip_order(state_, links, in) : cancel_dip_order(links, in));
  }
  size_t count(std::string_view method, std::string_view ending) {
    size_t n = 0;
    auto m = rig_.lock();
    for (const auto& r : m->requests) n += r.method == method && r.path.ends_with(ending);
    return n;
  }
  size_t creates() { return count("POST", "/main/api/v2/hashpower/order"); }

  DipState state_;
  std::string main_id_;
  int64_t own_read_at_ = 5;
  int64_t wallet_at_ = 5;
  int64_t cancel_at_ = 0;
  std::string status_;
  std::string dip_status_;
};

TEST_F(DipOrders, OpensThenCancelsHalfAnHourAfterTheWindowCloses) {
  const size_t before = creates();
  std::vector<Notice> opened = run(true, inputs(kT0, 0.445));
  ASSERT_EQ(creates(), before + 1) << dip_status_;
  ASSERT_TRUE(orders_.dip_order_id.has_value());
  const std::string dip_id = *orders_.dip_order_id;
  EXPECT_EQ(brain_.snipe_id, dip_id);
  EXPECT_EQ(status_, fmt::format("DIP ORDER {} opened at 0.4450 BTC/EH/day with 799,000 sats",
                                 short_id(dip_id)));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].kind, "snipe");
  EXPECT_EQ(opened[0].level, NoticeLevel::Email);
  EXPECT_EQ(state_.dips_today, 1u);
  EXPECT_EQ(own_read_at_, 0);
  EXPECT_EQ(wallet_at_, 0);
  EXPECT_EQ(safety_.placed.orders.back(), dip_id);
  // The order the stand-in made: the dip price at the smallest speed.
  {
    auto m = rig_.lock();
    const demo::StandinOrder& made = m->orders.back();
    EXPECT_EQ(made.id, dip_id);
    EXPECT_NEAR(made.price, 0.445, 1e-9);
    EXPECT_NEAR(made.limit, 0.001, 1e-9);
  }
  // While an id is set no second dip opens.
  run(true, inputs(kT0 + 10, 0.44));
  EXPECT_EQ(creates(), before + 1);

  refresh();
  ASSERT_EQ(orders_.own.size(), 2u);
  // The maximum fell: the dip is 0.0031 above it. Window closed at kT0 + 100.
  DipInputs closed = inputs(kT0 + 100 + 1799, 0.44);
  closed.window_open = false;
  closed.window_closed_at = kT0 + 100;
  closed.capped_max = 0.4419;
  run(false, closed);
  EXPECT_EQ(count("DELETE", dip_id), 0u);
  closed.now = kT0 + 100 + 1800;
  std::vector<Notice> cancelled = run(false, closed);
  EXPECT_EQ(count("DELETE", dip_id), 1u);
  EXPECT_EQ(count("DELETE", main_id_), 0u);
  EXPECT_EQ(status_, fmt::format("dip order {} cancelled: its price 0.4450 is now well above the "
                                 "profitable maximum 0.4419 - unspent sats back in the wallet",
                                 short_id(dip_id)));
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].kind, "snipe-cancel");
  EXPECT_FALSE(orders_.dip_order_id.has_value());
  EXPECT_EQ(cancel_at_, closed.now);
  EXPECT_TRUE(brain_.snipe_id.empty());
}

TEST_F(DipOrders, OpeningChecks) {
  struct Case {
    const char* name;
    double target;
    std::optional<double> wallet;
    std::optional<std::string> hold;
    bool stale;
    std::optional<DipNoiseVerdict> reversion;
    bool opens;
    std::string dip_status;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"gap of 0.0039", 0.4461, 0.008, std::nullopt, false, std::nullopt, false, "", std::nullopt},
      {"hold", 0.445, 0.008, "the pool has not credited anything", false, std::nullopt, false,
       "no new dip order: the pool has not credited anything", std::nullopt},
      {"stale book", 0.445, 0.008, std::nullopt, true, std::nullopt, false,
       "dip at 0.4450 skipped: the order book is 21s old (limit 20s)", std::nullopt},
      {"noise", 0.445, 0.008, std::nullopt, false, DipNoiseVerdict{true, 12}, false,
       "dip at 0.4450 skipped: fast mean reversion says it is noise (no confirmed regime change) "
       "and reverts in ~12 min - not worth the 1000-sat order fee",
       std::nullopt},
      {"wallet of 100,999 sats", 0.445, 0.00100999, std::nullopt, false, std::nullopt, false, "",
       "snipe-funds"},
      {"unknown wallet", 0.445, std::nullopt, std::nullopt, false, std::nullopt, false, "",
       "snipe-funds"},
      {"gap of exactly 0.004", 0.446, 0.008, std::nullopt, false, DipNoiseVerdict{true, 31}, true,
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    dip_status_.clear();
    orders_.dip_order_id.reset();
    DipInputs in = inputs(kT0, c.target);
    in.wallet_btc = c.wallet;
    in.hold = c.hold;
    in.reversion = c.reversion;
    if (c.stale) in.book_read_at = kT0 - 21;
    const size_t before = creates();
    std::vector<Notice> notices = run(true, in);
    EXPECT_EQ(creates() - before, c.opens ? 1u : 0u) << c.name;
    EXPECT_EQ(dip_status_, c.dip_status) << c.name;
    if (c.notice) {
      ASSERT_EQ(notices.size(), 1u) << c.name;
      EXPECT_EQ(notices[0].kind, *c.notice);
      EXPECT_EQ(notices[0].level, NoticeLevel::Info);
    }
  }
  EXPECT_EQ(state_.dips_today, 1u);
}

TEST_F(DipOrders, MarginTooThinSaysSo) {
  DipInputs in = inputs(kT0, 0.445);
  in.numbers->income_btc_per_eh_day = 0.5;
  run(true, in);
  EXPECT_TRUE(dip_status_.starts_with("dip at 0.4450 skipped: the expected margin")) << dip_status_;
  in.numbers.reset();
  run(true, in);
  EXPECT_TRUE(dip_status_.starts_with("dip at 0.4450 skipped: ZORV needs 24 hours")) << dip_status_;
  EXPECT_EQ(creates(), 1u);  // the main order only
}

TEST_F(DipOrders, ThreeADayAndTheCountStartsAgainAfterMidnight) {
  rig_.lock()->wallet_btc = 10.0;
  const int64_t day_end = (kT0 / 86400 + 1) * 86400;
  for (int i = 0; i < 4; ++i) {
    orders_.dip_order_id.reset();
    run(true, inputs(day_end - 1000 + i, 0.445));
  }
  EXPECT_EQ(state_.dips_today, 3u);
  EXPECT_EQ(creates(), 4u);  // main + 3
  orders_.dip_order_id.reset();
  run(true, inputs(day_end + 5, 0.445));
  EXPECT_EQ(state_.dips_today, 1u);
  EXPECT_EQ(creates(), 5u);
}

// The dip create's answer goes wrong after the stand-in made the order (or in its place).
struct LostDipCase {
  const char* name;
  int status;
  const char* body;  // JSON, or a text starting "<"; "@main" is the main order's id
  bool refused;      // NiceHash said no for certain: may be tried again later
};

class DipOrdersHostile : public DipOrders, public ::testing::WithParamInterface<LostDipCase> {
 protected:
  void SetUp() override {
    DipOrders::SetUp();
    // The program's worker names, so a good read knows the order the lost create made.
    env_set("ZORV_POOL_USER", "simacct.zorv1");
    rebuild_trading_limits_for_test();
    relay_ = std::make_unique<test::HostileMarket>(rig_);
    env_set("ZORV_SIM_API", relay_->base_url());
    reset_sim_api_base_for_tests();
  }
  void TearDown() override {
    relay_.reset();
    env_unset("ZORV_POOL_USER");
    rebuild_trading_limits_for_test();
    DipOrders::TearDown();
  }
  // A good own-orders read as the reading step applies it.
  void good_read(int64_t now) {
    demo::test::Reply r = rig_.get(nicehash("/main/api/v2/hashpower/myOrders"));
    auto all = parse_my_orders(r.body);
    ASSERT_TRUE(all.has_value()) << r.body;
    (void)apply_my_orders(orders_, brain_, safety_, std::move(*all), now, worker_prefix(),
                          limits_.pool_host, 1);
    orders_.read_afresh = true;
  }

  std::unique_ptr<test::HostileMarket> relay_;
};

TEST_P(DipOrdersHostile, ADipCreateWithoutAUsableAnswerIsNeverSentAgain) {
  const LostDipCase& c = GetParam();
  rig_.lock()->wallet_btc = 10.0;
  const std::string main_id = main_id_;
  relay_->after([&c, main_id](test::HostileMarket::Exchange& x) {
    if (x.request.method != "POST" || !x.request.path.ends_with("/main/api/v2/hashpower/order"))
      return;
    std::string body = c.body;
    if (const auto at = body.find("@main"); at != std::string::npos) body.replace(at, 5, main_id);
    x.answer.status = c.status;
    x.answer.body = body.starts_with("<") ? Json(body) : parse_json(body).value_or(Json());
  });
  const size_t before = creates();
  std::vector<Notice> first = run(true, inputs(kT0, 0.445));
  ASSERT_EQ(creates(), before + 1) << dip_status_;
  EXPECT_FALSE(orders_.dip_order_id.has_value()) << c.name;
  EXPECT_TRUE(brain_.snipe_id.empty()) << c.name;
  for (const std::string& id : safety_.placed.orders) {
    EXPECT_TRUE(id == main_id || id.starts_with("sbx-order-")) << c.name << ": " << id;
  }
  EXPECT_EQ(std::count(safety_.placed.orders.begin(), safety_.placed.orders.end(), "your-order-7"),
            0);
  if (c.refused) {
    EXPECT_TRUE(status_.starts_with("dip order FAILED: HTTP 400")) << status_;
    EXPECT_EQ(safety_.failed_order_calls, 1u);
    return;
  }
  EXPECT_TRUE(status_.starts_with("dip order UNCONFIRMED: ")) << c.name << ": " << status_;
  EXPECT_TRUE(status_.ends_with(" - not sent again; the account's orders are read first"))
      << status_;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, "snipe-fail");
  // A create without a usable answer is a failed call for the kill switch all the same.
  EXPECT_EQ(safety_.failed_order_calls, 1u);
  EXPECT_EQ(own_read_at_, 0);

  // The next cycles, before any read: nothing is sent again.
  run(true, inputs(kT0 + 2, 0.445));
  run(true, inputs(kT0 + 4, 0.44));
  EXPECT_EQ(creates(), before + 1) << c.name;

  // A good read shows the order the stand-in made under the program's worker name: it is taken
  // as the dip order, and still no second one goes out.
  good_read(kT0 + 20);
  EXPECT_TRUE(orders_.dip_order_id.has_value()) << c.name;
  if (orders_.dip_order_id) EXPECT_TRUE(orders_.dip_order_id->starts_with("sbx-order-"));
  run(true, inputs(kT0 + 22, 0.445));
  EXPECT_EQ(creates(), before + 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    DipOrders, DipOrdersHostile,
    ::testing::Values(LostDipCase{"BadGateway", 502, "<html>bad gateway</html>", false},
                      LostDipCase{"ServerError", 500, R"({"error":"internal"})", false},
                      LostDipCase{"NoId", 200, R"({})", false},
                      LostDipCase{"NumberId", 200, R"({"id":17})", false},
                      LostDipCase{"NotJson", 200, "<html>ok</html>", false},
                      LostDipCase{"TheOperatorsOrder", 200, R"({"id":"your-order-7"})", false},
                      LostDipCase{"TheMainOrder", 200, R"({"id":"@main"})", false},
                      LostDipCase{"NotAPlainId", 200, R"({"id":"../x?y"})", false},
                      LostDipCase{"Refused", 400, R"({"errors":[{"code":5054}]})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DipOrders, WatchOnlyOpensNothingAndCancelsNothing) {
  core_.watch_only = true;
  run(true, inputs(kT0, 0.445));
  EXPECT_EQ(status_,
            "[dry-run] would open a DIP order at 0.4450 BTC/EH/day with 799,000 sats (main order "
            "at 0.4500 BTC/EH/day)");
  EXPECT_EQ(creates(), 1u);
  // A dip order from before: listed, with a reason, the window long closed.
  orders_.dip_order_id = main_id_;
  DipInputs closed = inputs(kT0 + 4000, 0.44);
  closed.window_open = false;
  closed.capped_max = 0.40;
  run(false, closed);
  EXPECT_EQ(count("DELETE", main_id_), 0u);
  EXPECT_TRUE(orders_.dip_order_id.has_value());
}

TEST_F(DipOrders, NoIntentNoOrder) {
  // The audit log cannot be written: a folder where the log file should be.
  std::filesystem::create_directory(std::string(kAuditFile));
  reset_audit_state_for_tests();
  run(true, inputs(kT0, 0.445));
  EXPECT_EQ(creates(), 1u);
  EXPECT_TRUE(
      dip_status_.starts_with("dip at 0.4450: no dip order, the audit record can't be written ("))
      << dip_status_;
  EXPECT_EQ(state_.dips_today, 0u);
}

}  // namespace
}  // namespace zorv
