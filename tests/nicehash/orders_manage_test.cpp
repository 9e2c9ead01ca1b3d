#include "nicehash/orders_manage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "core/units.hpp"
#include "platform/env.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"
#include "support/live_account.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_file.hpp"

namespace zorv {
namespace {

using demo::test::nicehash;
using demo::test::StandinMarks;
using demo::test::StandinRig;

// In seconds. The simulated clock and the x_time of a request count milliseconds, so passes
// multiply by 1000 and a spacing of 600 s is checked as 600'000.
constexpr int64_t kT0 = 1'800'000'000;

// A request body's number, sent as a JSON number or as a decimal text.
double body_num(const Json& value) {
  // NaN for any other JSON type makes the comparisons on the result fail, so a missing or mistyped
  // number can't pass as 0. A text that isn't a number throws from std::stod instead.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return std::stod(value.get<std::string>());
  return std::nan("");
}

// ---- Pure helpers ----

TEST(OrdersManageHelpers, DecreaseWaitSeconds) {
  struct Case {
    std::string text;
    std::optional<int64_t> wait;
  };
  // Either the code 5061 or the word "decrease" marks a refused cut; wait text alone does not, as
  // the row with 120 and no marker shows. A wait that is missing, unreadable or as large as 9999
  // gives 600 s, while 0 is a real answer and stays 0. No value means the refusal is of another
  // kind.
  const std::vector<Case> cases = {
      {"400 Bad Request: {\"errors\":[{\"code\":5061,\"message\":\"till available 120\"}]}", 120},
      {"5061 price decrease till available 45s, then 30", 45},
      {"decreased not allowed", 600},
      {"5061 till available soon", 600},
      {"5061 till available 9999", 600},
      {"5061 till available 0", 0},
      {"other failure till available 120", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decrease_wait_seconds(c.text), c.wait) << c.text;
}

TEST(OrdersManageHelpers, ASpeedChangeIsDueFromTheTolerance) {
  struct Case {
    double wanted;
    double limit;
    bool due;
  };
  // The tolerance is a fifth of the present limit and counts as due on its edge, both ways: at
  // 0.001 that is 0.0012 upward and 0.0008 downward. A NaN wish is due as well, so callers can't
  // rely on this check to filter out bad numbers.
  const Case cases[] = {
      {0.001, 0.001, false}, {0.0011999, 0.001, false},  {0.0012, 0.001, true},
      {0.0008, 0.001, true}, {0.00080001, 0.001, false}, {std::nan(""), 0.001, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(speed_change_due(c.wanted, c.limit), c.due) << c.wanted << " at " << c.limit;
}

TEST(OrdersManageHelpers, SpeedsAndSats) {
  TradingLimits lim;  // 0.001 .. 0.005 EH/s
  // 0.01 BTC over 4.5 days at 0.5 with a large cap: 0.01 / 2.3175 = 0.00431 -> 0.0043.
  EXPECT_DOUBLE_EQ(budget_speed_limit(0.01, 0.5, true, 1.0, lim), 0.0043);
  // Both a false flag and a missing cap fall back to the lowest limit, 0.001, and not to zero or
  // to no value. With 1 BTC the budget is far above the range, so the next two rows are decided by
  // the cap of 0.002 and then by the range's top of 0.005.
  EXPECT_DOUBLE_EQ(budget_speed_limit(0.01, 0.5, false, 1.0, lim), 0.001);
  EXPECT_DOUBLE_EQ(budget_speed_limit(0.01, 0.5, true, std::nullopt, lim), 0.001);
  EXPECT_DOUBLE_EQ(budget_speed_limit(1.0, 0.5, true, 0.002, lim), 0.002);
  EXPECT_DOUBLE_EQ(budget_speed_limit(1.0, 0.5, true, 1.0, lim), 0.005);

  // No value, rather than a lowest speed, comes back when the flag is off, the money is zero or
  // the first factor is zero. The last of these would otherwise be a division by zero.
  EXPECT_EQ(fill_aware_speed(false, 0.5, 0.5, 0.01, 0, 10, lim), std::nullopt);
  EXPECT_EQ(fill_aware_speed(true, 0.5, 0.5, 0.0, 0, 10, lim), std::nullopt);
  EXPECT_EQ(fill_aware_speed(true, 0.0, 0.5, 0.01, 0, 10, lim), std::nullopt);
  // e = 0.01 + 0.0001 = 0.0101; h = 10 * 0.5 * 0.5 * 1.03 = 2.575; 0.003922 -> up to 0.004.
  EXPECT_DOUBLE_EQ(*fill_aware_speed(true, 0.5, 0.5, 0.01, 10'000, 10, lim), 0.004);
  // 0.0001 / (10 * 1.0 * 0.5 * 1.03) is about 0.00002, far under the range, so the result is
  // lifted to the minimum of 0.001.
  EXPECT_DOUBLE_EQ(*fill_aware_speed(true, 1.0, 0.5, 0.0001, 0, 10, lim), 0.001);

  // Binary fractions such as 0.1 + 0.2 don't hit a whole sat exactly, so a value next to a whole
  // sat snaps to it, and a true fraction is cut off: 1.5 sats give 1. NaN and amounts above the 21
  // million coins that can exist give no value.
  EXPECT_EQ(sats_snapped_down(0.00205), 205000);
  EXPECT_EQ(sats_snapped_down(0.1 + 0.2), 30000000);
  EXPECT_EQ(sats_snapped_down(0.000000015), 1);
  EXPECT_EQ(sats_snapped_down(-0.00000001), -1);
  EXPECT_EQ(sats_snapped_down(std::nan("")), std::nullopt);
  EXPECT_EQ(sats_snapped_down(21'000'001.0), std::nullopt);
}

// ---- Against the stand-in market ----

// The engine-state fields the sections borrow, with the stand-in's orders.
class ManageFixture : public test::LiveAccountTest {
 protected:
  explicit ManageFixture(StandinMarks marks = {}) : LiveAccountTest(kT0, marks) {}

  void SetUp() override {
    LiveAccountTest::SetUp();
    // The market's own smallest down step and the engine's current step start out equal. A test
    // that wants a learned step changes down_step_ alone.
    algo_.price_down_step = 0.0001;
    down_step_ = 0.0001;
  }

  // The sections write through these links into the fixture's members, which is how the tests see
  // the new state. The emplace destroys the NhCall of the previous call and builds another in its
  // place, so links taken earlier must not be in use when this is called again.
  ManageLinks links() {
    return ManageLinks{safety_,
                       brain_,
                       books_,
                       orders_,
                       own_read_at_,
                       wallet_at_,
                       refills_,
                       down_step_,
                       down_step_source_,
                       status_,
                       nh_.emplace(*client_, core_, 0, algo_),
                       limits_};
  }
  std::optional<NhCall> nh_;  // made once the client exists
  // Defaults under which a price or speed may move: the book was read at this very second and the
  // account is in profit. Tests change the one field they are about after the call.
  ManageInputs inputs(int64_t now, double target, double capped_max) {
    ManageInputs in;
    in.now = now;
    in.book_read_at = now;
    in.target = target;
    in.capped_max = capped_max;
    in.price_band = 0.0001;
    in.in_profit = true;
    in.speed_cap = 0.01;
    in.wallet_btc = 0.005;
    return in;
  }
  ManageResult run_section(Task<void> (*section)(ManageState&, ManageLinks, const ManageInputs&,
                                                 ManageResult&),
                           const ManageInputs& in) {
    // Set before the section starts, because the request times that the spacing checks compare
    // follow this clock. Without it, passes would not lie as far apart as their inputs say.
    set_sim_clock_ms(in.now * 1000);
    ManageResult out;
    ManageLinks l = links();
    // The coroutine reads its captures through the lambda object, a temporary that lives until the
    // end of this full expression. The task therefore has to run to its end inside run_task and
    // must not be stored for later.
    test::run_task([&]() -> Task<int> {
      co_await section(state_, l, in, out);
      co_return 0;
    }());
    return out;
  }
  // Requests the engine sent to one order path ending, in order.
  std::vector<demo::StandinRequest> sent(std::string_view ending) {
    std::vector<demo::StandinRequest> out;
    auto m = rig_.lock();
    for (const auto& r : m->requests) {
      if (r.path.ends_with(ending)) out.push_back(r);
    }
    return out;
  }
  // The audit records of the run: (event type, action or empty).
  std::vector<std::pair<std::string, std::string>> records() {
    // A file that can't be read gives an empty list, which is also what a run without records
    // gives. START records are left out, so the lists compared by the tests hold just what the
    // sections wrote.
    std::vector<std::pair<std::string, std::string>> out;
    std::string text;
    try {
      text = test::read_text(std::string(kAuditFile));
    } catch (...) {
      return out;
    }
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // The last line may lack its newline; the end of the text then stands in for it, and the
      // next position passes the end and stops the loop.
      if (nl == std::string::npos) nl = text.size();
      auto line = parse_json(std::string_view(text).substr(pos, nl - pos));
      pos = nl + 1;
      if (!line) continue;
      std::string type = json_text(*line, "event_type").value_or("");
      if (type == "START") continue;
      out.emplace_back(type, json_text(*line, "action").value_or(""));
    }
    return out;
  }

  ManageState state_;
  // Any start value but 0 would do: a section that sends a change sets the read time to 0, and the
  // tests look for that 0.
  int64_t own_read_at_ = 5;
  int64_t wallet_at_ = 5;
  uint32_t refills_ = 0;
  double down_step_ = 0;
  std::string down_step_source_;
  std::string status_;
};

class ManagePrices : public ManageFixture {};

TEST_F(ManagePrices, RaiseOfFiveThousandthsTakesTwoPassesSixtySecondsApart) {
  const std::string id = place(0.002, 0.45, 0.001);
  refresh();
  ASSERT_EQ(orders_.own.size(), 1u);
  // Now 0.003 up; 30 s later nothing (60-s pacing); at 60 s the last 0.002.
  ManageResult first = run_section(move_order_prices, inputs(kT0, 0.455, 0.50));
  // The whole gap is 0.005, but one pass raises by at most 0.003, so 0.450 goes to 0.453 and the
  // other 0.002 is left to a later pass.
  EXPECT_EQ(first.move_to, 0.453);
  EXPECT_EQ(status_, "moved 1 order(s) 0.4500 \u2192 0.4530 (stepping toward 0.4550)");
  refresh();
  // The refresh before this pass brings in the order at 0.453, so there is still a raise to make
  // and the 60 s spacing is what stops it.
  run_section(move_order_prices, inputs(kT0 + 30, 0.455, 0.50));
  EXPECT_EQ(sent("/updatePriceAndLimit").size(), 1u);
  refresh();
  run_section(move_order_prices, inputs(kT0 + 60, 0.455, 0.50));
  const auto updates = sent("/updatePriceAndLimit");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_DOUBLE_EQ(body_num(updates[0].body["price"]), 0.453);
  EXPECT_DOUBLE_EQ(body_num(updates[1].body["price"]), 0.455);
  ASSERT_TRUE(updates[0].x_time && updates[1].x_time);
  EXPECT_GE(*updates[1].x_time - *updates[0].x_time, 60'000);
  EXPECT_EQ(status_, "moved 1 order(s) 0.4530 \u2192 0.4550");
  EXPECT_EQ(orders_.current_bid, 0.455);
  // Each raise: its intent first, then exactly one price record.
  const std::vector<std::pair<std::string, std::string>> want = {{"ORDER_INTENT", "raise"},
                                                                 {"ORDER_PRICE", ""},
                                                                 {"ORDER_INTENT", "raise"},
                                                                 {"ORDER_PRICE", ""}};
  EXPECT_EQ(records(), want);
  // Two accepted raises leave two samples in the safety state, one for each request sent.
  EXPECT_EQ(safety_.raises.samples.size(), 2u);
  EXPECT_EQ(own_read_at_, 0);
}

TEST_F(ManagePrices, RaiseNeverPassesTheStatedMaximum) {
  place(0.002, 0.45, 0.001);
  refresh();
  // A full step would reach 0.453, so the maximum of 0.4515 is what ends this raise. With the
  // price at the maximum, the pass at 120 s has nothing left to do, and a NaN maximum at 240 s
  // stops raises instead of lifting the bound.
  run_section(move_order_prices, inputs(kT0, 0.46, 0.4515));
  auto updates = sent("/updatePriceAndLimit");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_DOUBLE_EQ(body_num(updates[0].body["price"]), 0.4515);
  refresh();
  run_section(move_order_prices, inputs(kT0 + 120, 0.46, 0.4515));
  run_section(move_order_prices, inputs(kT0 + 240, 0.46, std::nan("")));
  EXPECT_EQ(sent("/updatePriceAndLimit").size(), 1u);
}

TEST_F(ManagePrices, RaiseSkippedByFillHoldAndFreeze) {
  place(0.002, 0.45, 0.001);
  refresh();
  struct Case {
    const char* name;
    double accepted;
    bool frozen;
    std::optional<std::string> hold;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"at 80 % of the limit", 0.0008, false, std::nullopt, false},
      {"at 79 %", 0.00079, false, std::nullopt, true},
      {"chase freeze", 0.0, true, std::nullopt, false},
      {"hold", 0.0, false, "pool credit is low", false},
  };
  int64_t now = kT0;
  double price = 0.45;
  for (const auto& c : cases) {
    refresh();
    // Must come after refresh(), which reads the orders anew and would overwrite the figure.
    // 0.0008 of a limit of 0.001 counts as filled well enough to skip the raise; 0.00079 does not.
    orders_.own[0].accepted_speed = c.accepted;
    const size_t before = sent("/updatePriceAndLimit").size();
    ManageInputs in = inputs(now, price + 0.002, 0.6);
    in.raises_frozen = c.frozen;
    in.hold = c.hold;
    run_section(move_order_prices, in);
    EXPECT_EQ(sent("/updatePriceAndLimit").size() - before, c.sent ? 1u : 0u) << c.name;
    // The tracked price follows the one raise that is sent, from 0.450 to 0.452, so the later
    // cases aim at 0.454 and the hold status must name that figure. The gap of 0.002 fits within
    // one raise step.
    if (c.sent) price += 0.002;
    if (c.hold) {
      EXPECT_EQ(status_, fmt::format("raise to {:.4f} held: {}", price + 0.002, *c.hold));
    }
    // Longer than the 60 s between raises, so a case that sends nothing does so for its own reason
    // and not because of the raise before it.
    now += 120;
  }
}

TEST_F(ManagePrices, CutsOfOneDownStepAtMostOncePerTenMinutes) {
  // A cut of 0.004 with a learned step of 0.001.
  place(0.002, 0.45, 0.001);
  down_step_ = 0.001;
  std::vector<double> seen;
  // 31 passes, one a minute, but just the ones at 0, 600, 1200 and 1800 s may cut. The order goes
  // 0.449, 0.448, 0.447, 0.446 and so reaches its target with the fourth cut.
  for (int64_t t = 0; t <= 1800; t += 60) {
    refresh();
    run_section(move_order_prices, inputs(kT0 + t, 0.446, 0.5));
  }
  const auto updates = sent("/updatePriceAndLimit");
  ASSERT_EQ(updates.size(), 4u);  // 0, 600, 1200, 1800 s
  for (size_t i = 0; i < updates.size(); ++i) {
    EXPECT_NEAR(body_num(updates[i].body["price"]), 0.449 - 0.001 * i, 1e-9);
    if (i > 0) {
      EXPECT_GE(*updates[i].x_time - *updates[i - 1].x_time, 600'000);
    }
  }
  // Each cut: its intent first, then exactly one price record.
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 4; ++i) {
    want.emplace_back("ORDER_INTENT", "price cut");
    want.emplace_back("ORDER_PRICE", "");
  }
  EXPECT_EQ(records(), want);
}

// A cut lowers exposure: it goes out while the chain refuses every append, its intent waiting
// in the pending backlog, and the status says where.
TEST_F(ManagePrices, ACutGoesOutWhileTheAuditLogFailsItsIntentInTheBacklog) {
  place(0.002, 0.45, 0.001);
  refresh();
  // Stays in force to the end of the test, so the raise further down meets a failing log too.
  test::UnwritableFile chain{std::string(kAuditFile)};
  if (!chain.refuses_writes()) GTEST_SKIP() << "the immutable attribute can't be set here";
  run_section(move_order_prices, inputs(kT0, 0.446, 0.5));
  ASSERT_EQ(sent("/updatePriceAndLimit").size(), 1u);
  EXPECT_NE(status_.find("audit log is failing"), std::string::npos) << status_;
  const std::string backlog = test::read_text(std::string(kAuditPendingFile));
  EXPECT_NE(backlog.find("\"price cut\""), std::string::npos) << backlog;
  // A raise still waits for its intent.
  refresh();
  // 700 s is past both the raise and the cut spacing, so the unwritable log is what keeps the
  // count at 1. A raise adds exposure and may not go out before its intent is in the chain.
  run_section(move_order_prices, inputs(kT0 + 700, 0.46, 0.5));
  EXPECT_EQ(sent("/updatePriceAndLimit").size(), 1u);
}

TEST_F(ManagePrices, StaleBookHoldsPricesAndSpeeds) {
  place(0.002, 0.45, 0.001);
  refresh();
  ManageInputs in = inputs(kT0, 0.455, 0.5);
  // One second past the 20 s limit. Both sections get the same inputs, since a stale book has to
  // stop speeds as well as prices.
  in.book_read_at = kT0 - 21;
  run_section(move_order_prices, in);
  run_section(change_one_speed, in);
  EXPECT_TRUE(sent("/updatePriceAndLimit").empty());
  EXPECT_EQ(status_,
            "holding: the order book is 21s old (limit 20s), so no price or speed changes this "
            "cycle");
}

TEST_F(ManagePrices, WithoutOrdersTheSimulatedBidWalks) {
  orders_.current_bid = 0.44;
  // Makes a wrong reset visible: a successful call to the market clears this count, but a bid that
  // moves without any request proves nothing about the market.
  safety_.failed_order_calls = 3;  // from refused creates
  run_section(move_order_prices, inputs(kT0, 0.45, 0.5));
  EXPECT_EQ(status_, "moved simulated bid 0.4400 \u2192 0.4430 (stepping toward 0.4500)");
  EXPECT_EQ(orders_.current_bid, 0.443);
  // Nothing was sent, so the run of failed calls goes on.
  EXPECT_EQ(safety_.failed_order_calls, 3u);
  run_section(move_order_prices, inputs(kT0 + 59, 0.45, 0.5));
  EXPECT_EQ(orders_.current_bid, 0.443);
  // Cuts without an order need only the 60 s.
  run_section(move_order_prices, inputs(kT0 + 120, 0.43, 0.5));
  run_section(move_order_prices, inputs(kT0 + 180, 0.43, 0.5));
  // Two cuts of one 0.0001 step, at 120 s and 180 s, take 0.4430 to 0.4428. With a real order the
  // second would have to wait until 600 s after the first.
  EXPECT_NEAR(*orders_.current_bid, 0.4428, 1e-9);
  EXPECT_TRUE(sent("/updatePriceAndLimit").empty());
}

// The stand-in's dip phase: a book 0.05 lower, orders filled at half their limit; then the turn
// doubles the difficulty, so the stated maximum falls under the order's price.
class ManageDipPhase : public ManageFixture {
 protected:
  // The tests set the cycle by hand: 50 lies between the first two marks and gives the dip, 200001
  // lies past the last one and gives the turn.
  ManageDipPhase() : ManageFixture(StandinMarks{2, 100000, 200000}) {}
};

TEST_F(ManageDipPhase, OneStepCutsTenMinutesApartThenNoRiseAfterTheTurn) {
  core_.auto_create = false;  // no top-up in this run
  place(0.005, 0.47, 0.002);
  NetworkNumbers numbers;
  numbers.income_btc_per_eh_day = 0.6;
  int64_t now = kT0;
  // The dip: the market clears at 0.42, the stated maximum stays above the order.
  for (; now < kT0 + 3000; now += 10) {
    rig_.lock()->cycle = 50;
    refresh();
    ManageInputs in = inputs(now, 0.42, 0.55);
    in.numbers = numbers;
    set_sim_clock_ms(now * 1000);
    ManageLinks l = links();
    test::run_task(manage_running_orders(state_, l, in));
  }
  auto updates = sent("/updatePriceAndLimit");
  std::vector<demo::StandinRequest> cuts;
  double last = 0.47;
  for (const auto& u : updates) {
    const double price = body_num(u.body["price"]);
    // Speed changes use the same request path and repeat the present price, so a request counts as
    // a cut when its price differs from the one before it.
    if (std::fabs(price - last) > 1e-9) cuts.push_back(u);
    EXPECT_LE(price, last + 1e-9);
    last = price;
  }
  ASSERT_GE(cuts.size(), 4u);
  double prev = 0.47;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const double price = body_num(cuts[i].body["price"]);
    EXPECT_NEAR(prev - price, 0.0001, 1e-9);
    prev = price;
    if (i > 0) {
      EXPECT_GE(*cuts[i].x_time - *cuts[i - 1].x_time, 600'000);
    }
  }
  // After the turn the maximum is 0.30 and the market is back up: nothing rises.
  const size_t before = updates.size();
  // The last cut's price, taken as the ceiling for the second half. The limit below is read after
  // a refresh, and with a single order the loop simply picks that order's limit.
  const double price_now = prev;
  refresh();
  double limit_now = 0;
  for (const auto& o : orders_.own) limit_now = o.limit;
  for (int64_t end = now + 3000; now < end; now += 10) {
    rig_.lock()->cycle = 200001;
    refresh();
    // The target of 0.47 would pull the price up again, but the maximum of 0.30 is under the
    // order's price, so neither its price nor its limit may grow.
    ManageInputs in = inputs(now, 0.47, 0.30);
    in.numbers = numbers;
    in.numbers->income_btc_per_eh_day = 3.0;  // a wide margin would ask for more speed
    set_sim_clock_ms(now * 1000);
    ManageLinks l = links();
    test::run_task(manage_running_orders(state_, l, in));
  }
  updates = sent("/updatePriceAndLimit");
  for (size_t i = before; i < updates.size(); ++i) {
    EXPECT_LE(body_num(updates[i].body["price"]), price_now + 1e-9);
    EXPECT_LE(body_num(updates[i].body["limit"]), limit_now + 1e-9);
  }
  // Every change has exactly one record, right after its intent: a price cut's before its price
  // record, a speed raise's or cut's before its limit record.
  size_t changes = 0;
  const auto recs = records();
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].first == "ORDER_PRICE" || recs[i].first == "ORDER_LIMIT") {
      ++changes;
      // Guards the look at the record before this one; the check further down does the same for
      // the record after an intent.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(recs[i - 1].first, "ORDER_INTENT");
    }
    if (recs[i].first == "ORDER_INTENT") {
      ASSERT_LT(i + 1, recs.size());
      const std::string want_next = recs[i].second == "price cut" ? "ORDER_PRICE" : "ORDER_LIMIT";
      EXPECT_TRUE(recs[i].second == "price cut" || recs[i].second == "speed raise" ||
                  recs[i].second == "speed cut")
          << recs[i].second;
      EXPECT_EQ(recs[i + 1].first, want_next);
    }
  }
  // Ties the audit log to the market: as many change records as update requests, so no request
  // went out unrecorded and no record stands without a request.
  EXPECT_EQ(changes, updates.size());
}

// ---- Refusals over a scripted loopback server ----

class ManageRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    // The audit files have relative names, so the move into the temporary directory comes before
    // the audit state is reset. In the same way the environment variable is set before the API
    // base is reset, so that the next use takes the scripted server's address.
    cwd_ = std::make_unique<test::ScopedChdir>(dir_->path());
    reset_audit_state_for_tests();
    env_set("ZORV_SIM_API", server_.base_url());
    reset_sim_api_base_for_tests();
    client_ = *HttpClient::create();
    prefix_ = "/" + nh_api_base().substr(std::string_view("https://").size());
    core_.api_key = "key";
    core_.api_secret = "secret";
    core_.org_id = "org";
    core_.watch_only = false;
    safety_ = new_safety_state(kT0);
    safety_.placed.orders = {"order-1"};
    NhOwnOrder order;
    order.id = "order-1";
    order.price = 0.45;
    order.limit = 0.001;
    orders_.own = {order};
  }
  void TearDown() override {
    // The variable, the API base, the clock and the audit state belong to the process and not to
    // the fixture, so they are put back for the tests that run after this one.
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
    set_sim_clock_ms(0);
    reset_audit_state_for_tests();
  }
  // Despite its name it also scripts an acceptance, with status 200. A second call replaces the
  // answer to the same path. The handler captures copies because it is called long after this
  // function has returned.
  void refuse_with(int status, std::string body) {
    server_.route("POST", prefix_ + "/main/api/v2/hashpower/order/order-1/updatePriceAndLimit",
                  [status, body](const test::ScriptedServer::Request&) {
                    return test::ScriptedServer::Response{status, body, "application/json", {}};
                  });
  }
  size_t updates() {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path.ends_with("/updatePriceAndLimit");
    return n;
  }
  // The one-section counterpart of run_section for this fixture. State is kept between calls, so
  // the spacing set by one pass binds the next.
  ManageResult pass(int64_t now, double target) {
    set_sim_clock_ms(now * 1000);
    ManageInputs in;
    in.now = now;
    in.book_read_at = now;
    in.target = target;
    in.capped_max = 0.5;
    in.price_band = 0.0001;
    ManageResult out;
    const NhCall nh{*client_, core_, 0, algo_};
    ManageLinks l{safety_,  brain_,     books_,  orders_, own_read_at_, wallet_at_,
                  refills_, down_step_, source_, status_, nh,           limits_};
    test::run_task([&]() -> Task<int> {
      co_await move_order_prices(state_, l, in, out);
      co_return 0;
    }());
    return out;
  }

  test::ScriptedServer server_;
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
  std::shared_ptr<HttpClient> client_;
  std::string prefix_;
  CoreSettings core_;
  TradingLimits limits_;
  AlgoFactors algo_;
  SafetyState safety_;
  BrainState brain_;
  NiceHashBooks books_;
  OwnOrdersState orders_;
  ManageState state_;
  int64_t own_read_at_ = 5;
  int64_t wallet_at_ = 5;
  uint32_t refills_ = 0;
  double down_step_ = 0.0001;
  std::string source_ = "from the market";
  std::string status_;
};

TEST_F(ManageRefusals, WaitOf5061BlocksLowerPricesFor122SecondsAndCountsNothing) {
  refuse_with(400,
              R"({"error_id":"x","errors":[{"code":5061,"message":"Price decrease not allowed )"
              R"(till available 120 seconds"}]})");
  // Not zero at the start, to tell the two outcomes apart: a refusal with a wait leaves 3 as it
  // is, and the accepted cut at the end brings it to 0.
  safety_.failed_order_calls = 3;
  ManageResult first = pass(kT0, 0.44);
  EXPECT_EQ(updates(), 1u);
  EXPECT_EQ(safety_.failed_order_calls, 3u);
  EXPECT_EQ(status_, "price cut scheduled: NiceHash allows the next decrease in 120s");
  // The wait is stored by shifting the last cut time. Cuts need 600 s between them, so kT0 - 478
  // allows the next one at kT0 + 122, which is the market's 120 s and 2 s of margin. That is why
  // the pass at 121 s is still blocked.
  EXPECT_EQ(state_.last_cut_pass_at, kT0 + 120 - 598);
  EXPECT_TRUE(first.notices.empty());
  for (int64_t t : {60, 90, 121}) {
    pass(kT0 + t, 0.44);
    EXPECT_EQ(updates(), 1u) << t;
  }
  refuse_with(200, R"({"id":"order-1"})");
  pass(kT0 + 122, 0.44);
  EXPECT_EQ(updates(), 2u);
  EXPECT_EQ(safety_.failed_order_calls, 0u);
  // A refusal that names a wait is about time and not about size, so the step is not halved.
  EXPECT_EQ(down_step_, 0.0001);
}

TEST_F(ManageRefusals, OtherRefusalsTeachHalfTheCut) {
  struct Case {
    double price;
    double target;
    double learned_before;
    double learned_after;
    uint32_t failed_after;
  };
  // With no learned step the whole gap goes out as one cut; with one, the cut is a single step.
  // Half of the refused cut is then rounded down to a multiple of 0.0001: 0.0015 gives 0.00075 and
  // so 0.0007. Once the step is down to 0.0001 there is nothing smaller to try, and the refusal
  // counts as a failed call.
  const std::vector<Case> cases = {
      {0.45, 0.448, 0, 0.001, 0},        // 0.0020 refused -> 0.0010
      {0.45, 0.4485, 0, 0.0007, 0},      // 0.0015 refused -> 0.0007
      {0.45, 0.448, 0.0005, 0.0002, 0},  // a cut of one 0.0005 step -> 0.0002
      {0.45, 0.448, 0.0001, 0.0001, 1},  // half a 0.0001 step is too small: kept, counted
      {0.45, 0.4498, 0, 0.0001, 1},      // half of 0.0002 is 0.0001: learned, counted
  };
  refuse_with(400, R"({"errors":[{"code":2000,"message":"Invalid price"}]})");
  for (const auto& c : cases) {
    // Every case runs at kT0, so without a fresh state the cut time left by the case before would
    // block this one for 600 s.
    state_ = ManageState{};
    safety_.failed_order_calls = 0;
    down_step_ = c.learned_before;
    brain_.learned_down_step = c.learned_before;
    orders_.own[0].price = c.price;
    source_ = "from the market";
    ManageResult out = pass(kT0, c.target);
    EXPECT_NEAR(down_step_, c.learned_after, 1e-12) << c.target;
    EXPECT_EQ(source_,
              c.learned_after != c.learned_before ? "learned from rejections" : "from the market");
    if (c.learned_after != c.learned_before) {
      EXPECT_NEAR(brain_.learned_down_step, c.learned_after, 1e-12) << c.target;
    }
    EXPECT_EQ(safety_.failed_order_calls, c.failed_after) << c.target;
    ASSERT_EQ(out.notices.size(), 1u);
    EXPECT_EQ(out.notices[0].kind, "update-fail");
    EXPECT_EQ(out.notices[0].level, NoticeLevel::Info);
    EXPECT_TRUE(status_.starts_with("1 update(s) FAILED: ")) << status_;
    // A refused cut uses up its turn as well: the smaller step is tried after the normal spacing
    // and not in the next pass.
    EXPECT_EQ(state_.last_cut_pass_at, kT0);
  }
}

// ---- Top-ups and refills ----

class ManageFunding : public ManageFixture {
 protected:
  ManageFunding() : ManageFixture(StandinMarks{1, 100000, 200000}) {}
  void SetUp() override {
    ManageFixture::SetUp();
    rig_.lock()->wallet_btc = 1.0;
    id_ = place(0.002, 0.45, 0.001);
    refresh();
    // The order as the market reports it. Cases change a copy, so nothing carries over from one
    // row to the next.
    base_ = orders_.own.at(0);
  }
  std::string id_;
  NhOwnOrder base_;
};

TEST_F(ManageFunding, TopUpThresholds) {
  struct Case {
    const char* name;
    std::optional<double> wallet;
    int64_t end_in;    // seconds from now, 0 = unknown
    int64_t last_ago;  // since the last top-up
    double price;      // against a maximum of 0.45
    bool ladder;
    std::optional<int64_t> amount;  // sent, or none
  };
  // The amount sent is the wallet less 101,000 sats: 500,000 give 399,000 and 306,000 give
  // 205,000. One sat less in the wallet would leave 204,999, which is under the smallest top-up,
  // so nothing goes out. The other rows sit on either side of the 24 h to the order's end, the
  // hour since the last top-up and the maximum price.
  const std::vector<Case> cases = {
      {"plain", 0.005, 0, 4000, 0.45, false, 399000},
      {"end 23 h away", 0.005, 23 * 3600, 4000, 0.45, false, std::nullopt},
      {"end 24 h away", 0.005, 24 * 3600, 4000, 0.45, false, 399000},
      {"within the hour", 0.005, 0, 3599, 0.45, false, std::nullopt},
      {"under the order sats", 0.00305999, 0, 4000, 0.45, false, std::nullopt},
      {"at the order sats", 0.00306, 0, 4000, 0.45, false, 205000},
      {"unknown wallet", std::nullopt, 0, 4000, 0.45, false, std::nullopt},
      {"price above the maximum", 0.005, 0, 4000, 0.45006, false, std::nullopt},
      {"ladder on", 0.005, 0, 4000, 0.45, true, std::nullopt},
  };
  int64_t now = kT0;
  for (const auto& c : cases) {
    NhOwnOrder o = base_;
    o.available_amount = 0.001;
    // An end time of 0 stands for unknown and doesn't block a top-up, so it must not be turned
    // into "now + 0", an order that is ending.
    o.end_time = c.end_in ? now + c.end_in : 0;
    o.price = c.price;
    orders_.own = {o};
    state_.last_topup_at = now - c.last_ago;
    refills_ = 0;
    ManageInputs in = inputs(now, 0.45, 0.45);
    in.wallet_btc = c.wallet;
    // The mere presence of a ladder limit switches this top-up off.
    if (c.ladder) in.ladder_limit = 0.002;
    const size_t before = sent("/refill").size();
    ManageResult out = run_section(topup_main_order, in);
    const auto refills = sent("/refill");
    if (!c.amount) {
      EXPECT_EQ(refills.size(), before) << c.name;
    } else {
      ASSERT_EQ(refills.size(), before + 1) << c.name;
      EXPECT_EQ(*sats_snapped_down(body_num(refills.back().body["amount"])), *c.amount) << c.name;
      EXPECT_TRUE(status_.starts_with(
          fmt::format("topped up order {} with {}", short_id(id_), sats_figure(*c.amount))))
          << status_;
      ASSERT_FALSE(out.notices.empty());
      EXPECT_EQ(out.notices.back().kind, "topup");
      EXPECT_EQ(own_read_at_, 0);
      EXPECT_EQ(wallet_at_, 0);
      // Back to a value other than 0, so that the next case that sends has to clear both read
      // times itself.
      own_read_at_ = wallet_at_ = 5;
    }
    now += 10;
  }
}

TEST_F(ManageFunding, TopUpRaisesSpeedOnceWithItsRecords) {
  NhOwnOrder o = base_;
  o.available_amount = 0.001;
  orders_.own = {o};
  ManageInputs in = inputs(kT0, 0.45, 0.45);
  ManageResult out = run_section(topup_main_order, in);
  // 0.00399 + 0.001 BTC over 4.5 days at 0.45: 0.00239 -> 0.0023 EH/s.
  EXPECT_EQ(status_, fmt::format("topped up order {} with 399,000 sats and raised its speed to "
                                 "2.30 PH/s",
                                 short_id(id_)));
  // One intent covers both steps, the refill and the speed raise that follows from it, so there is
  // no second intent ahead of the limit record.
  const std::vector<std::pair<std::string, std::string>> want = {{"ORDER_INTENT", "top-up"},
                                                                 {"ORDER_LIMIT", ""}};
  EXPECT_EQ(records(), want);
  EXPECT_EQ(refills_, 1u);
  // Watch-only says what it would do and sends nothing.
  core_.watch_only = true;
  state_.last_topup_at = 0;
  // Counts requests of all kinds, not just refills, since a dry run may not send a speed change
  // either.
  const size_t before = rig_.lock()->requests.size();
  run_section(topup_main_order, inputs(kT0 + 4000, 0.45, 0.45));
  EXPECT_TRUE(status_.starts_with("[dry-run] would top up order ")) << status_;
  EXPECT_EQ(rig_.lock()->requests.size(), before);
}

// Money put in during a cycle counts against that cycle: a topped-up order gets no refill in
// the same cycle, and a second order's refill sees the wallet less the first one's.
TEST_F(ManageFunding, MoneySentInACycleCountsAgainstItsWallet) {
  struct Case {
    const char* name;
    bool two_orders;
    bool ladder;
    int64_t wallet_sats;
  };
  const std::vector<Case> cases = {
      {"top-up then refill of one order", false, false, 500'000},
      {"refills of two orders", true, true, 500'000},
      {"refills of two orders, wallet for one", true, true, 350'000},
  };
  int64_t now = kT0;
  const std::string second = place(0.002, 0.45, 0.001);
  for (const Case& c : cases) {
    NhOwnOrder o = base_;
    o.limit = 0.001;
    o.accepted_speed = 0.001;
    o.price = 0.45;
    // 0.0000193 BTC, about 1,931 sats. That is well under the four hours that call for a refill,
    // so every order here wants money in the same cycle.
    o.available_amount = 1.0 * 0.001 * 0.45 * 1.03 / 24.0;  // an hour left
    orders_.own = {o};
    if (c.two_orders) {
      NhOwnOrder p = o;
      p.id = second;
      orders_.own.push_back(p);
    }
    refills_ = 0;
    state_ = ManageState{};
    ManageInputs in = inputs(now, 0.45, 0.45);
    // With 350,000 sats the first refill of 300,000 leaves 50,000, so a second order that still
    // went by the full wallet would push the total over it.
    in.wallet_btc = static_cast<double>(c.wallet_sats) / 1e8;
    if (c.ladder) {
      in.ladder_limit = 0.001;
      in.ladder_refill_sats = 300'000;
    }
    const size_t before = sent("/refill").size();
    set_sim_clock_ms(now * 1000);
    ManageLinks l = links();
    test::run_task([&]() -> Task<int> {
      co_await manage_running_orders(state_, l, in);
      co_return 0;
    }());
    const auto all = sent("/refill");
    std::map<std::string, int> per_order;
    int64_t total = 0;
    for (size_t i = before; i < all.size(); ++i) {
      ++per_order[all[i].path];
      total += std::llround(json_number(all[i].body.value("amount", Json())) * 1e8);
    }
    EXPECT_FALSE(per_order.empty()) << c.name;
    for (const auto& [path, n] : per_order) EXPECT_EQ(n, 1) << c.name << ": " << path;
    EXPECT_LE(total, c.wallet_sats) << c.name;
    // The tally in orders_ is not reset between cases. It belongs to one cycle time, so with a new
    // "now" it must hold this case's sats and none of the earlier ones.
    EXPECT_EQ(sent_this_cycle(orders_, now), total) << c.name;
    now += 7200;
  }
}

TEST_F(ManageFunding, RefillThresholds) {
  struct Case {
    const char* name;
    double hours_left;
    int64_t end_in;
    double price;
    bool killed;
    bool ladder;
    bool refilled;
    double limit_after;
  };
  const std::vector<Case> cases = {
      {"3.9 h left", 3.9, 0, 0.45, false, false, true, 0.0024},
      {"just over 4 h left", 4.0001, 0, 0.45, false, false, false, 0},
      {"end 23 h away", 1.0, 23 * 3600, 0.45, false, false, false, 0},
      {"above the maximum", 1.0, 0, 0.4501, false, false, false, 0},
      {"kill switch", 1.0, 0, 0.45, true, false, false, 0},
      {"ladder keeps the limit", 1.0, 0, 0.45, false, true, true, 0.001},
  };
  int64_t now = kT0;
  for (const auto& c : cases) {
    NhOwnOrder o = base_;
    o.limit = 0.001;
    o.accepted_speed = 0.001;
    o.price = c.price;
    // The inverse of the running-time formula: hours * limit * price * 1.03 / 24, with the price
    // per day. It puts a case exactly where wanted, such as 4.0001 h, just beyond the four hours
    // at which refills start.
    o.available_amount = c.hours_left * 0.001 * c.price * 1.03 / 24.0;
    o.end_time = c.end_in ? now + c.end_in : 0;
    orders_.own = {o};
    refills_ = 0;
    ManageInputs in = inputs(now, 0.45, 0.45);
    in.wallet_btc = 0.005;
    in.killed = c.killed;
    if (c.ladder) {
      in.ladder_limit = 0.001;
      in.ladder_refill_sats = 300000;
    }
    const size_t before = sent("/refill").size();
    const size_t updates_before = sent("/updatePriceAndLimit").size();
    run_section(refill_running_orders, in);
    EXPECT_EQ(sent("/refill").size() - before, c.refilled ? 1u : 0u) << c.name;
    if (c.refilled) {
      const auto updates = sent("/updatePriceAndLimit");
      // Half a speed step of 0.0001, so rounding noise isn't taken for a raise. In the ladder case
      // the limit stays at 0.001, and then no update request may follow the refill at all.
      if (c.limit_after > o.limit + 0.00005) {
        ASSERT_EQ(updates.size(), updates_before + 1) << c.name;
        EXPECT_NEAR(body_num(updates.back().body["limit"]), c.limit_after, 1e-9);
      } else {
        EXPECT_EQ(updates.size(), updates_before) << c.name;
      }
      if (c.ladder) {
        EXPECT_EQ(*sats_snapped_down(body_num(sent("/refill").back().body["amount"])), 300000);
      }
    }
    now += 10;
  }
}

TEST_F(ManageFunding, TwoOrdersShortOfFundsGiveTwoUrgentNotices) {
  NhOwnOrder a = base_;
  a.accepted_speed = 0.001;
  a.available_amount = 0.00001;
  NhOwnOrder b = a;
  b.id = "second-order-id";
  b.limit = 0.004;
  safety_.placed.orders.push_back(b.id);
  orders_.own = {a, b};
  ManageInputs in = inputs(kT0, 0.45, 0.45);
  // 99,999 sats, one short of 0.001 BTC, so neither order can be refilled. The order id is part of
  // the notice kind, which keeps the two notices apart.
  in.wallet_btc = 0.00099999;
  ManageResult out = run_section(refill_running_orders, in);
  ASSERT_EQ(out.notices.size(), 2u);
  EXPECT_EQ(out.notices[0].kind, "funds-" + a.id);
  EXPECT_EQ(out.notices[1].kind, "funds-second-order-id");
  for (const auto& n : out.notices) EXPECT_EQ(n.level, NoticeLevel::Urgent);
  // b: max(0.004 * 0.45 * 1.03 * 4.5, 0.001) - 0.00099999 = 0.00734301 + 0.00003.
  EXPECT_EQ(out.wallet_topup_needed_sats, 737301);
  EXPECT_TRUE(out.notices[1].text.starts_with("FUNDS NEEDED: order second-"))
      << out.notices[1].text;
  EXPECT_TRUE(out.notices[1].text.ends_with(
      "send 737,301 sats from Kryptex to NiceHash now (wallet has 99,999 sats)"))
      << out.notices[1].text;
  EXPECT_TRUE(sent("/refill").empty());
}

TEST_F(ManageFunding, NoNetworkNumbersNoWantedSpeeds) {
  ManageInputs in = inputs(kT0, 0.45, 0.5);
  ManageResult out;
  margin_and_wanted_speeds(state_, links(), in, out);
  // Without income figures there is no margin to judge by, so no speed is wanted and the next
  // section has nothing to act on. The sigma still gets its default of 0.03.
  EXPECT_TRUE(state_.wanted_speed.empty());
  EXPECT_DOUBLE_EQ(out.sigma, 0.03);
  EXPECT_FALSE(out.margin_pct.has_value());
  run_section(change_one_speed, in);
  EXPECT_TRUE(sent("/updatePriceAndLimit").empty());
}

TEST_F(ManageFunding, SpeedChangeOncePerCycleWithItsRecord) {
  NetworkNumbers numbers;
  numbers.income_btc_per_eh_day = 3.0;  // a wide margin
  ManageInputs in = inputs(kT0, 0.45, 0.5);
  in.numbers = numbers;
  in.speed_cap = 0.02;
  ManageResult out;
  // Has to run before change_one_speed: it fills the wanted speeds in state_, and the later
  // section acts on what it finds there.
  margin_and_wanted_speeds(state_, links(), in, out);
  ASSERT_EQ(state_.wanted_speed.count(id_), 1u);
  EXPECT_GT(state_.wanted_speed[id_], base_.limit);
  run_section(change_one_speed, in);
  ASSERT_EQ(sent("/updatePriceAndLimit").size(), 1u);
  EXPECT_TRUE(
      status_.starts_with(fmt::format("speed of {} raised 1.00 PH/s \u2192 ", short_id(id_))))
      << status_;
  const std::vector<std::pair<std::string, std::string>> want = {{"ORDER_INTENT", "speed raise"},
                                                                 {"ORDER_LIMIT", ""}};
  EXPECT_EQ(records(), want);
  // Within 60 s of that change nothing more; a price above the maximum is never sped up.
  refresh();
  run_section(change_one_speed, inputs(kT0 + 30, 0.45, 0.5));
  refresh();
  ManageInputs later = inputs(kT0 + 400, 0.45, 0.40);
  later.numbers = numbers;
  // Puts the limit back so that a raise would be due again. What holds it is the maximum of 0.40,
  // under the order's price of 0.45; the 60 s are long over at 400 s.
  orders_.own[0].limit = 0.001;
  margin_and_wanted_speeds(state_, links(), later, out);
  run_section(change_one_speed, later);
  EXPECT_EQ(sent("/updatePriceAndLimit").size(), 1u);
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST_F(ManageFunding, CompoundRefillTakesOnlyProfitAboveThePrincipal) {
  struct Case {
    const char* name;
    double book;  // principal 1,000,000
    double reinvested;
    bool ladder;
    bool killed;
    int64_t next_try_in;  // from now
    std::optional<int64_t> amount;
  };
  // The amount is book less principal less what was already reinvested: 1,050,000 - 1,000,000 -
  // 30,000 = 20,000 sats. A profit of 9,999 stays where it is, under the smallest compound of
  // 10,000. A next try equal to "now" is allowed, one 10 s ahead is not.
  const std::vector<Case> cases = {
      {"profit", 1'050'000, 0, true, false, 0, 50'000},
      {"reinvested counts", 1'050'000, 30'000, true, false, 0, 20'000},
      {"under 10,000 sats", 1'009'999, 0, true, false, 0, std::nullopt},
      {"no ladder", 1'050'000, 0, false, false, 0, std::nullopt},
      {"kill switch", 1'050'000, 0, true, true, 0, std::nullopt},
      {"refused a day ago", 1'050'000, 0, true, false, 10, std::nullopt},
  };
  int64_t now = kT0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NhOwnOrder o = base_;
    o.available_amount = 0.0001;
    orders_.own = {o};
    refills_ = 0;
    // A compound stamps this time too, so it is cleared to keep one case from affecting the next,
    // which starts just 10 s later.
    state_.last_topup_at = 0;
    brain_.ladder = LadderState{};
    brain_.ladder.fly.principal = 1'000'000;
    brain_.ladder.fly.book = c.book;
    brain_.ladder.fly.reinvested = c.reinvested;
    brain_.ladder.fly.next_compound_try = now + c.next_try_in;
    ManageInputs in = inputs(now, 0.45, 0.45);
    in.wallet_btc = 0.01;
    in.killed = c.killed;
    if (c.ladder) {
      in.ladder_limit = 0.016;
      in.ladder_amount = [](double, double, double, std::optional<double>) {
        // Far more than the profit in any row, so the profit is what sets the amount sent.
        return int64_t{3'000'000};
      };
    }
    const size_t before = sent("/refill").size();
    run_section(compound_into_order, in);
    const auto refills = sent("/refill");
    if (!c.amount) {
      EXPECT_EQ(refills.size(), before);
    } else {
      ASSERT_EQ(refills.size(), before + 1);
      EXPECT_EQ(*sats_snapped_down(body_num(refills.back().body["amount"])), *c.amount);
      // What was sent is added to the reinvested total, and this keeps the same profit from being
      // compounded twice.
      EXPECT_EQ(brain_.ladder.fly.reinvested, c.reinvested + static_cast<double>(*c.amount));
      EXPECT_EQ(brain_.ladder.fly.compounded, (DaySats{utc_day(now), double(*c.amount)}));
      EXPECT_EQ(status_, fmt::format("compounded {} of profit into order {}",
                                     sats_figure(*c.amount), short_id(o.id)));
      // The stamp is shared with the top-up, which waits an hour from it, so a compound also holds
      // back the next top-up.
      EXPECT_EQ(state_.last_topup_at, now);
    }
    now += 10;
  }
  // The last record is the compound's.
  const auto recs = records();
  // Cases after the second send nothing and so add no record, which leaves the second compound's
  // record at the end.
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().first, "COMPOUND");
}

}  // namespace
}  // namespace zorv
