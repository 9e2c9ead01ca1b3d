#include "present/screen_lines.hpp"

#include <cstdio>
#include <mutex>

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
};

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

struct Break {
  bool found = false;
  size_t end = 0;     // the piece ends before this byte
  size_t resume = 0;  // the rest begins at this byte
  size_t width = 0;
  std::string style;
};

struct Cut {
  Break chosen;
  bool empty = false;
};

Cut choose_cut(std::string_view text, size_t limit) {
  size_t width = 0;
  std::string style;
  Break hard, sep, space;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      const size_t len = escape_length(text, i);
      const std::string_view seq = text.substr(i, len);
      if (seq == kResetSeq)
        style.clear();
      else
        style += seq;
      i += len;
      continue;
    }
    const Char c = char_at(text, i);
    const size_t w = char_width(c.cp);
    if (width + w > limit) {
      hard = {true, i, i, width, style};
      break;
    }
    if (c.cp == U' ') {
      const std::string_view after = text.substr(i + 1);
      if (after.starts_with("· ")) {
        sep = {true, i, i + 1 + std::string_view("· ").size(), width, style};
      } else if (width != 0) {
        space = {true, i, i + 1, width, style};
      }
    }
    width += w;
    i += c.len;
  }
  Cut cut;
  if (sep.found && sep.width * 10 >= limit * 6)
    cut.chosen = sep;
  else if (space.found && space.width * 10 >= limit * 4)
    cut.chosen = space;
  else if (sep.found)
    cut.chosen = sep;
  else
    cut.chosen = hard;
  cut.empty = !cut.chosen.found || display_width(text.substr(0, cut.chosen.end)) == 0;
  return cut;
}

}  // namespace

size_t display_width(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 && b != 0x1b) {
      ++width;
      ++i;
      continue;
    }
    if (b == 0x1b) {
      i += escape_length(text, i);
      continue;
    }
    const Char c = char_at(text, i);
    width += char_width(c.cp);
    i += c.len;
  }
  return width;
}

namespace {

// Appends the line without its escape sequences and without trailing white space.
void append_plain_form(std::string& out, std::string_view line) {
  const size_t base = out.size();
  for (size_t i = 0; i < line.size();) {
    const size_t esc = line.find('\x1b', i);
    const size_t stop = esc == std::string_view::npos ? line.size() : esc;
    out.append(line.data() + i, stop - i);
    if (esc == std::string_view::npos) break;
    i = esc + escape_length(line, esc);
  }
  // Trailing white space, character by character from the end.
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

}  // namespace

std::string plain_form(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  append_plain_form(out, line);
  return out;
}

std::vector<std::string> fold_screen_line(std::string_view line) {
  std::vector<std::string> out;
  if (display_width(line) <= kWidth) {
    out.emplace_back(line);
    return out;
  }
  const size_t indent = continuation_indent(line);
  const size_t cont = indent > kWidth ? 0 : kWidth - indent;
  const std::string pad(indent, ' ');
  std::string rest(line);
  size_t limit = kWidth;
  bool first = true;
  while (true) {
    const Cut cut = choose_cut(rest, limit);
    if (cut.empty) {
      out.push_back(first ? rest : pad + rest);
      return out;
    }
    std::string piece = first ? std::string() : pad;
    piece.append(rest, 0, cut.chosen.end);
    piece += kResetSeq;
    out.push_back(std::move(piece));
    std::string_view tail = std::string_view(rest).substr(cut.chosen.resume);
    while (!tail.empty() && tail.front() == ' ') tail.remove_prefix(1);
    rest = cut.chosen.style + std::string(tail);
    limit = cont;
    first = false;
    if (display_width(rest) <= limit) {
      out.push_back(pad + rest);
      return out;
    }
  }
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
      auto emit_piece = [&](std::string_view piece) {
        std::string bytes;
        bytes.reserve(piece.size() + 1);
        bytes += piece;
        bytes += '\n';
        console_write(bytes);
        if (!b.poisoned) {
          append_plain_form(b.text, piece);
          b.text += "\r\n";
        }
      };
      // Most lines fit: no folding, no copy.
      if (display_width(line) <= kWidth)
        emit_piece(line);
      else
        for (const std::string& piece : fold_screen_line(line)) emit_piece(piece);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  } catch (...) {
    b.poisoned = true;
    throw;
  }
}

void write_console(std::string_view bytes) { console_write(bytes); }

void screen_copy_header() {
  ScreenBuffer& b = buffer();
  std::lock_guard lock(b.mutex);
  if (b.poisoned) return;
  b.text.clear();
  b.text += "ZORV screen copy · ";
  b.text += format_local_time(now_local(), "%Y-%m-%d %H:%M:%S");
  b.text += " · refreshes every cycle\r\n\r\n";
}

void write_screen_copy() {
  std::string copy;
  {
    ScreenBuffer& b = buffer();
    std::lock_guard lock(b.mutex);
    if (b.poisoned) return;
    copy = b.text;
  }
  // The operator's copy of the screen, replaced every cycle: not worth a flush to disk.
  (void)swap_file_via_tmp(std::string(kScreenCopyFile), copy);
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
