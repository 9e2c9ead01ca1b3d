// The demonstration's console: the colour decision, the palette, lines, wrapped paragraphs,
// marked lines, rules, boxes, the live status line and check rows, plus the three process-wide
// flags that tie the stop handler to the flow. Everything goes to one sink (standard output
// unless a test swaps it); each line is written whole under one lock, so threads never
// interleave inside a line. A ConsoleStyle belongs to the thread that owns it.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::demo {

struct ConsoleStyle {
  bool colour = false;        // escape sequences are written
  bool live = false;          // the current line can be rewritten in place
  bool status_shown = false;  // a live status line is on screen, without a line break
};

enum class Colour : uint8_t {
  Gold = 0,
  Dim = 1,
  Green = 2,
  Amber = 3,
  Red = 4,
  Plain = 5,
  Bold = 6
};

using ConsoleRow = std::pair<Colour, std::string>;
using CheckResult = std::pair<std::string, bool>;  // text, passed

// Set just before the engine starts, cleared once it has ended or its start failed.
extern std::atomic<bool> engine_started;
// Set by the stop handler; the flow stops in order when it sees it.
extern std::atomic<bool> stop_requested;
// Set once the flow has stopped the engine after a stop, and before the final wait.
extern std::atomic<bool> flow_finished;

// Where console bytes go. An empty function restores standard output.
using ConsoleSink = std::function<void(std::string_view)>;
void set_console_sink(ConsoleSink sink);

// Width in characters (Unicode scalar values), not bytes.
size_t text_width(std::string_view text);

// A variable as a switch: unset, not text, blank after trimming or exactly "0" is off.
bool env_flag_set(std::string_view name);

// The style for this process's standard output and environment.
ConsoleStyle colour_enabled();
// The same decision from its inputs: whether output is a terminal, NO_COLOR and CLICOLOR_FORCE
// (none when unset).
ConsoleStyle colour_decision(bool output_is_terminal, const std::optional<std::string>& no_color,
                             const std::optional<std::string>& clicolor_force);

std::string paint(const ConsoleStyle& style, Colour colour, std::string_view text);
void print_line(ConsoleStyle& style, std::string_view text);
void print_wrapped(ConsoleStyle& style, Colour colour, std::string_view text);
void print_marked(ConsoleStyle& style, Colour colour, std::string_view mark, std::string_view text);
void print_rule(ConsoleStyle& style, std::string_view title);
void print_box(ConsoleStyle& style, const std::vector<ConsoleRow>& titles,
               const std::vector<ConsoleRow>& body);
void print_box_row(ConsoleStyle& style, Colour colour, std::string_view text);
void show_status_line(ConsoleStyle& style, const std::vector<ConsoleRow>& segments);
std::vector<ConsoleRow> check_lines(const std::vector<CheckResult>& results);
std::vector<std::string> wrap_text(std::string_view text, size_t width);

// An empty line, "Press Enter to close." and one line read from `in`; its end or an error
// just ends the wait.
void wait_for_enter(ConsoleStyle& style, std::FILE* in = stdin);

}  // namespace zorv::demo
