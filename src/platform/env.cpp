#include "platform/env.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/text.hpp"

extern char** environ;

namespace zorv {

namespace {
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// Values looked up since the environment last changed them (under env_mutex). The settings are
// read many times a cycle and every change goes through env_set or env_unset, which drop only
// the name they change: a name without a NUL or "=" matches no other variable's entry.
using EnvLookups =
    std::unordered_map<std::string, std::optional<std::string>, NameHash, std::equal_to<>>;
EnvLookups& env_lookups() {
  static auto* cache = new EnvLookups();  // never freed: readers may outlive static destructors
  return *cache;
}

// The NAME=VALUE entries env_set handed the environment, by name (under env_mutex). setenv keeps
// every entry it is ever handed for good; these are freed once the environment no longer holds
// them, when their name is set again or unset.
using EnvEntries =
    std::unordered_map<std::string, std::unique_ptr<char[]>, NameHash, std::equal_to<>>;
EnvEntries& env_entries() {
  static auto* entries = new EnvEntries();  // never freed: the environment points into it
  return *entries;
}

// The name the C library sees: the bytes before the first NUL.
std::string c_name(std::string_view name) { return std::string(name.substr(0, name.find('\0'))); }

// A name holding a NUL or "=" reads through another name, or through part of an entry, so it is
// looked up afresh every time rather than kept.
bool is_kept_name(std::string_view name) {
  return name.find('\0') == std::string_view::npos && name.find('=') == std::string_view::npos;
}
}  // namespace

std::optional<std::string> env_get_raw(std::string_view name) {
  std::lock_guard lock(env_mutex());
  if (!is_kept_name(name)) {
    const char* v = std::getenv(c_name(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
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
  const std::string c = c_name(name);
  env_lookups().erase(c);
  // What setenv refuses; a value, like setenv's, ends at its first NUL.
  if (c.empty() || c.find('=') != std::string::npos) return;
  value = value.substr(0, value.find('\0'));
  auto entry = std::make_unique<char[]>(c.size() + 1 + value.size() + 1);
  std::memcpy(entry.get(), c.data(), c.size());
  entry[c.size()] = '=';
  std::memcpy(entry.get() + c.size() + 1, value.data(), value.size());
  if (::putenv(entry.get()) != 0) return;
  env_entries().insert_or_assign(c, std::move(entry));  // the entry it replaced goes
}

void env_unset(std::string_view name) {
  std::lock_guard lock(env_mutex());
  const std::string c = c_name(name);
  const bool unset = ::unsetenv(c.c_str()) == 0;
  env_lookups().erase(c);
  if (unset) env_entries().erase(c);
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
