#include "platform/env.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/text.hpp"

extern char** environ;

namespace zorv {

namespace {
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

// Values looked up since the environment last changed (under env_mutex). The settings are read
// many times a cycle and every change goes through env_set or env_unset, which empty it.
using EnvLookups = std::map<std::string, std::optional<std::string>, std::less<>>;
EnvLookups& env_lookups() {
  static auto* cache = new EnvLookups();  // never freed: readers may outlive static destructors
  return *cache;
}
}  // namespace

std::optional<std::string> env_get_raw(std::string_view name) {
  std::lock_guard lock(env_mutex());
  EnvLookups& cache = env_lookups();
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  std::optional<std::string> value;
  if (v) value.emplace(v);
  cache.emplace(std::move(key), value);
  return value;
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
  env_lookups().clear();
}

void env_unset(std::string_view name) {
  std::lock_guard lock(env_mutex());
  ::unsetenv(std::string(name).c_str());
  env_lookups().clear();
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
