#include "platform/env.hpp"

#include <cstdlib>
#include <mutex>

#include "platform/text.hpp"

extern char** environ;

namespace zorv {

namespace {
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> env_get_raw(std::string_view name) {
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_get(std::string_view name) {
  auto v = env_get_raw(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool env_has(std::string_view name) { return env_get_raw(name).has_value(); }

void env_set(std::string_view name, std::string_view value) {
  std::lock_guard lock(env_mutex());
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void env_unset(std::string_view name) {
  std::lock_guard lock(env_mutex());
  ::unsetenv(std::string(name).c_str());
}

std::vector<std::pair<std::string, std::string>> env_all() {
  std::lock_guard lock(env_mutex());
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace zorv
