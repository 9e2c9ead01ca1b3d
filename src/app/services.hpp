// Background services the start-up starts: the GPU-venue watch task, the fleet task, the
// dashboard and the price-watch task. Services not built yet in this version say so once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/shared_cells.hpp"
#include "gpu/watch/gpu_watch.hpp"
#include "pelkat/pelkat_fleet_cell.hpp"
#include "platform/http_client.hpp"
#include "records/notify.hpp"

namespace zorv {

// start_gpu_watch (gpu/watch/gpu_watch.hpp) spawns the GPU-venue watch task with handles of the
// shared cells and the HTTP client.

struct DashboardStart {
  std::string bind = "127.0.0.1";
  uint16_t port = 8787;
  std::shared_ptr<SnapshotCell> snapshot;
  std::string owner_key;
  std::shared_ptr<NoticeInbox> notices;
  FleetCell fleet;  // set when this installation is a fleet hub
};
// Starts the fleet task (when enabled), the users store, the access log and the dashboard server.
void start_dashboard(const DashboardStart& start);

}  // namespace zorv
