/*
 * Holds one process-wide number in a relaxed atomic: it orders no other data, and reads 0 before
 * the first store.
 */
#include "core/heartbeat.hpp"

#include <atomic>

namespace zorv {
namespace {
std::atomic<int64_t> g_heartbeat{0};
}
void store_loop_heartbeat(int64_t unix_seconds) {
  g_heartbeat.store(unix_seconds, std::memory_order_relaxed);
}
int64_t loop_heartbeat() { return g_heartbeat.load(std::memory_order_relaxed); }
}  // namespace zorv
