// Helpers of the black-box trading tests: the environment of a sandbox run with NiceHash keys
// against a stand-in base, the audit records of a run and the requests the engine sent.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/hosts.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/records.hpp"
#include "support/scripted_server.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"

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

// trading_run_env of a live run (DRY_RUN=0).
inline std::map<std::string, std::string> live_run_env(
    const std::string& base_url, int64_t start_unix, int cycles,
    std::map<std::string, std::string> extra = {}) {
  extra.emplace("DRY_RUN", "0");
  return trading_run_env(base_url, start_unix, cycles, std::move(extra));
}

inline bool is_create_request(const ScriptedServer::Request& q) {
  return q.method == "POST" && q.path.ends_with("/main/api/v2/hashpower/order");
}
// The same, as the stand-in recorded it.
inline bool is_create_request(const demo::StandinRequest& q) {
  return q.method == "POST" && q.path.ends_with("/main/api/v2/hashpower/order");
}
inline bool is_my_orders_request(const ScriptedServer::Request& q) {
  return q.method == "GET" && q.path.ends_with("/main/api/v2/hashpower/myOrders");
}

// The requests after the first skip ones (the rig's own set-up requests come first).
inline std::vector<demo::StandinRequest> requests_after(demo::test::StandinRig& rig, size_t skip) {
  auto guard = rig.lock();
  return {guard->requests.begin() + static_cast<std::ptrdiff_t>(skip), guard->requests.end()};
}

}  // namespace zorv::test
