#include "present/screen_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "records/notify.hpp"

namespace zorv {

namespace {

constexpr size_t kWidth = 120;
constexpr std::string_view kResetSeq = "\x1b[0m";

struct ScreenBuffer {
  std::mutex mutex;
  std::string text;
  bool poisoned = false;
  int batch_depth = 0;
  std::string batch;  // console bytes held back while a batch is open
  // Folding is a pure function of the line, and the long lines of one paint are mostly the
  // long lines of the last: their console bytes and copy lines, kept for two paints.
  struct Folded {
    std::string console;
    std::string copy;
  };
  std::unordered_map<std::string, Folded> folds;
  std::unordered_map<std::string, Folded> older_folds;
};

// More distinct long lines than one screen holds: the older ones are let go early.
constexpr size_t kMaxFolds = 512;

// Under the lock: the folds of this paint become the older ones.
void age_folds(ScreenBuffer& b) {
  b.older_folds.swap(b.folds);
  b.folds.clear();
}

ScreenBuffer& buffer() {
  static ScreenBuffer b;
  return b;
}

std::function<void(std::string_view)>& console_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void console_write(std::string_view bytes) {
  if (auto& sink = console_sink()) {
    sink(bytes);
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// A whole paint: what standard output holds goes first, then the paint in as few system writes
// as the console takes (through stdio a paint costs a write per buffer, or per line on a
// terminal). A console that fails loses the bytes, as with fwrite.
void console_write_all(std::string_view bytes) {
  if (auto& sink = console_sink()) {
    sink(bytes);
    return;
  }
  (void)std::fflush(stdout);
  const int fd = ::fileno(stdout);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// One decoded character: its code point, where it starts and how many bytes it takes.
struct Char {
  char32_t cp = 0;
  size_t at = 0;
  size_t len = 1;
};

Char char_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  char32_t cp = b;
  if (b >= 0xF0 && b < 0xF8) {
    len = 4;
    cp = b & 0x07;
  } else if (b >= 0xE0 && b < 0xF0) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xC0 && b < 0xE0) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0x80) {
    return {0xFFFD, i, 1};
  }
  if (i + len > s.size()) return {0xFFFD, i, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, i, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, i, len};
}

size_t char_width(char32_t cp) { return cp > 0x1F2FF ? 2 : 1; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the escape sequence starting at i (ESC up to and including the first ASCII letter).
size_t escape_length(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && !is_ascii_letter(s[j])) ++j;
  return j < s.size() ? j + 1 - i : s.size() - i;
}

std::vector<char32_t> plain_chars(std::string_view plain) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < plain.size();) {
    const Char c = char_at(plain, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

size_t continuation_indent(std::string_view line) {
  const std::vector<char32_t> p = plain_chars(plain_form(line));
  const size_t n = p.size();
  size_t lead = 0;
  while (lead < n && p[lead] == U' ') ++lead;
  auto upper = [](char32_t c) { return c >= U'A' && c <= U'Z'; };
  if (lead == 3 && n >= 17 && upper(p[3]) && p[15] == U' ') {
    bool label = true;
    for (size_t k = 4; k <= 14; ++k)
      if (!(upper(p[k]) || p[k] == U' ' || p[k] == U'-' || p[k] == U'/')) label = false;
    if (label) return 16;
  }
  size_t candidate = lead;
  size_t j = lead;
  while (j + 1 < std::min<size_t>(n, 27)) {
    if (p[j] == U' ' && p[j + 1] == U' ') {
      while (j < n && p[j] == U' ') ++j;
      if (j < 28) candidate = j;
    } else {
      ++j;
    }
  }
  return candidate < 31 ? candidate : lead + 2;
}

// A place to break a line. The style (the escape sequences in force there) is not copied at
// every candidate: it is the sequences between style_from (just after the last reset) and end.
struct Break {
  bool found = false;
  size_t end = 0;     // the piece ends before this byte
  size_t resume = 0;  // the rest begins at this byte
  size_t width = 0;
  size_t style_from = 0;
};

// The escape sequences in text[from, end), in order.
void append_style(std::string& out, std::string_view text, size_t from, size_t end) {
  for (size_t i = from; i < end;) {
    const size_t esc = text.find('\x1b', i);
    if (esc == std::string_view::npos || esc >= end) return;
    const size_t len = escape_length(text, esc);
    out.append(text, esc, len);
    i = esc + len;
  }
}

Break choose_cut(std::string_view text, size_t limit) {
  size_t width = 0;
  size_t style_from = 0;
  Break hard, sep, space;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      const size_t len = escape_length(text, i);
      if (text.substr(i, len) == kResetSeq) style_from = i + len;
      i += len;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    const Char c = b < 0x80 ? Char{b, i, 1} : char_at(text, i);
    const size_t w = char_width(c.cp);
    if (width + w > limit) {
      hard = {true, i, i, width, style_from};
      break;
    }
    if (c.cp == U' ') {
      const std::string_view after = text.substr(i + 1);
      if (after.starts_with("· ")) {
        sep = {true, i, i + 1 + std::string_view("· ").size(), width, style_from};
      } else if (width != 0) {
        space = {true, i, i + 1, width, style_from};
      }
    }
    width += w;
    i += c.len;
  }
  if (sep.found && sep.width * 10 >= limit * 6) return sep;
  if (space.found && space.width * 10 >= limit * 4) return space;
  if (sep.found) return sep;
  return hard;
}

}  // namespace

namespace {

// Columns of text[from, stop), a stretch without escape sequences: char_at's reading, inline,
// since every line of the screen goes through here.
size_t stretch_width(std::string_view text, size_t from, size_t stop) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t width = 0;
  for (size_t i = from; i < stop;) {
    // Eight ASCII bytes at a time: eight columns.
    while (i + 8 <= stop) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      width += 8;
      i += 8;
    }
    if (i >= stop) break;
    const unsigned b = p[i];
    ++width;
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t len = b >= 0xF0 && b < 0xF8   ? 4
                       : b >= 0xE0 && b < 0xF0 ? 3
                       : b >= 0xC0 && b < 0xE0 ? 2
                                               : 1;
    bool valid = len > 1 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) valid = (p[i + k] & 0xC0) == 0x80;
    if (!valid) {
      ++i;
      continue;
    }
    if (len == 4) {
      const char32_t cp = (char32_t{b & 0x07u} << 18) | (char32_t{p[i + 1] & 0x3Fu} << 12) |
                          (char32_t{p[i + 2] & 0x3Fu} << 6) | char32_t{p[i + 3] & 0x3Fu};
      width += char_width(cp) - 1;
    }
    i += len;
  }
  return width;
}

// Columns of a line; with plain given, the line's bytes outside escape sequences are appended
// to it on the way (one pass for the width and the copy).
size_t scan_line(std::string_view line, std::string* plain) {
  size_t width = 0;
  for (size_t i = 0; i < line.size();) {
    const size_t esc = line.find('\x1b', i);
    const size_t stop = esc == std::string_view::npos ? line.size() : esc;
    if (plain) plain->append(line.data() + i, stop - i);
    width += stretch_width(line, i, stop);
    if (esc == std::string_view::npos) break;
    i = esc + escape_length(line, esc);
  }
  return width;
}

// Drops the trailing white space of out[base, end), character by character from the end.
void trim_trailing_white_space(std::string& out, size_t base) {
  // Most lines end in a printable ASCII character.
  if (out.size() > base && out.back() > ' ' && out.back() < 0x7F) return;
  const std::string_view plain = std::string_view(out).substr(base);
  size_t end = plain.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(plain[start]) & 0xC0) == 0x80) --start;
    const Char c = char_at(plain, start);
    if (c.at + c.len != end || !is_white_space_code_point(c.cp)) break;
    end = start;
  }
  out.resize(base + end);
}

// Appends the line without its escape sequences and without trailing white space.
void append_plain_form(std::string& out, std::string_view line) {
  const size_t base = out.size();
  scan_line(line, &out);
  trim_trailing_white_space(out, base);
}

// The folded pieces of a line known to be wider than the screen.
std::vector<std::string> fold_long_line(std::string_view line) {
  std::vector<std::string> out;
  const size_t indent = continuation_indent(line);
  const size_t cont = indent > kWidth ? 0 : kWidth - indent;
  const std::string pad(indent, ' ');
  std::string rest(line);
  std::string next;
  size_t limit = kWidth;
  bool first = true;
  while (true) {
    const Break cut = choose_cut(rest, limit);
    if (!cut.found || cut.width == 0) {
      out.push_back(first ? rest : pad + rest);
      return out;
    }
    std::string piece = first ? std::string() : pad;
    piece.append(rest, 0, cut.end);
    piece += kResetSeq;
    out.push_back(std::move(piece));
    std::string_view tail = std::string_view(rest).substr(cut.resume);
    while (!tail.empty() && tail.front() == ' ') tail.remove_prefix(1);
    // The rest starts with the style in force at the break.
    next.clear();
    append_style(next, rest, cut.style_from, cut.end);
    next += tail;
    rest.swap(next);
    limit = cont;
    first = false;
    if (display_width(rest) <= limit) {
      out.push_back(pad + rest);
      return out;
    }
  }
}

// Under the buffer's lock: a long line's folded console bytes and copy lines.
const ScreenBuffer::Folded& folded(ScreenBuffer& b, std::string_view line) {
  std::string key(line);
  if (auto it = b.folds.find(key); it != b.folds.end()) return it->second;
  if (b.folds.size() >= kMaxFolds) age_folds(b);
  if (auto node = b.older_folds.extract(key))
    return b.folds.insert(std::move(node)).position->second;
  ScreenBuffer::Folded f;
  for (const std::string& piece : fold_long_line(line)) {
    f.console += piece;
    f.console += '\n';
    append_plain_form(f.copy, piece);
    f.copy += "\r\n";
  }
  return b.folds.emplace(std::move(key), std::move(f)).first->second;
}

// Under the buffer's lock: straight to the console, or held back while a batch is open.
void console_put_locked(ScreenBuffer& b, std::string_view bytes) {
  if (b.batch_depth > 0)
    b.batch += bytes;
  else
    console_write(bytes);
}

// Under the buffer's lock: one output line to the console, with its "\n".
void console_line_locked(ScreenBuffer& b, std::string_view line) {
  if (b.batch_depth > 0) {
    b.batch += line;
    b.batch += '\n';
    return;
  }
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes += line;
  bytes += '\n';
  console_write(bytes);
}

}  // namespace

size_t display_width(std::string_view text) { return scan_line(text, nullptr); }

std::string plain_form(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  append_plain_form(out, line);
  return out;
}

std::vector<std::string> fold_screen_line(std::string_view line) {
  if (display_width(line) > kWidth) return fold_long_line(line);
  std::vector<std::string> out;
  out.emplace_back(line);
  return out;
}

void emit_screen_line(std::string_view text) {
  ScreenBuffer& b = buffer();
  std::lock_guard lock(b.mutex);
  try {
    size_t start = 0;
    while (true) {
      const size_t nl = text.find('\n', start);
      const std::string_view line =
          text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      // Most lines fit: the width and the plain copy in one pass, no folding.
      const size_t base = b.text.size();
      const bool copy = !b.poisoned;
      if (scan_line(line, copy ? &b.text : nullptr) <= kWidth) {
        console_line_locked(b, line);
        if (copy) {
          trim_trailing_white_space(b.text, base);
          b.text += "\r\n";
        }
      } else {
        if (copy) b.text.resize(base);
        const ScreenBuffer::Folded& f = folded(b, line);
        console_put_locked(b, f.console);
        if (copy) b.text += f.copy;
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  } catch (...) {
    b.poisoned = true;
    throw;
  }
}

ConsoleBatch::ConsoleBatch() {
  ScreenBuffer& b = buffer();
  std::lock_guard lock(b.mutex);
  ++b.batch_depth;
}

void ConsoleBatch::close() {
  if (!open_) return;
  open_ = false;
  ScreenBuffer& b = buffer();
  std::lock_guard lock(b.mutex);
  if (--b.batch_depth > 0) return;
  try {
    console_write_all(b.batch);
  } catch (...) {
    // Only a test's sink can throw; the bytes are dropped rather than thrown out of a destructor.
  }
  b.batch.clear();
}

void write_console(std::string_view bytes) {
  ScreenBuffer& b = buffer();
  std::lock_guard lock(b.mutex);
  console_put_locked(b, bytes);
}

void screen_copy_header() {
  ScreenBuffer& b = buffer();
  std::lock_guard lock(b.mutex);
  age_folds(b);
  if (b.poisoned) return;
  b.text.clear();
  b.text += "ZORV screen copy · ";
  b.text += format_local_time(now_local(), "%Y-%m-%d %H:%M:%S");
  b.text += " · refreshes every cycle\r\n\r\n";
}

void write_screen_copy() {
  // Kept from cycle to cycle, so the copy reuses its room instead of taking a new piece each time.
  thread_local std::string copy;
  {
    ScreenBuffer& b = buffer();
    std::lock_guard lock(b.mutex);
    if (b.poisoned) return;
    copy.assign(b.text);
  }
  // The operator's copy of the screen, replaced every cycle: not worth a flush to disk.
  (void)replace_file_via_tmp(std::string(kScreenCopyFile), copy);
}

void flush_console() {
  if (!console_sink()) std::fflush(stdout);
}

void set_console_sink(std::function<void(std::string_view)> sink) {
  console_sink() = std::move(sink);
}

std::string screen_buffer_text() {
  ScreenBuffer& b = buffer();
  std::lock_guard lock(b.mutex);
  return b.text;
}

void poison_screen_buffer_for_test(bool poisoned) {
  ScreenBuffer& b = buffer();
  std::lock_guard lock(b.mutex);
  b.poisoned = poisoned;
}

}  // namespace zorv
