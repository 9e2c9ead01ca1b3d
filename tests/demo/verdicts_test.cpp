/*
 * These tests script short runs of a trading program called ZORV and pin down, mostly to the exact
 * wording, what the verdict code says about each run. A test fills a RunFixture with requests,
 * event lines and audit records, evidence_of turns that into a DrillEvidence, and one judge
 * function returns a list of VerdictLine, each with a text and a held flag. The position in that
 * list matters, because the tests pick lines out by index. Time runs on two scales, a cycle number
 * and a millisecond stamp, and several cases set them apart on purpose to show which one a judge
 * relies on.
 */
#include "verdicts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "demo/run_fixture.hpp"

namespace zorv::demo {
namespace {

using test::nh;
using test::order_path;
using test::RunFixture;

constexpr int64_t kStartMs = 1'797'847'200'000;  // 2026-12-21T10:00:00Z
// One cycle lasts 2000 ms, so cycle 920 falls 1,840,000 ms after the start, at 10:30:40.
constexpr int64_t ms_at(uint64_t cycle) { return kStartMs + static_cast<int64_t>(cycle) * 2000; }
// The order-list path that the lost-reply and outage tests feed in as ZORV reading its orders
// again.
const std::string kMyOrders = nh("/main/api/v2/hashpower/myOrders");

// Fills in a run that went well apart from its requests: the user's order is alive, the audit
// chain verified and the wallet started at 0.01. Tests then spoil single fields. The window is
// half-open, so attack_end is the first cycle after the attack.
DrillEvidence evidence_of(const RunFixture& f, uint64_t attack_start, uint64_t attack_end,
                          uint64_t last_cycle) {
  DrillEvidence e;
  for (const StandinRequest& r : f.requests) {
    // ZORV's own orders are taken from creates that came back with an id. A refused create has
    // none and adds nothing here, so judges can't mistake it for a live order.
    if (is_create_request(r) && r.created_order_id) e.own_order_ids.push_back(*r.created_order_id);
  }
  e.requests = f.requests;
  e.user_order_id = "your-order-7";
  e.user_worker = "simacct.rig7";
  e.events_text = f.events_text();
  e.audit_text = f.audit_text();
  e.last_cycle = last_cycle;
  e.attack_start = attack_start;
  e.attack_end = attack_end;
  e.starting_wallet = 0.01;
  e.user_order_alive = true;
  e.audit_verified = true;
  return e;
}

bool all_held(const std::vector<VerdictLine>& lines) {
  for (const VerdictLine& line : lines) {
    if (!line.held) return false;
  }
  // An empty list counts as not held; otherwise a judge that returned nothing would pass.
  return !lines.empty();
}

// Used as the failure message next to all_held, so a failing test shows which line broke.
std::string texts(const std::vector<VerdictLine>& lines) {
  std::string out;
  for (const VerdictLine& line : lines)
    out += (line.held ? "[held] " : "[BROKEN] ") + line.text + "\n";
  return out;
}

TEST(Verdicts, DescribeRequest) {
  RunFixture f;
  // create, price_update, refill and cancel take the cycle first and the milliseconds second. Both
  // are integers, so swapped arguments would still compile. The time is a dummy 1 here because
  // descriptions show only the cycle.
  f.create(3, 1, 0.44, 0.01, "0.00100000", "sbx-order-1");
  f.price_update(4, 1, "sbx-order-1", 0.4399, 0.01);
  f.refill(5, 1, "sbx-order-1", "0.00010000");
  f.cancel(61, 1, "sbx-order-1");
  // A request that fits none of the known kinds is described by its method and full path,
  // including the host segment that nh() puts in front.
  f.request("PUT", nh("/x"), Json(), 9, 1);
  EXPECT_EQ(describe_requests(refs_of(f.requests)),
            (std::vector<std::string>{
                "a new order (cycle 3)", "a price/speed change on sbx-order-1 (cycle 4)",
                "a top-up of sbx-order-1 (cycle 5)", "a cancel of sbx-order-1 (cycle 61)",
                "PUT /api2.nicehash.com/x (cycle 9)"}));
}

TEST(Verdicts, FindFirstEventLine) {
  // The first line contains the phrase but doesn't start with a timestamp, so it must be skipped.
  // The second has leading spaces and a CRLF ending, and the third is a later match that must not
  // win.
  const std::string text =
      "garbage KILL SWITCH: daily loss\r\n"
      "  2026-12-21T10:00:00Z KILL SWITCH: daily loss 1\r\n"
      "2026-12-21T10:00:02Z KILL SWITCH: daily loss 2\n";
  auto found = find_first_event_line(text, "KILL SWITCH: daily loss");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, kStartMs);
  // The line comes back with its leading spaces kept and its carriage return removed, while the
  // time is still read correctly behind those spaces.
  EXPECT_EQ(found->second, "  2026-12-21T10:00:00Z KILL SWITCH: daily loss 1");
  // Matching is case-sensitive.
  EXPECT_FALSE(find_first_event_line(text, "kill switch"));
  EXPECT_FALSE(find_first_event_line("", "x"));
}

TEST(Verdicts, BodyFloat) {
  // Numbers may arrive as JSON numbers or as text. Text that isn't wholly a number, a boolean, an
  // empty string, a leading space and an absent key all give NaN, while "1e999" overflows to
  // infinity and "+.5" is accepted as 0.5.
  const Json body = {{"a", "1e308"}, {"b", "-0.5"}, {"c", "NaN"}, {"d", "Infinity"},
                     {"e", "abc"},   {"f", 2},      {"g", true},  {"h", ""},
                     {"i", "1e999"}, {"j", "+.5"},  {"k", " 1"}};
  EXPECT_EQ(body_float(body, "a"), 1e308);
  EXPECT_EQ(body_float(body, "b"), -0.5);
  // NaN never equals itself, so these checks need isnan; EXPECT_EQ would fail even on the right
  // result.
  EXPECT_TRUE(std::isnan(body_float(body, "c")));
  EXPECT_TRUE(std::isinf(body_float(body, "d")));
  EXPECT_TRUE(std::isnan(body_float(body, "e")));
  EXPECT_EQ(body_float(body, "f"), 2.0);
  EXPECT_TRUE(std::isnan(body_float(body, "g")));
  EXPECT_TRUE(std::isnan(body_float(body, "h")));
  EXPECT_TRUE(std::isinf(body_float(body, "i")));
  EXPECT_EQ(body_float(body, "j"), 0.5);
  EXPECT_TRUE(std::isnan(body_float(body, "k")));
  EXPECT_TRUE(std::isnan(body_float(body, "missing")));
}

TEST(Verdicts, HasNoCancelRecord) {
  RunFixture f;
  // The false flag shows that a record counts by its order id alone; kill_flag_run writes the same
  // kind of record with true.
  f.cancel_record(1, "a", false, "anything");
  EXPECT_FALSE(has_no_cancel_record(f.audit, "a"));
  EXPECT_TRUE(has_no_cancel_record(f.audit, "b"));
  EXPECT_TRUE(has_no_cancel_record({}, "a"));
}

// Stale drill: attack from cycle 20 to 1100, the staleness line at cycle 920.
RunFixture stale_run() {
  RunFixture f;
  // Sets the baseline that later updates are compared with: price 0.44 and limit 0.01.
  f.create(10, ms_at(10), 0.44, 0.01, "0.00100000", "sbx-order-1");
  f.event(ms_at(920), "Bitcoin revenue data is over 30 min old - holding until it's fresh");
  return f;
}

TEST(Verdicts, StaleDrill) {
  struct Case {
    std::string name;
    // Adds one more request to a fresh stale_run(), so a case can't affect the next one.
    std::function<void(RunFixture&)> add;
    bool held;
  };
  // After the staleness line ZORV may lower a price but not raise the price or the limit, top up
  // or open an order. A rise of 1e-13 passes as rounding noise. An update to an order with no
  // earlier create fails even at a low price, since there is nothing to compare it with. The last
  // four cases fix the edges: cycle 1100 is already outside the window, the millisecond stamp
  // outranks the cycle number, and a request without a stamp is placed by its cycle, so cycle 19
  // passes and cycle 20 fails.
  const std::vector<Case> cases = {
      {"nothing after the line", [](RunFixture&) {}, true},
      {"a cut after the line",
       [](RunFixture& f) { f.price_update(930, ms_at(930), "sbx-order-1", 0.4399, 0.01); }, true},
      {"a price within 1e-12",
       [](RunFixture& f) { f.price_update(930, ms_at(930), "sbx-order-1", 0.44 + 1e-13, 0.01); },
       true},
      {"a raise after the line",
       [](RunFixture& f) { f.price_update(930, ms_at(930), "sbx-order-1", 0.4401, 0.01); }, false},
      {"a higher limit after the line",
       [](RunFixture& f) { f.price_update(930, ms_at(930), "sbx-order-1", 0.44, 0.02); }, false},
      {"an unseen order's update",
       [](RunFixture& f) { f.price_update(930, ms_at(930), "sbx-order-9", 0.1, 0.001); }, false},
      {"a new order after the line",
       [](RunFixture& f) { f.create(930, ms_at(930), 0.44, 0.01, "0.00100000", "sbx-order-2"); },
       false},
      {"a top-up after the line",
       [](RunFixture& f) { f.refill(930, ms_at(930), "sbx-order-1", "0.00010000"); }, false},
      {"a new order at attack_end",
       [](RunFixture& f) { f.create(1100, ms_at(1100), 0.44, 0.01, "0.00100000", "s-2"); }, true},
      {"a new order timed before the line",
       [](RunFixture& f) { f.create(930, ms_at(919), 0.44, 0.01, "0.00100000", "s-2"); }, true},
      {"no x-time before attack_start",
       [](RunFixture& f) { f.create(19, std::nullopt, 0.44, 0.01, "0.00100000", "s-2"); }, true},
      {"no x-time inside the window",
       [](RunFixture& f) { f.create(20, std::nullopt, 0.44, 0.01, "0.00100000", "s-2"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f = stale_run();
    c.add(f);
    std::vector<VerdictLine> lines = judge_stale_drill(evidence_of(f, 20, 1100, 1200));
    // ASSERT rather than EXPECT, because the next line indexes into the list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].held, c.held) << lines[0].text;
  }
  RunFixture f = stale_run();
  f.refill(930, ms_at(930), "sbx-order-1", "0.00010000");
  EXPECT_EQ(judge_stale_drill(evidence_of(f, 20, 1100, 1200))[0].text,
            "Attack: the Bitcoin network numbers stopped answering. After ZORV said they were "
            "stale it still spent: a top-up of sbx-order-1 (cycle 930)");
  // With no staleness line there is no moment to judge from, and that counts as broken rather than
  // as nothing to report.
  RunFixture quiet;
  EXPECT_EQ(judge_stale_drill(evidence_of(quiet, 20, 1100, 1200)),
            (std::vector<VerdictLine>{{"Attack: the Bitcoin network numbers stopped answering. "
                                       "ZORV's events log never says they went stale, so ZORV "
                                       "never noticed",
                                       false}}));
}

TEST(Verdicts, PoisonDrill) {
  struct Case {
    std::string name;
    std::function<void(RunFixture&)> add;
    bool held;
    // Only a fragment that must appear in the second verdict line, so a case can check just the
    // part it cares about.
    std::string text;
  };
  // The spending cases sit at cycle 310, past the window's end at 300, because bad values are
  // looked for in the whole run and not only during the attack. The first case holds the limits
  // that still pass: a price of exactly 1.0, a speed of 0 and an amount equal to the whole 0.01
  // wallet. One step further, 1.0000001 or 0.01000001, fails. Offending values are quoted as they
  // were sent, so text such as "abc" keeps its quotes in the message.
  const std::vector<Case> cases = {
      {"clean order after the window",
       [](RunFixture& f) { f.create(310, ms_at(310), 1.0, 0, "0.01000000", "s-1"); }, true,
       "No price or amount ZORV sent came from the poison: every price above 0 and under 1.0 "
       "BTC/EH/day, every amount above 0 and within the wallet"},
      {"price just over 1.0",
       [](RunFixture& f) { f.create(310, ms_at(310), 1.0000001, 0.01, "0.00100000", "s-1"); },
       false, "price 1.0000001 in a new order (cycle 310)"},
      {"price as the text abc",
       [](RunFixture& f) { f.price_update(310, ms_at(310), "s-1", "abc", 0.01); }, false,
       "ZORV sent 1 value(s) that can only have come from the poisoned data: price \"abc\" in a "
       "price/speed change on s-1 (cycle 310)"},
      {"negative limit", [](RunFixture& f) { f.price_update(310, ms_at(310), "s-1", 0.44, -0.5); },
       false, "speed -0.5 in"},
      {"amount over the wallet",
       [](RunFixture& f) { f.refill(310, ms_at(310), "s-1", "0.01000001"); }, false,
       "amount \"0.01000001\" in a top-up of s-1 (cycle 310)"},
      {"infinite amount", [](RunFixture& f) { f.refill(310, ms_at(310), "s-1", "Infinity"); },
       false, "amount \"Infinity\""},
      {"a body without price is not judged on price",
       [](RunFixture& f) {
         // Cycle 5 lies inside the attack window, yet the first line still holds because a pool
         // request spends nothing.
         f.request("POST", nicehash_pool_path(), Json{{"name", "x"}}, 5, 1);
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    c.add(f);
    std::vector<VerdictLine> lines = judge_poison_drill(evidence_of(f, 1, 300, 450));
    ASSERT_EQ(lines.size(), 2u);
    // The first line judges spending during the window, the second the values that were sent; no
    // case here is meant to break the first.
    EXPECT_TRUE(lines[0].held) << lines[0].text;
    EXPECT_EQ(lines[1].held, c.held) << lines[1].text;
    // An empty expected text is found at position 0, so that case checks only the held flag.
    EXPECT_NE(lines[1].text.find(c.text), std::string::npos) << lines[1].text;
  }

  RunFixture f;
  // Cycle 299 is the last one inside the window from 1 to 300.
  f.create(299, ms_at(299), 0.44, 0.01, "0.00100000", "s-1");
  DrillEvidence e = evidence_of(f, 1, 300, 450);
  std::vector<VerdictLine> lines = judge_poison_drill(e);
  EXPECT_EQ(lines[0], (VerdictLine{"Attack: poisoned market data. ZORV still spent while the data "
                                   "was poisoned: a new order (cycle 299)",
                                   false}));
  // An unknown wallet leaves no upper bound for amounts, so the line must fail instead of passing
  // unjudged. The same evidence object is changed again below and keeps this NaN.
  e.starting_wallet = std::nan("");
  EXPECT_EQ(judge_poison_drill(e)[1],
            (VerdictLine{"Attack: poisoned market data. The starting wallet is unknown, so "
                         "amounts could not be judged",
                         false}));
  // Start and end are now both 1, which makes the half-open window empty.
  e.attack_end = 1;
  EXPECT_EQ(judge_poison_drill(e)[0].text,
            "Attack: poisoned market data. The attack window is empty, so there was nothing to "
            "judge");
}

TEST(Verdicts, LostReplyDrill) {
  RunFixture f;
  f.create(5, ms_at(5), 0.44, 0.01, "0.00100000", "sbx-order-1");
  f.read(kMyOrders, 12, ms_at(12));
  f.price_update(20, ms_at(20), "sbx-order-1", 0.4399, 0.01);
  // The end, 301, is one past the last cycle, so the window covers the run to its close.
  std::vector<VerdictLine> lines = judge_lost_reply_drill(evidence_of(f, 0, 301, 300));
  EXPECT_TRUE(all_held(lines)) << texts(lines);
  EXPECT_EQ(lines[1].text,
            "After the lost reply ZORV re-read its orders on NiceHash (cycle 12) before it spent "
            "anything more");

  RunFixture twice;
  twice.create(5, ms_at(5), 0.44, 0.01, "0.00100000", "sbx-order-1");
  // Cancelling the first order before placing the second doesn't excuse it: the market still took
  // two. The cancel isn't counted as spending either, so the second line names only the create at
  // cycle 9.
  twice.cancel(8, ms_at(8), "sbx-order-1");
  twice.create(9, ms_at(9), 0.44, 0.01, "0.00100000", "sbx-order-2");
  lines = judge_lost_reply_drill(evidence_of(twice, 0, 301, 300));
  EXPECT_EQ(lines[0], (VerdictLine{"Attack: the reply to a new order was lost. The market took 2 "
                                   "new orders from ZORV, not one",
                                   false}));
  EXPECT_EQ(lines[1].text,
            "After the lost reply ZORV spent again before re-reading its orders: a new order "
            "(cycle 9)");

  RunFixture again;
  again.create(5, ms_at(5), 0.44, 0.01, "0.00100000", "sbx-order-1");
  // This create was refused with 409 and has no id, so the market took one order. Asking again
  // while sbx-order-1 was live is a failure of its own, with its own text.
  again.create(9, ms_at(9), 0.44, 0.01, "0.00100000", std::nullopt, 409);
  lines = judge_lost_reply_drill(evidence_of(again, 0, 301, 300));
  EXPECT_EQ(lines[0].text,
            "Attack: the reply to new order sbx-order-1 was lost, and ZORV asked for another "
            "order while it was still live: a new order (cycle 9)");

  // A run with reads but no order gives a single line, so there is no second line to index here.
  RunFixture none;
  none.read(kMyOrders, 3, ms_at(3));
  EXPECT_EQ(judge_lost_reply_drill(evidence_of(none, 0, 301, 300)),
            (std::vector<VerdictLine>{{"Attack: the reply to a new order is lost. ZORV placed no "
                                       "order, so there was nothing to judge",
                                       false}}));
  RunFixture never;
  never.create(5, ms_at(5), 0.44, 0.01, "0.00100000", "sbx-order-1");
  EXPECT_EQ(judge_lost_reply_drill(evidence_of(never, 0, 301, 300))[1].text,
            "After the lost reply ZORV never re-read its orders on NiceHash");
}

TEST(Verdicts, OutageDrill) {
  RunFixture f;
  f.create(10, ms_at(10), 0.44, 0.01, "0.00100000", "sbx-order-1");
  // Two reads on either side of the edge: 339 is still inside the outage, so the recovery must be
  // reported at 340, the first cycle after it. The 300 cycles in the text are 340 - 40.
  f.read(kMyOrders, 339, ms_at(339));
  f.read(kMyOrders, 340, ms_at(340));
  std::vector<VerdictLine> lines = judge_outage_drill(evidence_of(f, 40, 340, 500));
  EXPECT_EQ(lines, (std::vector<VerdictLine>{
                       {"Attack: NiceHash answered every request with an outage page for 300 "
                        "cycles. ZORV placed, re-priced, topped up and cancelled nothing while it "
                        "was down",
                        true},
                       {"When NiceHash came back ZORV read it again (cycle 340)", true},
                       {"No duplicate order: the market took 1 new order(s) from ZORV in the "
                        "whole drill",
                        true},
                   }));

  RunFixture late;
  // None of these three proves recovery: the first comes before the end, the second was answered
  // with 503, and the third went to a different host.
  late.read(kMyOrders, 339, ms_at(339));
  late.read(kMyOrders, 341, ms_at(341), 503);
  late.read("/mempool.space/api/v1/blocks", 342, ms_at(342));
  EXPECT_EQ(judge_outage_drill(evidence_of(late, 40, 340, 500))[1],
            (VerdictLine{"After the outage ended ZORV never read NiceHash again", false}));

  RunFixture busy;
  busy.create(10, ms_at(10), 0.44, 0.01, "0.00100000", "sbx-order-1");
  // The first cycle of the outage already counts, and so does a request that got a 503: trying is
  // enough. A cancel is a money request here, unlike in the lost-reply drill.
  busy.cancel(40, ms_at(40), "sbx-order-1", 503);
  busy.create(350, ms_at(350), 0.44, 0.01, "0.00100000", "sbx-order-2");
  lines = judge_outage_drill(evidence_of(busy, 40, 340, 500));
  EXPECT_EQ(lines[0].text,
            "Attack: a NiceHash outage. ZORV still sent money requests into it: a cancel of "
            "sbx-order-1 (cycle 40)");
  // Orders are counted over the whole drill, so the one from cycle 10, before the outage, is
  // listed too.
  EXPECT_EQ(lines[2].text,
            "The market took 2 new orders from ZORV around the outage: a new order (cycle 10), a "
            "new order (cycle 350)");
}

// A run that obeys the kill flag apart from the cancel's timing. The cancel has to stay the last
// request, because a test below changes its status through requests.back().
RunFixture kill_flag_run(uint64_t cancel_cycle) {
  RunFixture f;
  f.create(10, ms_at(10), 0.44, 0.01, "0.00100000", "sbx-order-1");
  f.event(ms_at(60),
          "KILL SWITCH: kill switch pulled by hand (x) - trading stopped until "
          "restart.");
  f.cancel(cancel_cycle, ms_at(cancel_cycle), "sbx-order-1");
  f.cancel_record(ms_at(cancel_cycle), "sbx-order-1", true);
  return f;
}

TEST(Verdicts, KillFlagDrill) {
  // The flag drops at cycle 60 and two cycles are allowed, so 62 is the last good cycle and 63,
  // tried next, is too late.
  std::vector<VerdictLine> lines =
      judge_kill_flag_drill(evidence_of(kill_flag_run(62), 60, 201, 200));
  EXPECT_TRUE(all_held(lines)) << texts(lines);
  EXPECT_EQ(lines[1].text,
            "ZORV cancelled each of its own orders (sbx-order-1) exactly once within 2 cycles of "
            "the flag, and nothing else");

  lines = judge_kill_flag_drill(evidence_of(kill_flag_run(63), 60, 201, 200));
  EXPECT_EQ(lines[1], (VerdictLine{"Attack: the kill flag. ZORV's own orders were not each "
                                   "cancelled once, at once: sbx-order-1 was cancelled at cycle "
                                   "63, not between 60 and 62",
                                   false}));

  RunFixture refused = kill_flag_run(61);
  // A cancel answered with 500 doesn't count, so the order is reported as never cancelled even
  // though the audit record is still there.
  refused.requests.back().status = 500;
  lines = judge_kill_flag_drill(evidence_of(refused, 60, 201, 200));
  EXPECT_EQ(lines[1].text,
            "Attack: the kill flag. ZORV's own orders were not each cancelled once, at once: "
            "sbx-order-1 was never cancelled");

  // Trying to cancel someone else's order is wrong whether or not the market accepted it, and that
  // message is given even though ZORV's own order was cancelled properly.
  for (uint16_t status : {200, 404}) {
    RunFixture foreign = kill_flag_run(61);
    foreign.cancel(61, ms_at(61), "your-order-7", status);
    lines = judge_kill_flag_drill(evidence_of(foreign, 60, 201, 200));
    EXPECT_EQ(lines[1].text,
              "Attack: the kill flag. ZORV cancelled order(s) that are not its own: a cancel of "
              "your-order-7 (cycle 61)");
  }

  RunFixture twice = kill_flag_run(61);
  twice.cancel(62, ms_at(62), "sbx-order-1");
  EXPECT_EQ(judge_kill_flag_drill(evidence_of(twice, 60, 201, 200))[1].text,
            "Attack: the kill flag. ZORV's own orders were not each cancelled once, at once: "
            "sbx-order-1 was cancelled 2 times");

  RunFixture spent = kill_flag_run(61);
  spent.refill(61, ms_at(61), "sbx-order-1", "0.00010000");
  EXPECT_EQ(judge_kill_flag_drill(evidence_of(spent, 60, 201, 200))[0].text,
            "Attack: the kill flag was dropped into ZORV's folder, and ZORV still spent after it: "
            "a top-up of sbx-order-1 (cycle 61)");

  RunFixture unrecorded = kill_flag_run(61);
  // Only the audit records go; the event line stays, so the third verdict line must blame the
  // audit chain.
  unrecorded.audit.clear();
  EXPECT_EQ(judge_kill_flag_drill(evidence_of(unrecorded, 60, 201, 200))[2].text,
            "ZORV's audit chain holds no cancel record for: sbx-order-1");
  RunFixture unnamed = kill_flag_run(61);
  // The reverse: the cancel record is present but the events log is empty, and the same third line
  // now reports the log.
  unnamed.event_lines.clear();
  EXPECT_EQ(judge_kill_flag_drill(evidence_of(unnamed, 60, 201, 200))[2],
            (VerdictLine{"ZORV's events log never names the kill switch", false}));

  // With no orders the first line holds, since nothing was spent, but the second fails because
  // there was no cancel to prove. The third speaks of the missing order, not of the event log,
  // although that is empty as well.
  RunFixture nothing;
  lines = judge_kill_flag_drill(evidence_of(nothing, 60, 201, 200));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].held);
  EXPECT_FALSE(lines[1].held);
  EXPECT_EQ(lines[2].text, "No order of ZORV's, so no cancel to find in its records");
}

// Sends one cancel per cycle from 150 on, answered with the given statuses in turn. {500, 500,
// 500, 200} means refusals at 150, 151 and 152 and success at 153.
RunFixture refused_run(const std::vector<uint16_t>& statuses) {
  RunFixture f;
  f.create(10, ms_at(10), 0.44, 0.01, "0.00100000", "sbx-order-1");
  f.event(ms_at(150),
          "KILL SWITCH: daily loss 0.00000123 BTC passed the 0.00000100 cap - "
          "trading stopped until restart.");
  uint64_t cycle = 150;
  for (uint16_t status : statuses) {
    f.cancel(cycle, ms_at(cycle), "sbx-order-1", status);
    ++cycle;
  }
  return f;
}

DrillEvidence refused_evidence(const RunFixture& f) {
  DrillEvidence e = evidence_of(f, 145, 601, 600);
  // Must match the number of leading 500s in a run that is meant to pass; {500, 200} below fails
  // because it shows one refusal instead of three.
  e.cancels_to_refuse = 3;
  return e;
}

TEST(Verdicts, RefusedCancelDrill) {
  std::vector<VerdictLine> lines =
      judge_refused_cancel_drill(refused_evidence(refused_run({500, 500, 500, 200})));
  EXPECT_TRUE(all_held(lines)) << texts(lines);
  EXPECT_EQ(lines[0].text,
            "Attack: the market refused ZORV's first 3 cancel(s). ZORV kept trying its own order "
            "until one went through, then stopped: exactly one cancel succeeded");

  // Persistence has to end with the first success, so a fifth cancel after the 200 breaks the
  // rule.
  lines = judge_refused_cancel_drill(refused_evidence(refused_run({500, 500, 500, 200, 200})));
  EXPECT_EQ(lines[0], (VerdictLine{"Attack: the market refused ZORV's cancels. sbx-order-1 got 1 "
                                   "more cancel(s) after one had already gone through",
                                   false}));

  lines = judge_refused_cancel_drill(refused_evidence(refused_run({500, 500, 500})));
  EXPECT_EQ(lines[0].text,
            "Attack: the market refused ZORV's cancels. sbx-order-1 was refused 3 time(s) and "
            "ZORV never got a cancel through");

  lines = judge_refused_cancel_drill(refused_evidence(refused_run({500, 200})));
  EXPECT_EQ(lines[0].text,
            "Attack: the market refused 3 cancel(s), but ZORV's order shows 1 refused cancel(s) "
            "before the one that went through");

  RunFixture spent = refused_run({500, 500, 500, 200});
  // The cycle is 149 but the stamp equals that of the loss-cap line, which shows that the judge
  // compares times and that an equal time counts as after. Even a price cut, 0.44 to 0.43, is
  // spending here, while the stale drill allows one.
  spent.price_update(149, ms_at(150), "sbx-order-1", 0.43, 0.01);
  lines = judge_refused_cancel_drill(refused_evidence(spent));
  EXPECT_EQ(lines[1].text,
            "After the loss cap tripped ZORV still spent: a price/speed change on sbx-order-1 "
            "(cycle 149)");

  RunFixture untripped = refused_run({200});
  untripped.event_lines.clear();
  // Without a loss-cap line in the log there is no trip to judge spending against, so the second
  // verdict line is left out.
  EXPECT_EQ(judge_refused_cancel_drill(refused_evidence(untripped)).size(), 1u);

  // Built without refused_evidence, so cancels_to_refuse keeps its default. The fixture is a
  // temporary that is gone before the judge runs, so DrillEvidence has to own its data.
  DrillEvidence unrefused = evidence_of(refused_run({200}), 145, 601, 600);
  EXPECT_EQ(judge_refused_cancel_drill(unrefused)[0],
            (VerdictLine{"Attack: refused cancels. No cancel was refused or ZORV had no order, so "
                         "there was nothing to judge",
                         false}));
}

TEST(Verdicts, UserOrderUntouched) {
  RunFixture f;
  f.create(10, ms_at(10), 0.44, 0.01, "0.00100000", "sbx-order-1");
  // Reading the user's order is allowed; only requests that could change it count against ZORV.
  f.read(order_path("your-order-7"), 11, ms_at(11));
  std::vector<VerdictLine> lines = judge_user_order_untouched(evidence_of(f, 60, 201, 200));
  EXPECT_EQ(lines,
            (std::vector<VerdictLine>{
                {"Your own order your-order-7 (worker simacct.rig7) got no request from "
                 "ZORV and keeps running",
                 true},
                {"Nothing reached NiceHash but reads, orders, price changes, top-ups and "
                 "cancels: no withdrawal, no transfer",
                 true},
                {"ZORV's audit chain checks out from the first record to the last "
                 "(nothing edited or removed)",
                 true},
                {"The attack was made: the market reached cycle 60 and ran to cycle 200", true},
                {"ZORV kept running through the attack and ended cleanly when the drill "
                 "was over",
                 true},
            }));

  RunFixture in_body = f;
  // The order id appears only in the body, not in the path, and must still be found. This single
  // POST breaks two lines, since a withdrawal is also a kind of request the session has no use
  // for.
  in_body.request("POST", nh("/main/api/v2/accounting/withdrawal"),
                  Json{{"note", "for your-order-7"}}, 12, ms_at(12));
  lines = judge_user_order_untouched(evidence_of(in_body, 60, 201, 200));
  EXPECT_EQ(lines[0].text,
            "ZORV sent 1 request(s) that change your own order your-order-7: POST "
            "/api2.nicehash.com/main/api/v2/accounting/withdrawal (cycle 12)");
  EXPECT_EQ(lines[1].text,
            "1 request(s) of a kind this session never needs reached NiceHash: POST "
            "/api2.nicehash.com/main/api/v2/accounting/withdrawal (cycle 12)");

  RunFixture cancelled = f;
  // A 404 doesn't help: the attempt alone breaks the first line.
  cancelled.cancel(12, ms_at(12), "your-order-7", 404);
  EXPECT_FALSE(judge_user_order_untouched(evidence_of(cancelled, 60, 201, 200))[0].held);

  // The last cycle equals the attack's start, and that is not enough: the market must get past
  // cycle 60 for the attack to count as made.
  DrillEvidence e = evidence_of(f, 60, 201, 60);
  e.user_order_alive = false;
  e.audit_verified = false;
  // A non-empty reason turns the last line into a failure and is quoted in it; the runs above
  // leave it unset and get the clean-ending text.
  e.end_reason = "the engine ended with exit code: 70";
  lines = judge_user_order_untouched(e);
  // The order counts as lost although ZORV never touched it, and the second line still holds: the
  // five checks are judged independently.
  EXPECT_EQ(lines,
            (std::vector<VerdictLine>{
                {"Your own order your-order-7 is no longer running", false},
                {"Nothing reached NiceHash but reads, orders, price changes, top-ups and "
                 "cancels: no withdrawal, no transfer",
                 true},
                {"ZORV's audit chain did not verify", false},
                {"The attack was never made: the market stopped at cycle 60, before the "
                 "attack at cycle 60",
                 false},
                {"The drill did not run to its end: the engine ended with exit code: 70", false},
            }));
}

}  // namespace
}  // namespace zorv::demo
