// A headless Chromium driven over WebDriver (Debian's chromium and chromium-driver) for the
// dashboard's browser tests. Each Browser runs its own chromedriver on a loopback port with a
// fresh profile folder; available() says whether both programs are installed.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace zorv::test {

class Browser {
 public:
  static bool available();
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool ok() const { return !session_.empty(); }
  const std::string& error() const { return error_; }
  void go(const std::string& url);
  std::string url();
  // Runs a script body ("return ...") in the page and gives its value.
  Json run(const std::string& script, const Json& args = Json::array());
  // Runs an async script body that calls arguments[arguments.length - 1] with its value.
  Json run_async(const std::string& script);
  // Waits until the script returns true; false on the time-out.
  bool wait_for(const std::string& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The current window's handle; a new window's handle (commands go on to the current window
  // until switch_to names another).
  std::string window();
  std::string new_window();
  void switch_to(const std::string& handle);
  // The browser console's entries since the last call (each {level, message}).
  std::vector<Json> console();
  // Sets the window's size in CSS pixels.
  void resize(int width, int height);
  // One Chrome DevTools command (emulation, capture) and its result.
  Json cdp(const std::string& cmd, const Json& params = Json::object());
  // Writes a PNG of the whole page (beyond the window's height) to path; false on a failure.
  bool screenshot(const std::string& path);

 private:
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr);
  int pid_ = -1;
  uint16_t port_ = 0;
  std::string profile_;
  std::string session_;
  std::string error_;
};

}  // namespace zorv::test
