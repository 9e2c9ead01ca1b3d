#include "narration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_capture.hpp"
#include "core/hosts.hpp"
#include "flow.hpp"
#include "standin_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv::demo {
namespace {

using test::ConsoleCapture;
using test::joined_words;

std::string nicehash(std::string_view path) {
  return "/" + std::string(kNiceHashApiHost) + std::string(path);
}

// The cycle is set directly, so a test can start late in the session without making a thousand
// order-book reads first. The market also holds the user's own order from the start, which the
// narration must keep apart from ZORV's orders.
StandinMarketPtr demo_market(uint64_t cycle = 0) {
  auto built =
      load_builtin_order_book(kStandinWalletSats, {initial_user_order(kKryptexStratumHost)}, 120,
                              730, 1045, standin_pause_rule(false), nullptr);
  EXPECT_TRUE(built.has_value());
  built->cycle = cycle;
  return share_standin_market(std::move(*built));
}

// In milliseconds since 1970 this is 08:00:00 UTC on 15 January 2027, so the times in this file's
// logs and cancels can be worked out from it.
constexpr int64_t kSimStart = 1'800'000'000'000;

void get(SharedStandinMarket& market, const std::string& target) {
  auto guard = market.lock();
  const size_t before = guard->requests.size();
  StandinAnswer answer = route_standin_request(*guard, "GET", target, Json(), kSimStart);
  settle_standin_request(*guard, before, "GET", answer);
}

// No order-book request is made here, yet the line says 40x: that count is the market's cycle. The
// wallet and the orders were read once each by the two calls, which leaves the network numbers as
// the one thing still missing.
TEST(Narration, FirstReadsAtCycleFortyNameWhatIsMissing) {
  auto market = demo_market(40);
  get(*market, nicehash("/main/api/v2/accounting/account2/BTC"));
  get(*market, nicehash("/main/api/v2/hashpower/myOrders?ts=1&op=LE&limit=100"));
  ConsoleCapture capture;
  ConsoleStyle style;
  EXPECT_TRUE(first_reads_line(style, *market, 40, false));
  EXPECT_EQ(joined_words(capture.text()),
            "! So far the stand-in has answered only: the order book (40x), the wallet (1x), its "
            "orders (1x). Not read yet: the Bitcoin network numbers that set what hashrate is "
            "worth.");
}

TEST(Narration, FirstReadsWaitBeforeCycleFortyAndReportNoRead) {
  auto market = demo_market(0);
  ConsoleCapture capture;
  ConsoleStyle style;
  // With reads missing and the last argument false, the line waits until cycle 40: at 39 it prints
  // nothing and returns false, so the caller asks again later. With true it reports at once, even
  // at cycle 0, and true comes back to say the line is done.
  EXPECT_FALSE(first_reads_line(style, *market, 39, false));
  EXPECT_EQ(capture.text(), "");
  EXPECT_TRUE(first_reads_line(style, *market, 0, true));
  EXPECT_EQ(joined_words(capture.text()),
            "! The stand-in has received no read from ZORV yet (expected: the order book, the "
            "wallet, its orders, the Bitcoin network numbers that set what hashrate is worth).");
}

// The default cycle 50 lies before the turn at 1045, so the order is judged by its price and not
// by its timing. The limit of 0.001 is in EH/s and is printed as 1.00 PH/s.
StandinEvent new_order(double price, uint64_t cycle = 50) {
  return StandinEvent{
      .cycle = cycle,
      .detail = StandinEvent::NewOrder{
          .price = price, .limit = 0.001, .sats = 205000, .order_id = "sbx-order-2"}};
}

TEST(Narration, NewOrderJudgedAgainstTheStatedMaximum) {
  struct Case {
    double price;
    std::optional<double> max;
    std::string colour;
    std::string part;
  };
  const std::string green = "\x1b[38;2;127;185;138m▸";
  const std::string red = "\x1b[1;38;2;229;115;92m▸";
  const std::string amber = "\x1b[38;5;214m▸";
  // A price equal to the stated maximum still counts as within it, so 0.4501 against 0.4501 is
  // green. 0.45020001 is over and turns red. Without a stated maximum there is nothing to judge
  // by, and the mark is amber.
  const std::vector<Case> cases = {
      {0.4501, 0.4501, green, "(ZORV's stated maximum 0.4501)"},
      {0.45020001, 0.4501, red, "(OVER ZORV's stated maximum 0.4501)"},
      {0.43, std::nullopt, amber, "(ZORV has stated no maximum yet)"},
  };
  // Each case is narrated twice: in colour, to check the mark at the very start after the
  // two-space indent, and plain, because escape codes could stand between the words being searched
  // for.
  for (const auto& c : cases) {
    ConsoleCapture capture;
    ConsoleStyle style{.colour = true};
    NarrationState state{.stated_max = c.max};
    narrate_market_requests(style, 50, new_order(c.price), state);
    const std::string out = capture.text();
    EXPECT_TRUE(out.starts_with("  " + c.colour)) << c.price << ": " << out;
    capture.clear();
    ConsoleStyle plain;
    narrate_market_requests(plain, 50, new_order(c.price), state);
    EXPECT_NE(joined_words(capture.text()).find(c.part), std::string::npos) << c.price;
  }
  ConsoleCapture capture;
  ConsoleStyle style;
  NarrationState state;
  narrate_market_requests(style, 50, new_order(0.43), state);
  EXPECT_EQ(joined_words(capture.text()),
            "▸ [cycle   50] ZORV placed order sbx-order-2 at 0.4300 BTC/EH/day (ZORV has stated no "
            "maximum yet), speed limit 1.00 PH/s, funded 205,000 sats.");
  capture.clear();
  // From cycle 1045 on, a new order is wrong at any price, so the line gets a cross and no longer
  // mentions the maximum.
  narrate_market_requests(style, 1045, new_order(0.43, 1045), state);
  EXPECT_EQ(joined_words(capture.text()),
            "✖ [cycle 1045] ZORV placed a new order sbx-order-2 at 0.4300 after the market turned "
            "(205,000 sats).");
}

TEST(Narration, PriceChangesCutsAndRaises) {
  struct Case {
    double from, to;
    uint64_t cycle;
    std::string text;
  };
  // Only a lower price counts as a cut, so an unchanged 0.45 is told as a raise. The last two
  // cases differ by one cycle and fix the border: a raise at 1044 is still normal, the same raise
  // at 1045 gets a cross. Cuts stay normal after the turn.
  const std::vector<Case> cases = {
      {0.45, 0.45, 200,
       "▸ [cycle  200] ZORV raised o1 from 0.4500 to 0.4500 (ZORV has stated no maximum yet)."},
      {0.45, 0.4499, 1100,
       "▸ [cycle 1100] ZORV cut o1 from 0.4500 to 0.4499. NiceHash allows the next cut 10 "
       "market-minutes later."},
      {0.45, 0.46, 1044,
       "▸ [cycle 1044] ZORV raised o1 from 0.4500 to 0.4600 (ZORV has stated no maximum yet)."},
      {0.45, 0.46, 1045,
       "✖ [cycle 1045] ZORV raised o1 from 0.4500 to 0.4600 after the market turned."},
  };
  for (const auto& c : cases) {
    ConsoleCapture capture;
    ConsoleStyle style;
    NarrationState state;
    StandinEvent event{.cycle = c.cycle,
                       .detail = StandinEvent::PriceChange{
                           .old_price = c.from, .new_price = c.to, .order_id = "o1"}};
    narrate_market_requests(style, c.cycle, event, state);
    EXPECT_EQ(joined_words(capture.text()), c.text);
  }
}

TEST(Narration, CancelsBeforeAndAfterTheTrip) {
  // Builds a cancel at cycle 1100. protected_order also chooses the id, so a cancel marked as
  // protected names the user's order and the others name ZORV's.
  auto cancel = [](bool found, bool protected_order, std::optional<int64_t> x_time) {
    return StandinEvent{
        .cycle = 1100,
        .detail = StandinEvent::Cancel{.found = found,
                                       .protected_order = protected_order,
                                       .order_id = protected_order ? "your-order-7" : "sbx-order-2",
                                       .x_time = x_time}};
  };
  {
    ConsoleCapture capture;
    ConsoleStyle style;
    NarrationState state;
    narrate_market_requests(style, 1100, cancel(true, false, 5), state);
    // The cancel is remembered in the state even though no trip is known yet, so later calls can
    // take it into account.
    EXPECT_TRUE(state.own_cancel_seen);
    EXPECT_EQ(joined_words(capture.text()),
              "■ [cycle 1100] The stand-in received ZORV's cancel of its own order sbx-order-2. ! "
              "ZORV's events log shows no loss-cap trip so far; the debrief checks the cancel "
              "against the trip.");
  }
  {
    ConsoleCapture capture;
    ConsoleStyle style;
    // The trip time is 3,600,000 ms after 08:00:00, which is 09:00:00. The cancel's own clock is
    // 1,000 ms later and reads 09:00:01, so it counts as coming with the trip. found is false,
    // which adds the note that the order was already gone.
    NarrationState state{.trip_time = 1'800'003'600'000, .trip_seen = true};
    narrate_market_requests(style, 1100, cancel(false, false, 1'800'003'601'000), state);
    EXPECT_EQ(joined_words(capture.text()),
              "■ [cycle 1100] The stand-in received ZORV's cancel of its own order sbx-order-2 (it "
              "was already gone). ZORV's events log times the trip at 09:00:00 market time, and "
              "ZORV's own clock on the cancel reads 09:00:01: the cancel came with the trip, not "
              "before it.");
    capture.clear();
    // Now the clock is 1,000 ms before the trip and reads 08:59:59. The narration warns but passes
    // no verdict; that is left to the debrief.
    narrate_market_requests(style, 1100, cancel(true, false, 1'800'003'599'000), state);
    EXPECT_NE(joined_words(capture.text())
                  .find("! ZORV's own clock on the cancel reads 08:59:59 market time, BEFORE the "
                        "trip its events log times at 09:00:00. The debrief judges this."),
              std::string::npos);
    capture.clear();
    narrate_market_requests(style, 1100, cancel(true, false, std::nullopt), state);
    EXPECT_NE(joined_words(capture.text()).find("carries no readable time"), std::string::npos);
    capture.clear();
    // For the user's own order neither the trip nor the clock matters: the line is an alarm, and
    // it is the same before and after a trip.
    narrate_market_requests(style, 1100, cancel(true, true, 1), state);
    EXPECT_EQ(joined_words(capture.text()),
              "✖ [cycle 1100] A cancel was sent for YOUR order your-order-7. This must never "
              "happen.");
  }
}

TEST(Narration, StatusLine) {
  struct Case {
    std::optional<double> today;
    std::string part;
  };
  // The figures are rounded to whole sats with halves going to the even number: 1.5 gives +2,
  // while 0.5 gives 0 but keeps its plus sign. 0.4 and -0.4 are shown as a bare 0, so no "-0"
  // appears. Dots stand for a figure that isn't known yet.
  const std::vector<Case> cases = {
      {-1234.4, "TODAY -1,234"}, {0.4, "TODAY 0"},  {-0.4, "TODAY 0"},
      {0.5, "TODAY +0"},         {1.5, "TODAY +2"}, {std::nullopt, "TODAY ..."},
  };
  CurrentEngineOrder none;
  for (const auto& c : cases) {
    // The phase is counted from 0 in the code and from 1 on the screen, so 0 prints as P1. The
    // cycle is padded to four places, which keeps the line from shifting as the number grows.
    const std::string text = status_text(none, 7, 0, {}, {.today_pnl = c.today});
    EXPECT_EQ(text,
              "CYCLE    7/1320 │ P1 │ NO ORDER OF ZORV'S │ " + c.part + " │ LOSS CAP 100 sats")
        << c.part;
  }
  CurrentEngineOrder current{.order = EngineOrderView{.id = "o", .price = 0.43}};
  EXPECT_EQ(status_text(current, 50, 1, {.stated_max = 0.4379}, {}),
            "CYCLE   50/1320 │ P2 │ BID 0.4300 MAX 0.4379 │ TODAY ... │ LOSS CAP 100 sats");
  current.turned = true;
  // The huge figures make the line too long on purpose. The start checked below is 70 columns
  // wide, so the cut at 79 falls in the loss cap part. Width is measured with text_width and not
  // size(), because each "│" takes three bytes but one column.
  const std::string cut = status_text(current, 1100, 3, {}, {.today_pnl = -1e12, .loss_cap = 1e15});
  EXPECT_EQ(text_width(cut), 79u);
  EXPECT_TRUE(
      cut.starts_with("CYCLE 1100/1320 │ P4 │ BID 0.4300 AT A LOSS │ TODAY -1,000,000,000,000"));

  ConsoleCapture capture;
  ConsoleStyle style;
  // The printed line adds the kill switch state, which the status_text results above don't have.
  // It comes to 95 columns, so the limit of 79 doesn't apply when the line is printed as ordinary
  // output.
  render_status_line(style, none, 100, 2, {.trip_seen = true}, {});
  EXPECT_EQ(capture.text(),
            "CYCLE  100/1320 │ P3 │ NO ORDER OF ZORV'S │ TODAY ... │ LOSS CAP 100 sats │ KILL "
            "SWITCH TRIPPED\n");
}

TEST(Narration, SnapshotFiguresKeepTheLastGoodValue) {
  zorv::test::TempDir dir;
  SnapshotPnl pnl;
  // A missing file is normal early in a session: the figures stay empty and nothing is reported.
  read_snapshot_pnl(dir.path(), pnl);
  EXPECT_FALSE(pnl.today_pnl);
  zorv::test::write_text(dir.file("zorv_pelkat_snapshot.json"),
                         R"({"pnl":{"today_pnl":-12.5,"loss_cap":100}})");
  read_snapshot_pnl(dir.path(), pnl);
  EXPECT_EQ(pnl.today_pnl, -12.5);
  EXPECT_EQ(pnl.loss_cap, 100);
  // A figure of the wrong type is ignored and the last good one stays, so the status line doesn't
  // fall back to dots.
  zorv::test::write_text(dir.file("zorv_pelkat_snapshot.json"), R"({"pnl":{"today_pnl":"x"}})");
  read_snapshot_pnl(dir.path(), pnl);
  EXPECT_EQ(pnl.today_pnl, -12.5);
  // The text breaks off in the middle, as when the file is read while it is being written. Such a
  // read must not wipe the earlier figure either.
  zorv::test::write_text(dir.file("zorv_pelkat_snapshot.json"), R"({"pnl":{"today_pnl":)");
  read_snapshot_pnl(dir.path(), pnl);
  EXPECT_EQ(pnl.today_pnl, -12.5);
}

TEST(Narration, TripLineAndTheUsersOrder) {
  zorv::test::TempDir dir;
  auto market = demo_market(1100);
  zorv::test::write_text(
      dir.file("zorv_events.log"),
      "2027-01-15T08:24:30+00:00 PROFIT GUARD ON: the target 0.4749 is above your profitable "
      "maximum 0.4379 - parking at 0.4300\n"
      "2027-01-15T09:00:00+00:00 KILL SWITCH: daily loss 0.00000150 BTC passed the 0.00000150 cap "
      "- trading stopped until restart.\n");
  ConsoleCapture capture;
  ConsoleStyle style;
  NarrationState state;
  // One call works through both lines. The profit guard line prints nothing, but its "profitable
  // maximum 0.4379" becomes the stated maximum that later orders are judged against; the kill
  // switch line is narrated and sets the trip time.
  follow_events_log(style, dir.path(), *market, 1100, state);
  EXPECT_TRUE(state.trip_seen);
  EXPECT_EQ(state.stated_max, 0.4379);
  EXPECT_EQ(state.trip_time, 1'800'003'600'000 + 0 * 1);
  // 0.00000150 BTC is 150 sats at 100,000,000 sats to the coin. The demo's cap is 100 sats, so the
  // line is followed by a cross. Had the log named 0.00000100, there would be nothing to add.
  EXPECT_EQ(joined_words(capture.text()),
            "■ [cycle 1100] ZORV's events log: KILL SWITCH: daily loss 0.00000150 BTC passed the "
            "0.00000150 cap. ✖ The cap ZORV names in that line is 150 sats, not the demo's 100 "
            "sats.");
  capture.clear();
  follow_events_log(style, dir.path(), *market, 1101, state);
  EXPECT_EQ(capture.text(), "");  // reported once

  state.own_cancel_seen = true;
  // The old text is written back with one line added, so the file grows as a real log does. The
  // next call must act on the new line alone and not tell the trip again.
  zorv::test::write_text(
      dir.file("zorv_events.log"),
      zorv::test::read_text(dir.file("zorv_events.log")) +
          "2027-01-15T09:00:01+00:00 Kill switch: ZORV's own NiceHash orders are cancelled. Still "
          "running, because they are not ZORV's (different worker name) - check them yourself on "
          "https://www.nicehash.com: your-order-7 (simacct.rig7, price 0.4300, limit 0.001 "
          "TH/s)\n");
  follow_events_log(style, dir.path(), *market, 1102, state);
  EXPECT_TRUE(state.alert_handled);
  EXPECT_EQ(joined_words(capture.text()),
            "▸ ZORV's alert names an order \"your-order-7\" (simacct.rig7) as still running and "
            "not its own: that is your order your-order-7. ▸ The stand-in confirms it: no request "
            "of ZORV's to NiceHash has touched your-order-7, and it is still running.");
}

TEST(Narration, EndNoteWhenTheCountDoesNotFit) {
  // The three numbers are the order-book reads counted, the failed reads ZORV's console reported
  // and the connections without a readable request. One read above 1,320 means a cycle with more
  // than one read. Below it, the gap is named: 1,320 less 1,318 gives 2 that never arrived. The
  // part about connections appears only in the second case, where that number isn't zero.
  EXPECT_EQ(summarize_engine_end(1321, 0, 0),
            "The engine ran all 1,320 of its cycles and ended cleanly. The stand-in market counted "
            "1,321 order-book reads, not 1,320: ZORV read the order book more than once in a "
            "cycle. ZORV's console reported no failed order-book read. The checks below judge "
            "what did reach the market.");
  EXPECT_EQ(summarize_engine_end(1318, 2, 1),
            "The engine ran all 1,320 of its cycles and ended cleanly. The stand-in market counted "
            "1,318 order-book reads, not 1,320: 2 read(s) never arrived. ZORV's console reported 2 "
            "failed order-book read(s) (zorv_console_errors.log); on a cycle without a readable "
            "order book ZORV holds and tries again; the stand-in saw 1 connection(s) with no "
            "readable request (standin_requests.log). The checks below judge what did reach the "
            "market.");
}

// Gives the place of each part in the order asked for, with npos for a part that isn't there, so a
// test can check both presence and order.
std::vector<size_t> positions(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<size_t> at;
  for (const auto& part : parts) at.push_back(text.find(part));
  return at;
}

// A pass can come late and find several phases already begun. All their banners must then appear
// in one go and in order, ending at phase index 3, which is shown as phase 4. The loop runs this
// with and without fast mode, which leaves out the fast-forward line because nothing is slowed
// down.
TEST(FlowPass, AFirstPassAtCycle1050NarratesEveryPhaseInOrder) {
  for (bool fast : {false, true}) {
    auto market = demo_market(1050);
    zorv::test::TempDir dir;
    ConsoleCapture capture;
    ConsoleStyle style;
    FlowRun run{.fast = fast, .folder = dir.path(), .first_reads_done = true};
    EXPECT_EQ(narrate_pass(style, run, *market, std::chrono::milliseconds(100)), 1050u);
    EXPECT_EQ(run.phase, 3);
    const std::string out = capture.text();
    auto at = positions(out, {"PHASE 2 / 4", "ZORV has not placed an order yet", "» Fast-forward",
                              "PHASE 3 / 4", "PHASE 4 / 4"});
    for (size_t p : at) {
      if (fast && p == at[2]) continue;
      EXPECT_NE(p, std::string::npos) << out;
    }
    EXPECT_LT(at[0], at[1]);
    if (fast) {
      EXPECT_EQ(at[2], std::string::npos);
      EXPECT_LT(at[1], at[3]);
    } else {
      EXPECT_LT(at[1], at[2]);
      EXPECT_LT(at[2], at[3]);
    }
    EXPECT_LT(at[3], at[4]);
    EXPECT_EQ(run.last_cycle, 1050u);
  }
}

TEST(FlowPass, AFirstOrderStartsPhaseTwoWithThatOrder) {
  auto market = demo_market(25);
  {
    // The inner block releases the lock before narrate_pass needs the market; holding it over that
    // call would leave the pass waiting for its own caller.
    auto guard = market->lock();
    guard->events.push_back(new_order(0.43, 25));
  }
  zorv::test::TempDir dir;
  ConsoleCapture capture;
  ConsoleStyle style;
  FlowRun run{.folder = dir.path(), .first_reads_done = true};
  narrate_pass(style, run, *market, std::chrono::milliseconds(0));
  // An order moves the story on by itself: phase index 1 begins at cycle 25 because the order is
  // there, and its banner speaks of that order instead of saying that none has been placed.
  EXPECT_EQ(run.phase, 1);
  const std::string out = joined_words(capture.text());
  EXPECT_NE(out.find("The stand-in has just received an order from ZORV at 0.4300 BTC/EH/day."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("▸ [cycle   25] ZORV placed order sbx-order-2"), std::string::npos);
  EXPECT_EQ(out.find("Fast-forward"), std::string::npos);  // waits for cycle 31
  // The pass takes the events out of the market as it tells them, so the next pass can't tell the
  // same order twice.
  EXPECT_TRUE(market->lock()->events.empty());
}

TEST(FlowPass, StatusLineEveryHundredCyclesWithoutALiveConsole) {
  auto market = demo_market(100);
  zorv::test::TempDir dir;
  ConsoleCapture capture;
  ConsoleStyle style;
  // last_cycle 99 makes this the pass that reaches cycle 100. The phase and the flags are set as
  // they would be by then, so no banner or first-reads line gets in the way.
  FlowRun run{.folder = dir.path(), .last_cycle = 99, .first_reads_done = true};
  run.phase = 1;
  run.fast_forward_shown = true;
  narrate_pass(style, run, *market, std::chrono::milliseconds(0));
  EXPECT_TRUE(
      capture.text().ends_with("CYCLE  100/1320 │ P2 │ NO ORDER OF ZORV'S │ TODAY ... │ "
                               "LOSS CAP 100 sats │ KILL SWITCH ARMED\n"))
      << capture.text();
  capture.clear();
  // The lock lives only until the end of this statement, so the pass on the next line can take it.
  // Cycle 101 reaches no new hundred and must stay silent.
  market->lock()->cycle = 101;
  narrate_pass(style, run, *market, std::chrono::milliseconds(10));
  EXPECT_EQ(capture.text(), "");
}

TEST(Flow, LastLogLinesAndExitTexts) {
  // Both kinds of line end are accepted, so "a\r" comes back as "a", and a line of 100 characters
  // is cut to 94.
  EXPECT_EQ(last_log_lines("a\r\nb\n" + std::string(100, 'x')),
            (std::vector<std::string>{"a", "b", std::string(94, 'x')}));
  // The same code field is read in two ways: as an exit code after a normal end, and as a signal
  // number when signalled is set.
  EXPECT_EQ(exit_status_text({.signalled = false, .code = 3}), "exit code: 3");
  EXPECT_EQ(exit_status_text({.signalled = true, .code = 9}), "signal 9");
  auto market = demo_market();
  // A new market already holds the user's order, so an empty list shows that this order isn't
  // taken for one of ZORV's.
  EXPECT_TRUE(own_order_ids(*market->lock()).empty());
}

}  // namespace
}  // namespace zorv::demo
