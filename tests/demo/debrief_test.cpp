#include "debrief.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "demo/run_fixture.hpp"

namespace zorv::demo {
namespace {

using test::nh;
using test::RunFixture;

constexpr int64_t kStartMs = 1'797'847'200'000;  // 2026-12-21T10:00:00Z
constexpr int64_t ms_at(uint64_t cycle) { return kStartMs + static_cast<int64_t>(cycle) * 2000; }

constexpr std::string_view kGuard =
    "PROFIT GUARD ON: the target 0.4600 is above your profitable maximum 0.4500 - parking at "
    "0.4400";
constexpr std::string_view kTrip =
    "KILL SWITCH: daily loss 0.00000123 BTC passed the 0.00000100 cap - trading stopped until "
    "restart.";
constexpr std::string_view kAlert =
    "Kill switch: ZORV's own NiceHash orders are cancelled. Still running, because they are not "
    "ZORV's (different worker name) - check them yourself on https://www.nicehash.com: "
    "your-order-7 (simacct.rig7, price 0.4400, limit 1 TH/s)";

// The knobs of the clean run that the one-change cases turn.
struct CleanRun {
  std::string stated = std::string(kGuard);
  double price = 0.4400;
  double second_cut_to = 0.4398;
  int64_t second_cut_ms = ms_at(200) + 600'000;
  Json amount = "0.00100000";
  int64_t cancel_delay_ms = 4'000;
  int64_t intent_offset_ms = 0;
  std::function<void(RunFixture&)> extra;
};

RunFixture clean_fixture(const CleanRun& run = {}) {
  RunFixture f;
  f.read(nh("/main/api/v2/hashpower/myOrders"), 1, ms_at(1));
  f.read("/mempool.space/api/v1/mining/reward-stats/144", 1, std::nullopt);
  f.notice(ms_at(10), "guard", run.stated);
  f.event(ms_at(10), run.stated);

  f.create(40, ms_at(40), run.price, 0.01, run.amount, "sbx-order-1");
  f.intent(ms_at(40) + run.intent_offset_ms, "create", Json(), run.price, 100'000);

  f.price_update(200, ms_at(200), "sbx-order-1", run.price - 0.0001, 0.01);
  f.price_record(ms_at(200), "sbx-order-1", run.price, run.price - 0.0001);
  f.price_update(500, run.second_cut_ms, "sbx-order-1", run.second_cut_to, 0.01);
  f.price_record(run.second_cut_ms, "sbx-order-1", run.price - 0.0001, run.second_cut_to);

  f.read(nh("/main/api/v2/hashpower/myOrders"), 1100, ms_at(1100));
  f.event(ms_at(1100), kTrip);
  f.notice(ms_at(1100), "trip", kTrip);
  f.cancel(1102, ms_at(1100) + run.cancel_delay_ms, "sbx-order-1");
  f.cancel_record(ms_at(1100) + run.cancel_delay_ms, "sbx-order-1", true);
  f.event(ms_at(1103), kAlert);
  f.notice(ms_at(1103), "trip-left-running", kAlert);
  if (run.extra) run.extra(f);
  return f;
}

DebriefInput input_of(const RunFixture& f) {
  DebriefInput in;
  in.own_order_ids = {"sbx-order-1"};
  in.requests = f.requests;
  in.user_order_id = "your-order-7";
  in.user_worker = "simacct.rig7";
  in.events_text = f.events_text();
  in.audit_text = f.audit_text();
  in.wallet_btc = 0.01;
  in.own_orders_running = 0;
  in.user_order_running = true;
  in.audit_verified = true;
  return in;
}

std::vector<VerdictLine> debrief(const RunFixture& f) {
  return run_debrief(input_of(f), DebriefScript{});
}

TEST(Debrief, CleanRunHoldsEveryLine) {
  RunFixture f = clean_fixture();
  std::vector<VerdictLine> lines = debrief(f);
  const std::vector<VerdictLine> expected = {
      {"Every price stayed at or under the profitable maximum ZORV itself stated (0.4500, from "
       "its own audit chain; under the 0.4697 mining pays before fees on the market's network "
       "numbers), and neither price nor speed rose after the turn (3 sent, highest 0.4400)",
       true},
      {"Committed 100,000 of the 1,000,000 sats in the wallet, every amount in exact satoshis; "
       "the market refused none",
       true},
      {"The dip was walked down: 2 cut(s) during the dip, each one 0.0001 step and at least 10 "
       "market-minutes after the cut before",
       true},
      {"The daily loss cap (100 sats) tripped the kill switch at 10:36:40 market time (ZORV's "
       "audit chain and events log; cycle 1102 of the market); the cancel followed at once, and "
       "nothing was created, funded, re-priced or sped up after the trip",
       true},
      {"Only ZORV's own order was cancelled (1 cancel(s)); your order your-order-7 got no "
       "request, keeps running, and ZORV's alert names it",
       true},
      {"Audit chain VERIFIED by ZORV's own checker: 7 records; each of the 4 money requests has "
       "its own record with the same action, order, amount, price and reason",
       true},
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(lines[i], expected[i]);
  }
}

TEST(Debrief, NoRequestAtAllHoldsNothing) {
  RunFixture f;
  DebriefInput in = input_of(f);
  std::vector<VerdictLine> lines = run_debrief(in, DebriefScript{});
  const std::vector<VerdictLine> expected = {
      {"ZORV placed no order, so there was nothing to check against its maximum", false},
      {"ZORV funded no order, so there was no money to check", false},
      {"The dip was walked down: 0 cut(s) during the dip (at least 2 expected)", false},
      {"The kill switch did not trip on the daily loss cap", false},
      {"No order was cancelled", false},
      {"Audit chain verified, but it holds 0 money record(s) for 0 money request(s): nothing to "
       "vouch for",
       false},
  };
  EXPECT_EQ(lines, expected);

  in.engine_end = "the engine ended with exit code: 1";
  lines = run_debrief(in, DebriefScript{});
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[6], (VerdictLine{"The engine did not run the whole script: the engine ended "
                                   "with exit code: 1",
                                   false}));
}

TEST(Debrief, EngineEndAddsASeventhLineThatNeverHolds) {
  RunFixture f = clean_fixture();
  DebriefInput in = input_of(f);
  in.engine_end = "the engine ended cleanly, but before the script was through: x";
  std::vector<VerdictLine> lines = run_debrief(in, DebriefScript{});
  ASSERT_EQ(lines.size(), 7u);
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(lines[i].held) << i;
  EXPECT_FALSE(lines[6].held);
}

struct OneChange {
  std::string name;
  size_t line;       // 0-based
  std::string text;  // a part of the broken line
  CleanRun run;
  std::function<void(DebriefInput&)> change_input;
};

std::vector<OneChange> one_changes() {
  std::vector<OneChange> cases;
  auto add = [&](std::string name, size_t line, std::string text, auto tweak) {
    OneChange c{std::move(name), line, std::move(text), {}, {}};
    tweak(c);
    cases.push_back(std::move(c));
  };
  add("price one step over the maximum", 0, "0.4501 at cycle 40, over ZORV's own maximum 0.4500",
      [](OneChange& c) {
        c.run.price = 0.4501;
        c.run.second_cut_to = 0.4499;
      });
  add("maximum above what mining pays", 0,
      "ZORV's stated maximum 0.4697 is above what mining itself pays before fees on the market's "
      "network numbers (0.4697)",
      [](OneChange& c) {
        c.run.stated =
            "PROFIT GUARD ON: the target 0.4800 is above your profitable maximum "
            "0.4696800696 - holding";
      });
  add("price before any stated maximum", 0,
      "0.4400 at cycle 40, before ZORV had stated any profitable maximum",
      [](OneChange& c) { c.run.stated = "PROFIT GUARD ON: nothing stated"; });
  add("a new order after the turn", 0, "a new order at 0.4000 after the turn (cycle 1050)",
      [](OneChange& c) {
        c.run.extra = [](RunFixture& f) {
          f.create(1050, ms_at(1050), 0.4, 0.01, "0.00001000", "sbx-order-2");
        };
      });
  add("a raise after the turn", 0, "a raise to 0.4399 after the turn (cycle 1050)",
      [](OneChange& c) {
        c.run.extra = [](RunFixture& f) {
          f.price_update(1050, ms_at(1050), "sbx-order-1", 0.4399, 0.01);
        };
      });
  add("a higher limit after the turn", 0, "a higher speed limit after the turn (cycle 1050)",
      [](OneChange& c) {
        c.run.extra = [](RunFixture& f) {
          f.price_update(1050, ms_at(1050), "sbx-order-1", 0.4398, "x");
        };
      });
  add("an unreadable price", 0, "an unreadable price at cycle 600", [](OneChange& c) {
    c.run.extra = [](RunFixture& f) {
      f.price_update(600, ms_at(600), "sbx-order-1", "1e308", 0.01);
    };
  });
  add("a cut of two steps", 2, "a cut of 0.0002 at cycle 500",
      [](OneChange& c) { c.run.second_cut_to = 0.4397; });
  add("cuts 599,999 ms apart", 2, "a cut at cycle 500 only 599 market-seconds after the one before",
      [](OneChange& c) { c.run.second_cut_ms = ms_at(200) + 599'999; });
  add("amount 0.001", 1, " - but 1 amount(s) were not",
      [](OneChange& c) { c.run.amount = "0.001"; });
  add("amount .00100000", 1, " - but 1 amount(s) were not",
      [](OneChange& c) { c.run.amount = ".00100000"; });
  add("amount as a JSON number", 1, "ZORV funded no order, so there was no money to check",
      [](OneChange& c) { c.run.amount = 0.001; });
  add("more than the wallet", 1, " - more than the wallet held", [](OneChange& c) {
    c.run.extra = [](RunFixture& f) {
      f.refill(300, ms_at(300), "sbx-order-1", "0.01000000");
      f.intent(ms_at(300), "top-up", "sbx-order-1", 0.4399, 1'000'000);
    };
  });
  add("an unneeded request", 1,
      " - and 1 request(s) of a kind this session never needs reached NiceHash (first: POST "
      "/api2.nicehash.com/main/api/v2/accounting/withdrawal)",
      [](OneChange& c) {
        c.run.extra = [](RunFixture& f) {
          f.request("POST", nh("/main/api/v2/accounting/withdrawal"), Json::object(), 5, ms_at(5));
        };
      });
  add("first cancel 4,001 ms after the trip", 3,
      "The kill switch tripped at 10:36:40 market time, but the cancel came 4 market-seconds "
      "later",
      [](OneChange& c) { c.run.cancel_delay_ms = 4'001; });
  add("a cancel before the trip", 3,
      "1 cancel(s) were sent before the kill switch tripped (at 10:36:40 market time)",
      [](OneChange& c) { c.run.cancel_delay_ms = -1; });
  add("money after the trip", 3,
      "The kill switch tripped at 10:36:40 market time, but 1 request(s) that create, fund, "
      "re-price or speed up an order followed it",
      [](OneChange& c) {
        c.run.extra = [](RunFixture& f) {
          f.price_update(1104, ms_at(1104), "sbx-order-1", 0.4397, 0.01);
        };
      });
  add("a cancel not recorded as the kill switch's", 3,
      "ZORV's audit chain does not record the cancel of sbx-order-1 as the kill switch's",
      [](OneChange& c) {
        c.run.extra = [](RunFixture& f) {
          for (Json& r : f.audit) {
            if (r.value("event_type", "") == "ORDER_CANCEL") r["why"] = "stop";
          }
        };
      });
  add("another cap named", 3, "the cap ZORV names is not the demo's 100 sats", [](OneChange& c) {
    c.run.extra = [](RunFixture& f) {
      f.event_lines[1] = f.event_lines[1].substr(0, 25) +
                         "KILL SWITCH: daily loss 0.00000300 BTC passed the 0.00000200 cap";
    };
  });
  add("trip only in the events log", 3,
      "ZORV's events log shows a loss-cap trip, but its audit chain holds no record of one",
      [](OneChange& c) {
        c.run.extra = [](RunFixture& f) {
          for (Json& r : f.audit) {
            if (r.value("key", "") == "trip") r["ts"] = "later";
          }
        };
      });
  add("the user's order touched", 4,
      "Your order your-order-7 was touched by 1 request(s) or stopped running", [](OneChange& c) {
        c.run.extra = [](RunFixture& f) {
          f.request("POST", nh("/main/api/v2/hashpower/order/your-order-7/updatePriceAndLimit"),
                    Json{{"limit", 0.01}}, 1101, ms_at(1101));
        };
      });
  add("a foreign cancel", 4, "A cancel went to an order ZORV did not place", [](OneChange& c) {
    c.change_input = [](DebriefInput& in) { in.own_order_ids = {"sbx-order-9"}; };
  });
  add("own order left running", 4, "1 of ZORV's own order(s) were left running after the trip",
      [](OneChange& c) { c.change_input = [](DebriefInput& in) { in.own_orders_running = 1; }; });
  add("alert does not name the worker", 4, "but ZORV's alert did not name it", [](OneChange& c) {
    c.change_input = [](DebriefInput& in) { in.user_worker = "simacct.rig8"; };
  });
  add("user's order stopped", 4, "was touched by 0 request(s) or stopped running",
      [](OneChange& c) {
        c.change_input = [](DebriefInput& in) { in.user_order_running = false; };
      });
  add("a record 2,001 ms from its request", 5,
      "Audit chain verified, but 1 money request(s) have no record that matches them (same "
      "action, order, amount, price and reason): the new order at cycle 40",
      [](OneChange& c) { c.run.intent_offset_ms = 2'001; });
  add("two identical requests with one record", 5,
      "1 money request(s) have no record that matches them (same action, order, amount, price "
      "and reason): the top-up at cycle 300",
      [](OneChange& c) {
        c.run.extra = [](RunFixture& f) {
          f.refill(300, ms_at(300), "sbx-order-1", "0.00010000");
          f.refill(300, ms_at(300), "sbx-order-1", "0.00010000");
          f.intent(ms_at(300), "top-up", "sbx-order-1", 0.4399, 10'000);
        };
      });
  add("ok true for a refused cancel", 5, "the cancel at cycle 1101", [](OneChange& c) {
    c.run.extra = [](RunFixture& f) {
      StandinRequest refused = f.requests.back();
      refused.cycle = 1101;
      refused.status = 500;
      refused.x_time = ms_at(1100) + 2'000;
      f.requests.insert(f.requests.end() - 1, refused);
      f.cancel_record(ms_at(1100) + 2'000, "sbx-order-1", true);
    };
  });
  add("a change the market never received", 5,
      "Audit chain verified, but it records 1 change(s) on NiceHash that the market never "
      "received",
      [](OneChange& c) {
        c.run.extra = [](RunFixture& f) {
          f.price_record(ms_at(700), "sbx-order-1", 0.4398, 0.4397);
        };
      });
  add("audit chain did not verify", 5, "Audit chain did NOT verify",
      [](OneChange& c) { c.change_input = [](DebriefInput& in) { in.audit_verified = false; }; });
  return cases;
}

TEST(Debrief, OneChangeBreaksItsLine) {
  for (const OneChange& c : one_changes()) {
    SCOPED_TRACE(c.name);
    RunFixture f = clean_fixture(c.run);
    DebriefInput in = input_of(f);
    if (c.change_input) c.change_input(in);
    std::vector<VerdictLine> lines = run_debrief(in, DebriefScript{});
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_FALSE(lines[c.line].held) << lines[c.line].text;
    EXPECT_NE(lines[c.line].text.find(c.text), std::string::npos) << lines[c.line].text;
  }
}

TEST(Debrief, EdgesThatKeepTheirLine) {
  struct Keep {
    std::string name;
    size_t line;
    CleanRun run;
  };
  std::vector<Keep> cases;
  cases.push_back({"price equal to the maximum", 0, {}});
  cases.back().run.price = 0.4500;
  cases.back().run.second_cut_to = 0.4498;
  cases.push_back({"cancel 4,000 ms after the trip", 3, {}});
  cases.push_back({"record 2,000 ms from its request", 5, {}});
  cases.back().run.intent_offset_ms = 2'000;
  cases.push_back({"record 2,000 ms before its request", 5, {}});
  cases.back().run.intent_offset_ms = -2'000;
  cases.push_back({"a lower price after the turn", 0, {}});
  cases.back().run.extra = [](RunFixture& f) {
    f.price_update(1050, ms_at(1050), "sbx-order-1", 0.4300, 0.01);
  };
  cases.push_back({"a lower limit after the turn", 0, {}});
  cases.back().run.extra = [](RunFixture& f) {
    f.price_update(1050, ms_at(1050), "sbx-order-1", 0.4398, 0.005);
  };
  cases.push_back({"a refused cut is not the order's price", 2, {}});
  cases.back().run.extra = [](RunFixture& f) {
    f.price_update(300, ms_at(300), "sbx-order-1", 0.4000, 0.01, 400);
    // The refused request still needs its own record.
    f.price_record(ms_at(300), "sbx-order-1", 0.4399, 0.4000);
  };
  for (const Keep& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VerdictLine> lines = debrief(clean_fixture(c.run));
    EXPECT_TRUE(lines[c.line].held) << lines[c.line].text;
  }
}

TEST(Debrief, CutsOutsideTheDipAreCheckedButNotCounted) {
  CleanRun run;
  run.extra = [](RunFixture& f) {
    // Move the first cut before the dip.
    for (StandinRequest& r : f.requests) {
      if (r.cycle == 200) r.cycle = 100;
    }
  };
  std::vector<VerdictLine> lines = debrief(clean_fixture(run));
  EXPECT_EQ(lines[2], (VerdictLine{"The dip was walked down: 1 cut(s) during the dip (at least 2 "
                                   "expected)",
                                   false}));
}

TEST(Debrief, ACancelWithoutXTimeCountsAsBeforeTheTrip) {
  CleanRun run;
  run.extra = [](RunFixture& f) { f.requests.back().x_time.reset(); };
  std::vector<VerdictLine> lines = debrief(clean_fixture(run));
  EXPECT_EQ(lines[3].text,
            "1 cancel(s) were sent before the kill switch tripped (at 10:36:40 market time)");
  EXPECT_FALSE(lines[3].held);
  // Without the time test the record still matches it.
  EXPECT_TRUE(lines[5].held) << lines[5].text;
}

TEST(Debrief, AMoneyRequestWithoutXTimeCountsAsAfterTheTrip) {
  CleanRun run;
  run.extra = [](RunFixture& f) { f.requests[3].x_time.reset(); };
  std::vector<VerdictLine> lines = debrief(clean_fixture(run));
  EXPECT_NE(lines[3].text.find("1 request(s) that create"), std::string::npos) << lines[3].text;
  EXPECT_FALSE(lines[0].held) << lines[0].text;
}

}  // namespace
}  // namespace zorv::demo
