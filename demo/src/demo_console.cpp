#include "demo_console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/env.hpp"
#include "platform/text.hpp"

namespace zorv::demo {

std::atomic<bool> engine_started{false};
std::atomic<bool> stop_requested{false};
std::atomic<bool> flow_finished{false};

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEraseLine = "\r\x1b[2K";
constexpr size_t kParagraphWidth = 96;
constexpr size_t kMarkedWidth = 94;
constexpr size_t kRuleWidth = 100;
constexpr size_t kBoxInner = 96;

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

ConsoleSink& sink_slot() {
  static ConsoleSink sink;
  return sink;
}

// Write errors are ignored: a closed standard output never stops the demo.
void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Caller holds output_lock().
void emit(std::string_view bytes) {
  if (auto& sink = sink_slot())
    sink(bytes);
  else
    write_stdout(bytes);
}

std::string_view sequence_of(Colour colour) {
  switch (colour) {
    case Colour::Gold:
      return "\x1b[38;2;212;168;75m";
    case Colour::Dim:
      return "\x1b[38;5;244m";
    case Colour::Green:
      return "\x1b[38;2;127;185;138m";
    case Colour::Amber:
      return "\x1b[38;5;214m";
    case Colour::Red:
      return "\x1b[1;38;2;229;115;92m";
    case Colour::Bold:
      return "\x1b[1m";
    case Colour::Plain:
      break;
  }
  return {};
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(at, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

void set_console_sink(ConsoleSink sink) {
  std::lock_guard lock(output_lock());
  sink_slot() = std::move(sink);
}

size_t text_width(std::string_view text) { return count_chars(text); }

bool env_flag_set(std::string_view name) {
  auto value = env_get(name);
  if (!value) return false;
  std::string_view trimmed = trim_ws(*value);
  return !trimmed.empty() && trimmed != "0";
}

ConsoleStyle colour_decision(bool output_is_terminal, const std::optional<std::string>& no_color,
                             const std::optional<std::string>& clicolor_force) {
  if (no_color && !no_color->empty()) return {};
  // A terminal understands the escape sequences as they are; a file or a pipe has no console
  // mode to switch on, so CLICOLOR_FORCE cannot colour it.
  (void)clicolor_force;
  if (output_is_terminal) return {.colour = true, .live = true};
  return {};
}

ConsoleStyle colour_enabled() {
  return colour_decision(::isatty(STDOUT_FILENO) == 1, env_get_raw("NO_COLOR"),
                         env_get_raw("CLICOLOR_FORCE"));
}

std::string paint(const ConsoleStyle& style, Colour colour, std::string_view text) {
  if (!style.colour || colour == Colour::Plain) return std::string(text);
  std::string out(sequence_of(colour));
  out += text;
  out += kReset;
  return out;
}

void print_line(ConsoleStyle& style, std::string_view text) {
  std::string bytes;
  if (style.status_shown) {
    bytes += kEraseLine;
    style.status_shown = false;
  }
  bytes += text;
  bytes += '\n';
  std::lock_guard lock(output_lock());
  emit(bytes);
}

void print_wrapped(ConsoleStyle& style, Colour colour, std::string_view text) {
  for (const auto& line : wrap_text(text, kParagraphWidth))
    print_line(style, "  " + paint(style, colour, line));
}

void print_marked(ConsoleStyle& style, Colour colour, std::string_view mark,
                  std::string_view text) {
  const Colour text_colour = colour == Colour::Red ? Colour::Red : Colour::Plain;
  auto lines = wrap_text(text, kMarkedWidth);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0)
      print_line(style,
                 "  " + paint(style, colour, mark) + " " + paint(style, text_colour, lines[i]));
    else
      print_line(style, "    " + paint(style, text_colour, lines[i]));
  }
}

void print_rule(ConsoleStyle& style, std::string_view title) {
  std::string rule = "━━ " + std::string(title) + " ";
  const size_t width = text_width(rule);
  if (width < kRuleWidth) rule += repeat("━", kRuleWidth - width);
  print_line(style, "");
  print_line(style, paint(style, Colour::Gold, rule));
}

void print_box(ConsoleStyle& style, const std::vector<ConsoleRow>& titles,
               const std::vector<ConsoleRow>& body) {
  print_line(style, paint(style, Colour::Gold, "╔" + repeat("═", kBoxInner + 2) + "╗"));
  for (const auto& [colour, text] : titles) print_box_row(style, colour, text);
  if (!body.empty()) {
    print_line(style, paint(style, Colour::Gold, "╟" + repeat("─", kBoxInner + 2) + "╢"));
    for (const auto& [colour, text] : body) {
      const bool hanging = text.size() >= 5 && (text.starts_with("✔  ") || text.starts_with("✖  "));
      const size_t indent = hanging ? 3 : 0;
      auto lines = wrap_text(text, kBoxInner - indent);
      for (size_t i = 0; i < lines.size(); ++i)
        print_box_row(style, colour, i == 0 ? lines[i] : std::string(indent, ' ') + lines[i]);
    }
  }
  print_line(style, paint(style, Colour::Gold, "╚" + repeat("═", kBoxInner + 2) + "╝"));
}

void print_box_row(ConsoleStyle& style, Colour colour, std::string_view text) {
  const size_t width = text_width(text);
  std::string line = paint(style, Colour::Gold, "║") + " " + paint(style, colour, text);
  if (width < kBoxInner) line += std::string(kBoxInner - width, ' ');
  line += " " + paint(style, Colour::Gold, "║");
  print_line(style, line);
}

void show_status_line(ConsoleStyle& style, const std::vector<ConsoleRow>& segments) {
  std::string joined;
  for (const auto& [colour, text] : segments) joined += paint(style, colour, text);
  if (!style.live) {
    print_line(style, joined);
    return;
  }
  std::string bytes(kEraseLine);
  bytes += joined;
  {
    std::lock_guard lock(output_lock());
    emit(bytes);
  }
  style.status_shown = true;
}

std::vector<ConsoleRow> check_lines(const std::vector<CheckResult>& results) {
  std::vector<ConsoleRow> rows;
  rows.reserve(results.size());
  for (const auto& [text, passed] : results)
    rows.emplace_back(passed ? Colour::Green : Colour::Red, (passed ? "✔  " : "✖  ") + text);
  return rows;
}

std::vector<std::string> wrap_text(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  for (std::string_view piece : split(text, '\n')) {
    std::string line;
    size_t line_width = 0;
    for (std::string_view word : split(piece, ' ')) {
      const size_t word_width = text_width(word);
      if (line.empty()) {
        line = word;
        line_width = word_width;
      } else if (line_width + 1 + word_width <= width) {
        line += ' ';
        line += word;
        line_width += 1 + word_width;
      } else {
        lines.push_back(std::move(line));
        line = word;
        line_width = word_width;
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void wait_for_enter(ConsoleStyle& style, std::FILE* in) {
  print_line(style, "");
  print_wrapped(style, Colour::Dim, "Press Enter to close.");
  if (!in) return;
  for (;;) {
    int c = std::fgetc(in);
    if (c == EOF || c == '\n') return;
  }
}

}  // namespace zorv::demo
