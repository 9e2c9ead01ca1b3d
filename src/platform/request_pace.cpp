#include "platform/request_pace.hpp"

#include <algorithm>
#include <atomic>

namespace zorv {

namespace {
constinit std::atomic<bool> g_waits{true};
}  // namespace

int64_t RequestPace::reserve(std::span<const Bucket> buckets, int64_t now_ms) {
  std::lock_guard lock(mutex_);
  int64_t at = now_ms;
  for (const Bucket& b : buckets)
    if (b.id < kBuckets) at = std::max(at, free_at_[b.id]);
  for (const Bucket& b : buckets)
    if (b.id < kBuckets)
      free_at_[b.id] = std::max(free_at_[b.id], at + std::max<int64_t>(0, b.spacing_ms));
  return at;
}

void RequestPace::hold(std::span<const Bucket> buckets, int64_t until_ms) {
  std::lock_guard lock(mutex_);
  for (const Bucket& b : buckets)
    if (b.id < kBuckets) free_at_[b.id] = std::max(free_at_[b.id], until_ms);
}

void RequestPace::clear() {
  std::lock_guard lock(mutex_);
  free_at_.fill(0);
}

RequestPace& request_pace() {
  static RequestPace pace;
  return pace;
}

bool request_pace_waits() { return g_waits.load(std::memory_order_relaxed); }
void set_request_pace_waits(bool on) { g_waits.store(on, std::memory_order_relaxed); }

}  // namespace zorv
