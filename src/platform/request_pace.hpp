// Spacing between requests to outside services, kept in numbered buckets: each bucket holds the
// first instant its next request may go. A request books every bucket it falls under at the
// latest of their free instants, and each bucket's spacing runs from there; a slow-down answer
// holds the buckets until a later instant. Instants are the caller's clock in milliseconds (the
// program clock, simulated or real). The one process-wide pace is request_pace(). Thread-safe:
// one mutex, never held across a wait.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace zorv {

class RequestPace {
 public:
  static constexpr size_t kBuckets = 32;
  struct Bucket {
    size_t id = 0;           // below kBuckets
    int64_t spacing_ms = 0;  // 0: no spacing, only holds
  };

  // The instant, at or after now_ms, when every bucket is free; booked for this request.
  int64_t reserve(std::span<const Bucket> buckets, int64_t now_ms);
  // Nothing in these buckets goes before until_ms.
  void hold(std::span<const Bucket> buckets, int64_t until_ms);
  // Every bucket free again.
  void clear();

 private:
  std::mutex mutex_;
  std::array<int64_t, kBuckets> free_at_{};
};

RequestPace& request_pace();

// Whether the pace waits at all. Always on in the program; the unit tests of the code above the
// pace turn it off for their whole process (their stand-ins answer at once and their clocks are
// set by hand), and the tests of the pace turn it back on.
bool request_pace_waits();
void set_request_pace_waits(bool on);

}  // namespace zorv
