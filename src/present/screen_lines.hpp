// Screen lines and the screen copy. Every line of the console screen goes through
// emit_screen_line, which folds lines wider than 120 columns and keeps a plain copy (no colour
// codes, trailing blanks removed, "\r\n" endings) in the process-wide screen buffer;
// write_screen_copy puts that copy into zorv_screen.txt.
//
// Thread-safety: the buffer is behind one lock, held for one whole emit_screen_line (console
// write included), for the header reset and while the text is copied out; the file is written
// without it. While a ConsoleBatch is open, console bytes are collected under the same lock and
// written in one piece when the last batch closes. The folds of the last two paints' long lines
// are kept with the buffer, so a line folded last cycle is not folded again. Once a holder failed
// while holding it, lines still reach the console but the copy is left alone.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

inline constexpr std::string_view kScreenCopyFile = "zorv_screen.txt";

// Columns of a text: characters outside escape sequences; code points above U+1F2FF count two.
size_t display_width(std::string_view text);
// Escape sequences removed, trailing Unicode white space removed.
std::string plain_form(std::string_view line);
// The output lines of one screen line: itself when it fits in 120 columns, else its folded
// pieces.
std::vector<std::string> fold_screen_line(std::string_view line);

// Prints each line of text (split at "\n") to the console, folded, and appends its plain form.
void emit_screen_line(std::string_view text);
// Writes to the console (through an open batch), never into the copy.
void write_console(std::string_view bytes);

// Holds the console bytes of a whole paint back and writes them at once on close() or when it
// goes out of scope, thrown out of or not, so a paint costs one write instead of one per line.
// Nests: the outermost batch writes.
class ConsoleBatch {
 public:
  ConsoleBatch();
  ~ConsoleBatch() { close(); }
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;
  void close();

 private:
  bool open_ = true;
};
// Resets the copy to its header line and an empty line.
void screen_copy_header();
// Writes the copy to zorv_screen.txt through a temporary file; failures are ignored.
void write_screen_copy();
// Flushes standard output; a failure is ignored.
void flush_console();

// Tests: where console bytes go (default: standard output), the buffer's text, and poisoning.
void set_console_sink(std::function<void(std::string_view)> sink);
std::string screen_buffer_text();
void poison_screen_buffer_for_test(bool poisoned);

}  // namespace zorv
