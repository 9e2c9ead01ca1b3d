// LoopHeartbeat: the Unix seconds (program clock) at which the latest engine cycle began.
// Process-wide and atomic; written by the engine cycle, read by the main-loop watchdog.
#pragma once
#include <cstdint>

namespace zorv {
void store_loop_heartbeat(int64_t unix_seconds);
int64_t loop_heartbeat();
}  // namespace zorv
