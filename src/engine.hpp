// The engine's long-lived state and one engine cycle. EngineState belongs to the engine loop
// alone and is lent to each cycle by exclusive reference; nothing here is thread-safe by design.
#pragma once
#include <cstdint>
#include <string>

#include "platform/runtime.hpp"

namespace zorv {

struct EngineState {
  std::string env_note;  // what loading zorv.env and the service credentials said
  // System-clock start of the process in ns; restart flags older than this are not acted on.
  int64_t process_start_ns = 0;
  std::string status = "starting up";
};

// One engine cycle: heartbeat, restart flag, the steps, then the ~2 s pause.
Task<void> engine_cycle(EngineState& state);

// Ends the process with 75 when zorv_restart.flag was written since the process started.
void check_restart_flag(const EngineState& state);

}  // namespace zorv
