// Saves environment variables in a test and puts them back afterwards.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"

namespace zorv::test {

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& n : names) saved_[n] = env_get_raw(n);
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v)
        env_set(n, *v);
      else
        env_unset(n);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zorv::test
