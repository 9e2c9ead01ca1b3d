// The engine's long-lived state and one engine cycle. EngineState belongs to the engine loop
// alone and is lent to each cycle by exclusive reference; nothing here is thread-safe by design.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "instance_lock.hpp"
#include "ledger.hpp"
#include "markets.hpp"
#include "nh_api.hpp"
#include "nh_books.hpp"
#include "notify.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "safety.hpp"
#include "settings.hpp"
#include "shared_cells.hpp"

namespace zorv {

struct DashboardValues {
  uint16_t port = 8787;
  bool on = true;
  std::string key;
  std::string link;
  std::string bind = "127.0.0.1";
};

struct EngineState {
  std::string env_note;  // what loading zorv.env and the service credentials said
  // System-clock start of the process in ns; restart flags older than this are not acted on.
  int64_t process_start_ns = 0;
  InstanceLock lock;
  CoreSettings core;
  bool start_watch_only = true;  // the operator's watch-only choice, fixed for the run
  SharedHttpClient http;
  int64_t nh_time_offset_ms = 0;
  AlgoFactors algo;
  std::string algo_note;  // empty when the factors loaded
  double down_step = 0.0;
  std::string down_step_source;
  LedgerState ledger;
  MarketModes modes;
  GpuSharedCells gpu_cells;
  SafetyState safety;
  Notifier notifier;
  int64_t start_unix = 0;  // program clock
  std::string status = "starting up";
  std::shared_ptr<SnapshotCell> snapshot = std::make_shared<SnapshotCell>("{}");
  DashboardValues dashboard;
  NiceHashBooks books;
};

// One engine cycle: heartbeat, restart flag, the steps, then the ~2 s pause.
Task<void> engine_cycle(EngineState& state);

// Ends the process with 75 when zorv_restart.flag was written since the process started.
void check_restart_flag(const EngineState& state);

}  // namespace zorv
