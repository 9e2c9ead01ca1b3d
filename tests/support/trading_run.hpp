// Helpers of the black-box trading tests: the environment of a sandbox run with NiceHash keys
// against a stand-in base, the audit records of a run and the requests the engine sent.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/standin_rig.hpp"
#include "core/hosts.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"
#include "support/records.hpp"

namespace zorv::test {

// Keys, auto-create and the program's pool worker; watch-only unless extra sets DRY_RUN=0. The
// order a rig places before the run mines under the program's worker name.
inline std::map<std::string, std::string> trading_run_env(
    const std::string& base_url, int64_t start_unix, int cycles,
    std::map<std::string, std::string> extra = {}) {
  extra.emplace("ZORV_SIM_START_MS", std::to_string(start_unix * 1000));
  extra.emplace("ZORV_SIM_CYCLES", std::to_string(cycles));
  extra.emplace("ZORV_PELKAT", "0");
  extra.emplace("ZORV_SIM_API", base_url);
  extra.emplace("NH_API_KEY", "key");
  extra.emplace("NH_API_SECRET", "secret");
  extra.emplace("NH_ORG_ID", "org");
  extra.emplace("ZORV_AUTO_CREATE", "1");
  extra.emplace("ZORV_POOL_USER", "simacct.zorv1");
  extra.emplace("ZORV_POOL_HOST", std::string(kKryptexStratumHost));
  return extra;
}

// The requests after the first skip ones (the rig's own set-up requests come first).
inline std::vector<demo::StandinRequest> requests_after(demo::test::StandinRig& rig, size_t skip) {
  auto guard = rig.lock();
  return {guard->requests.begin() + static_cast<std::ptrdiff_t>(skip), guard->requests.end()};
}

}  // namespace zorv::test
