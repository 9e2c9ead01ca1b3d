/*
 * Pins the exact text the console helpers print, then the exit codes and stop flags built on top
 * of them. ConsoleCapture collects the output and lines_of cuts it into rows. ConsoleStyle travels
 * from call to call, because its status_shown flag tells the next print whether a live status row
 * must be erased first. The console event tests use shared flags instead, which their fixture
 * resets around each test.
 */
#include "demo_console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.hpp"
#include "demo_entry.hpp"
#include "support/env_guard.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv::demo {
namespace {

using test::ConsoleCapture;

// A final newline adds no empty row: "a\n\nb\n" gives "a", "", "b", and empty text gives no rows.
// The row counts asserted below depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct WrapCase {
  std::string text;
  size_t width;
  std::vector<std::string> lines;
};

// Width counts columns, not bytes: the seven-column bar case fits in 7 although it takes 19 bytes
// in UTF-8. An overlong word stays whole, and a final \n leaves an empty last row.
TEST(DemoConsole, WrapText) {
  const std::string long_word(120, 'x');
  const std::vector<WrapCase> cases = {
      {"", 96, {""}},
      {"two  spaces", 96, {"two  spaces"}},
      {" leading space", 96, {"leading space"}},
      {long_word, 96, {long_word}},
      {"aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"aaa bbb\n", 96, {"aaa bbb", ""}},
      {"one\ntwo", 96, {"one", "two"}},
      {"━━━ ━━━", 7, {"━━━ ━━━"}},
      {"━━━ ━━━━", 7, {"━━━", "━━━━"}},
      {"a\rb c", 96, {"a\rb c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrap_text(c.text, c.width), c.lines) << "text \"" << c.text << "\" width " << c.width;
  }
}

// A flag is set unless its trimmed value is empty or exactly "0", so "false" and "no" switch it
// on. A lone invalid byte does not.
TEST(DemoConsole, EnvFlagSet) {
  zorv::test::EnvGuard guard({"ZORV_TEST_FLAG"});
  struct Case {
    std::optional<std::string> value;
    bool set;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},    {"", false},  {" 0 ", false}, {"0", false},    {"00", true},
      {"false", true},          {"no", true}, {"1", true},    {" \t ", false}, {"\xff", false},
      {"\u00a00\u00a0", false},
  };
  for (const auto& c : cases) {
    if (c.value)
      env_set("ZORV_TEST_FLAG", *c.value);
    else
      env_unset("ZORV_TEST_FLAG");
    EXPECT_EQ(env_flag_set("ZORV_TEST_FLAG"), c.set)
        << "value \"" << c.value.value_or("(unset)") << "\"";
  }
}

// A non-empty no_color wins even on a terminal, while an empty one counts as absent. Without a
// terminal, force brings back neither colour nor the live row.
TEST(DemoConsole, ColourDecision) {
  struct Case {
    bool terminal;
    std::optional<std::string> no_color, force;
    bool colour, live;
  };
  const std::vector<Case> cases = {
      {true, "1", "1", false, false},
      {true, "", std::nullopt, true, true},
      {true, std::nullopt, std::nullopt, true, true},
      {false, std::nullopt, "1", false, false},
      {false, std::nullopt, "", false, false},
      {false, std::nullopt, std::nullopt, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ConsoleStyle style = colour_decision(c.terminal, c.no_color, c.force);
    EXPECT_EQ(style.colour, c.colour) << "case " << i;
    EXPECT_EQ(style.live, c.live) << "case " << i;
    EXPECT_FALSE(style.status_shown) << "case " << i;
  }
}

// Plain gets no escape codes even with colour on. Red also carries the bold code 1 before its
// 24-bit colour.
TEST(DemoConsole, PaintOnlyWithColour) {
  ConsoleStyle on{.colour = true};
  ConsoleStyle off{};
  EXPECT_EQ(paint(on, Colour::Gold, "x"), "\x1b[38;2;212;168;75mx\x1b[0m");
  EXPECT_EQ(paint(on, Colour::Red, "x"), "\x1b[1;38;2;229;115;92mx\x1b[0m");
  EXPECT_EQ(paint(on, Colour::Plain, "x"), "x");
  EXPECT_EQ(paint(off, Colour::Red, "x"), "x");
}

// Each rule prints a blank row first, so the titles sit at odd indexes. With 95 letters, 3 columns
// of lead, the title, a space and one bar make 100; with 96 no room is left for a bar.
TEST(DemoConsole, RuleFillsToOneHundred) {
  ConsoleCapture capture;
  ConsoleStyle style;
  print_rule(style, std::string(95, 't'));
  print_rule(style, std::string(96, 't'));
  print_rule(style, "PHASE 1 / 4");
  auto lines = lines_of(capture.text());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "━━ " + std::string(95, 't') + " ━");
  EXPECT_EQ(lines[3], "━━ " + std::string(96, 't') + " ");
  EXPECT_EQ(text_width(lines[5]), 100u);
}

// A row has 96 columns between "║ " and " ║", so TITLE needs 91 spaces of padding. Titles are not
// wrapped, but body text is.
TEST(DemoConsole, BoxRowsAndHangingIndent) {
  ConsoleCapture capture;
  ConsoleStyle style;
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "word" + std::to_string(i) + " ";
  print_box(style, {{Colour::Gold, "TITLE"}, {Colour::Plain, std::string(100, 'T')}},
            check_lines({{long_text, false}, {"fine", true}}));
  auto lines = lines_of(capture.text());
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(
      lines[0], "╔" + [] {
        std::string s;
        // The bar takes three bytes, so the count constructor of std::string can't repeat it. 98
        // bars and two corners make 100 columns.
        for (int i = 0; i < 98; ++i) s += "═";
        return s;
      }() + "╗");
  EXPECT_EQ(lines[1], "║ TITLE" + std::string(91, ' ') + " ║");
  EXPECT_EQ(lines[2], "║ " + std::string(100, 'T') + " ║");  // pushes the frame out
  EXPECT_TRUE(lines[3].starts_with("╟─"));
  EXPECT_TRUE(lines[4].starts_with("║ ✖  word0 ")) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("║    word")) << lines[5];  // three spaces in, under the text
  // Starts below the divider to skip the overlong title, and stops before the bottom border.
  for (size_t i = 4; i + 1 < lines.size(); ++i)
    EXPECT_EQ(text_width(lines[i]), 100u) << "line " << i << ": " << lines[i];
  EXPECT_EQ(lines[lines.size() - 2], "║ ✔  fine" + std::string(89, ' ') + " ║");
  EXPECT_TRUE(lines.back().starts_with("╚"));
}

TEST(DemoConsole, BoxWithoutBodyHasNoDivider) {
  ConsoleCapture capture;
  ConsoleStyle style;
  print_box(style, {{Colour::Gold, "T"}}, {});
  EXPECT_EQ(lines_of(capture.text()).size(), 3u);
}

// The second row starts four columns in: two spaces, the mark and a space. Green colours the mark
// alone, Red the text as well.
TEST(DemoConsole, MarkedLinesIndentUnderTheMark) {
  ConsoleCapture capture;
  ConsoleStyle style{.colour = true};
  std::string text;
  for (int i = 0; i < 25; ++i) text += "word" + std::to_string(i) + " ";
  print_marked(style, Colour::Green, "▸", text);
  auto lines = lines_of(capture.text());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("  \x1b[38;2;127;185;138m▸\x1b[0m word0")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("    word")) << lines[1];
  capture.clear();
  print_marked(style, Colour::Red, "✖", "bad");
  EXPECT_EQ(capture.text(),
            "  \x1b[1;38;2;229;115;92m✖\x1b[0m \x1b[1;38;2;229;115;92mbad\x1b[0m\n");
}

// Without a live console nothing can be redrawn, so each status ends in a newline, and an empty
// one still prints an empty row.
TEST(DemoConsole, StatusLineWithoutLiveConsoleIsALineEach) {
  ConsoleCapture capture;
  ConsoleStyle style = colour_decision(false, "1", "1");
  show_status_line(style, {{Colour::Dim, "CYCLE 1"}, {Colour::Green, " ARMED"}});
  show_status_line(style, {{Colour::Dim, "CYCLE 2"}});
  show_status_line(style, {});
  EXPECT_EQ(capture.text(), "CYCLE 1 ARMED\nCYCLE 2\n\n");
  EXPECT_EQ(capture.text().find('\x1b'), std::string::npos);
  EXPECT_FALSE(style.status_shown);
}

// A live status has no newline. Each later print returns to column one and erases the row, and
// print_line also clears status_shown so that the erase happens once.
TEST(DemoConsole, LiveStatusLineIsErasedByTheNextLine) {
  ConsoleCapture capture;
  ConsoleStyle style{.colour = false, .live = true};
  show_status_line(style, {{Colour::Dim, "CYCLE 1"}});
  EXPECT_TRUE(style.status_shown);
  show_status_line(style, {{Colour::Dim, "CYCLE 2"}});
  print_line(style, "next");
  EXPECT_FALSE(style.status_shown);
  EXPECT_EQ(capture.text(), "\r\x1b[2KCYCLE 1\r\x1b[2KCYCLE 2\r\x1b[2Knext\n");
}

// An empty temporary file reports end of input at once; a wait that looked only for a newline
// would never return.
TEST(DemoConsole, WaitForEnterEndsAtEndOfInput) {
  ConsoleCapture capture;
  ConsoleStyle style;
  std::FILE* empty = std::tmpfile();
  ASSERT_NE(empty, nullptr);
  wait_for_enter(style, empty);
  std::fclose(empty);
  EXPECT_EQ(capture.text(), "\n  Press Enter to close.\n");
}

struct GuardCase {
  const char* name;
  DemoFlow flow;
  bool status_shown;
  int code;
  std::string output;
};

// A returned code passes through with nothing printed, even with a status row showing. An error
// text gives 2 and an exception gives 3, without "boom" in the captured output.
TEST(DemoEntry, GuardTurnsOutcomesIntoCodes) {
  const std::string internal =
      "  ✖ The demo hit an internal error (details above). The sandbox engine is closed; nothing "
      "was\n"
      "    spent anywhere.\n";
  const std::vector<GuardCase> cases = {
      {"code", [](ConsoleStyle&) -> FlowOutcome { return 1; }, false, 1, ""},
      {"code 130", [](ConsoleStyle&) -> FlowOutcome { return 130; }, true, 130, ""},
      {"text", [](ConsoleStyle&) -> FlowOutcome { return std::unexpected(std::string("x y")); },
       false, 2, "\n  ✖ The demo could not run: x y\n"},
      {"text with status line",
       [](ConsoleStyle&) -> FlowOutcome { return std::unexpected(std::string("x")); }, true, 2,
       "\r\x1b[2K\n\n  ✖ The demo could not run: x\n"},
      {"throws", [](ConsoleStyle&) -> FlowOutcome { throw std::runtime_error("boom"); }, false, 3,
       "\n" + internal},
  };
  for (const auto& c : cases) {
    ConsoleCapture capture;
    ConsoleStyle style{.colour = false, .live = true, .status_shown = c.status_shown};
    EXPECT_EQ(run_guarded(style, c.flow), c.code) << c.name;
    EXPECT_EQ(capture.text(), c.output) << c.name;
  }
}

// These flags outlive a single test, so a value left behind would change how the next event is
// handled.
class ConsoleEvents : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    engine_started = false;
    stop_requested = false;
    flow_finished = false;
  }
};

TEST_F(ConsoleEvents, NoEngineIsNotHandled) {
  for (int event : {kEventCtrlC, kEventCtrlBreak, kEventClose, kEventLogoff, kEventShutdown}) {
    EXPECT_FALSE(handle_console_event(event)) << "event " << event;
    EXPECT_FALSE(stop_requested.load()) << "event " << event;
  }
}

// No thread sets flow_finished here, so the handler has to return without waiting for it.
TEST_F(ConsoleEvents, CtrlCSetsStopAtOnce) {
  engine_started = true;
  EXPECT_TRUE(handle_console_event(kEventCtrlC));
  EXPECT_TRUE(stop_requested.load());
}

// The flow ends only after it sees stop_requested, so the handler must set that flag before it
// waits. The join is needed too: destroying a joinable std::thread terminates the program.
TEST_F(ConsoleEvents, CloseWaitsForTheFlow) {
  engine_started = true;
  std::thread flow([] {
    while (!stop_requested.load()) std::this_thread::yield();
    flow_finished = true;
  });
  EXPECT_TRUE(handle_console_event(kEventClose));
  flow.join();
  EXPECT_TRUE(flow_finished.load());
}

// Runs the real program, whose exit code 2 matches what run_guarded gives for an error text.
// Ending before the time limit shows that the closing prompt doesn't hang.
TEST(DemoProgram, ClosedInputEndsTheFinalWait) {
  zorv::test::TempDir dir;
  auto run =
      zorv::test::run_zorv({"--help"}, dir.path(), {{"NO_COLOR", "1"}, {"TMPDIR", dir.path()}},
                           std::chrono::seconds(60), "zorv_demo");
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("✖ The demo could not run: "), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n  Press Enter to close.\n")) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace zorv::demo
