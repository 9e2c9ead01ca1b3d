#include "core/update_notice.hpp"

#include <mutex>

namespace zorv {

namespace {
std::mutex g_notice_mutex;
std::optional<std::string> g_notice;
std::mutex g_screen_mutex;
std::optional<std::string> g_screen;
}  // namespace

std::optional<std::string> take_update_notice() {
  std::lock_guard lock(g_notice_mutex);
  std::optional<std::string> text = std::move(g_notice);
  g_notice.reset();
  return text;
}

std::optional<std::string> peek_update_notice() {
  std::lock_guard lock(g_screen_mutex);
  return g_screen;
}

}  // namespace zorv
