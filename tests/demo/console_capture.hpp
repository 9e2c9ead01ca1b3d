// Captures what the demo's console primitives write, for in-process tests.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

#include "demo_console.hpp"

namespace zorv::demo::test {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    set_console_sink([this](std::string_view bytes) {
      std::lock_guard lock(mutex_);
      text_ += bytes;
    });
  }
  ~ConsoleCapture() { set_console_sink({}); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Joins the lines of wrapped output back into one text: each line trimmed of its indent and
// frame, joined by single spaces.
inline std::string joined_words(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    for (std::string_view frame : {"║", "\r\x1b[2K"}) {
      while (line.starts_with(frame)) line.remove_prefix(frame.size());
      while (line.ends_with(frame)) line.remove_suffix(frame.size());
    }
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

}  // namespace zorv::demo::test
