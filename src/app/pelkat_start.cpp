// Start-up's dashboard step: the users store, the access log, the trust flag, the shared state
// and the server task.
#include <fmt/format.h>

#include <cstdio>

#include "app/services.hpp"
#include "pelkat/pelkat.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {
bool trimmed_zero(std::string_view name) {
  const auto v = env_get(name);
  return v && trim_ws(*v) == "0";
}
}  // namespace

void start_dashboard(const DashboardStart& start) {
  auto state = std::make_shared<DashboardState>();
  std::optional<std::string> owner;
  if (!start.owner_key.empty()) owner = start.owner_key;
  state->keys = open_dashboard_key_store(kUsersFile, owner);
  state->access_log = start_access_log(".", !trimmed_zero("ZORV_PELKAT_LOG"));
  state->trust_headers = !trimmed_zero("ZORV_PELKAT_TRUST_TS_HEADERS");
  state->snapshot = start.snapshot ? start.snapshot : std::make_shared<SnapshotCell>("{}");
  state->notices = start.notices;
  state->fleet = start.fleet;
  if (auto error = state->keys->users_file_error()) {
    const std::string line = single_line(fmt::format(
        "WARNING: PELKAT: {} {} - no named key works until it is fixed (the shared key still "
        "works)",
        kUsersFile, *error));
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  spawn_task(run_dashboard_server(start.bind, start.port, std::move(state)), "pelkat-server");
}

}  // namespace zorv
