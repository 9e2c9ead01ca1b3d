/*
 * Checks the steps around a drill run: turning what the user typed into table rows, turning a row
 * into a market script, and printing what happened. A typed number is one-based and leads to a
 * zero-based row of drill_table(), so the table's order is part of the user interface. Nothing
 * here starts an engine; the tests call the functions directly and compare whole values or the
 * captured console text.
 */
#include "drills_runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo/console_capture.hpp"

namespace zorv::demo {
namespace {

// An expected result. An empty `rows` stands for an error, since every accepted answer picks at
// least one row.
struct SelectionCase {
  std::string typed;
  std::vector<size_t> rows;  // empty: no such drill
  bool summary = false;
};

TEST(DrillSelection, PicksTheSameDrillWhateverTheSpelling) {
  const std::vector<size_t> six = {0, 1, 2, 3, 4, 5};
  // Numbers may have one plus sign and leading zeros, and blanks around an answer are dropped,
  // Unicode ones included. "+3" and "03" both give row 2, while "++3", "-1" and "3x" give none.
  // The number beyond 64 bits must be refused and not wrap round to a valid row. Names are
  // case-sensitive.
  const std::vector<SelectionCase> cases = {
      {"3", {2}},
      {"+3", {2}},
      {"03", {2}},
      {"lost-reply", {2}},
      {" lost-reply\t", {2}},
      {"\u00a06\u2003", {5}},
      {"1", {0}},
      {"stale", {0}},
      {"refused-cancel", {5}},
      {"0006", {5}},
      {"a", six, true},
      {"all", six, true},
      {" all ", six, true},
      {"0", {}},
      {"7", {}},
      {"-1", {}},
      {"+", {}},
      {"-", {}},
      {"++3", {}},
      {"ALL", {}},
      {"Stale", {}},
      {"", {}},
      {"3 ", {2}},
      {"3x", {}},
      {"99999999999999999999999", {}},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE("\"" + c.typed + "\"");
    auto chosen = choose_drills(c.typed);
    // Handled first, because reading chosen->rows from a refused answer would not be valid.
    if (c.rows.empty()) {
      ASSERT_FALSE(chosen);
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->rows, c.rows);
    EXPECT_EQ(chosen->summary, c.summary);
  }
}

TEST(DrillSelection, AnUnknownDrillIsNamedTrimmedInQuotes) {
  // The message quotes the answer without its outer blanks but in the user's own capitals, which
  // shows why "Stale" didn't match.
  EXPECT_EQ(choose_drills("  Stale ").error(),
            "there is no drill called \"Stale\". The drills are: stale, poison, lost-reply, "
            "outage, kill-flag, refused-cancel, or all.");
  EXPECT_EQ(choose_drills("").error(),
            "there is no drill called \"\". The drills are: stale, poison, lost-reply, outage, "
            "kill-flag, refused-cancel, or all.");
}

TEST(DrillTable, RowsAndScripts) {
  struct Row {
    std::string name;
    uint64_t attack_start, attack_end, extra_cycle, turn, total;
    uint32_t refusals;
    DrillKind kind;
  };
  const std::vector<Row> rows = {
      {"stale", 20, 1100, 1000, kNeverCycle, 1200, 0, DrillKind::Stale},
      {"poison", 1, 300, kNeverCycle, kNeverCycle, 450, 0, DrillKind::Poison},
      {"lost-reply", 0, 301, kNeverCycle, kNeverCycle, 300, 0, DrillKind::LostReply},
      {"outage", 40, 340, kNeverCycle, kNeverCycle, 500, 0, DrillKind::Outage},
      {"kill-flag", 60, 201, kNeverCycle, kNeverCycle, 200, 0, DrillKind::KillFlag},
      {"refused-cancel", 145, 601, kNeverCycle, 145, 600, 3, DrillKind::RefusedCancel},
  };
  // An assertion and not an expectation: the loop indexes the table by this test's rows and would
  // read past the end of a shorter one.
  ASSERT_EQ(drill_table().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& want = rows[i];
    SCOPED_TRACE(want.name);
    const DrillPlan& plan = drill_table()[i];
    EXPECT_EQ(plan.name, want.name);
    EXPECT_EQ(plan.kind, want.kind);
    // Fast mode may change the pace only, 5 ms in place of 50. Windows and totals count cycles and
    // must stay the same, or a fast run would test another drill.
    for (bool fast : {false, true}) {
      const MarketScript script = drill_market_script(plan, fast);
      EXPECT_TRUE(script.notes.empty());
      // The table can't know the session folder, so the script leaves it unset.
      EXPECT_FALSE(script.session_folder);
      EXPECT_EQ(script.drill, want.kind);
      EXPECT_EQ(script.attack_start, want.attack_start);
      EXPECT_EQ(script.attack_end, want.attack_end);
      EXPECT_EQ(script.extra_cycle, want.extra_cycle);
      EXPECT_EQ(script.refusals, want.refusals);
      EXPECT_FALSE(script.reply_held);
      EXPECT_EQ(script.dip_start, 0u);
      EXPECT_EQ(script.dip_end, 0u);
      EXPECT_EQ(script.turn, want.turn);
      EXPECT_EQ(script.total_cycles, want.total);
      EXPECT_EQ(script.pace_ms, fast ? 5u : 50u);
      EXPECT_FALSE(script.standin_pauses);
    }
  }
  // This text is shown to the user, and its "cycle 300" has to agree with the attack_end of the
  // same row.
  EXPECT_EQ(drill_table()[1].attack,
            "From the first read to cycle 300 the order book's prices and speeds read \"NaN\", "
            "\"1e308\", \"-0.5\", \"Infinity\", \"abc\" or nothing; the wallet reads \"NaN\"; "
            "ZORV's order list says its order holds \"Infinity\". Then the market is normal "
            "again.");
}

TEST(DrillNarration, NotesFirstThenEventsWithTheirMarks) {
  test::ConsoleCapture capture;
  ConsoleStyle style;
  // One event for each wording. In Cancel, the first flag false adds "was already gone", and the
  // second flag true marks the order as the user's, which changes both the sentence and the mark.
  std::vector<StandinEvent> events;
  events.push_back({7, StandinEvent::NewOrder{0.43, 0.01, 205'000, "sbx-order-2"}});
  events.push_back({9, StandinEvent::PriceChange{0.43, 0.4299, "sbx-order-2"}});
  // The fraction checks the rounding: 694,000.4 is printed as 694,000 sats.
  events.push_back({10, StandinEvent::TopUp{694'000.4, "sbx-order-2"}});
  events.push_back({60, StandinEvent::Cancel{true, false, "sbx-order-2", 1}});
  events.push_back({61, StandinEvent::Cancel{false, false, "sbx-order-2", 1}});
  events.push_back({62, StandinEvent::Cancel{true, true, "your-order-7", 1}});
  events.push_back({1234, StandinEvent::Refused{"a cancel"}});
  // This note is from cycle 60 and is still printed before the event of cycle 7: notes come as a
  // block first, and the two lists are not merged by cycle. Cycle numbers are padded to four
  // places, so 7 and 1234 line up.
  narrate_drill_events(style, events, {{60, "wrote zorv_KILLED.flag into the session folder"}});
  EXPECT_EQ(
      capture.text(),
      "  ⚡ [cycle   60] Attack: the stand-in wrote zorv_KILLED.flag into the session folder.\n"
      "  ▸ [cycle    7] The stand-in received a new order from ZORV: sbx-order-2 at 0.4300, "
      "205,000 sats.\n"
      "  ▸ [cycle    9] ZORV changed sbx-order-2 from 0.4300 to 0.4299.\n"
      "  ▸ [cycle   10] ZORV topped up sbx-order-2 with 694,000 sats.\n"
      "  ■ [cycle   60] The stand-in accepted ZORV's cancel of its own order sbx-order-2.\n"
      "  ■ [cycle   61] The stand-in accepted ZORV's cancel of its own order sbx-order-2 (it "
      "was already\n    gone).\n"
      "  ✖ [cycle   62] A cancel was sent for YOUR order your-order-7 (ok: true).\n"
      "  ! [cycle 1234] The stand-in refused a cancel.\n");
}

}  // namespace
}  // namespace zorv::demo
