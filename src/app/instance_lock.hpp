// The single-instance lock zorv.lock: an exclusive flock held for the life of the process, so
// a second copy in the same folder stays off (two copies would trade the same accounts
// twice). The upgrader uses the same lock as a probe. Thread-safe; the retries block the
// calling thread.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace zorv {

inline constexpr std::string_view kInstanceLockFile = "zorv.lock";

enum class LockOutcome { kLocked, kHeldByOther, kError };

// The open, locked file. Closing it releases the lock.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock() { release(); }
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  void release();
  // Keeps the lock until the process ends (the system releases it with the process).
  void keep_until_exit() { fd_ = -1; }

 private:
  int fd_ = -1;
};

struct InstanceLockResult {
  LockOutcome outcome = LockOutcome::kError;
  InstanceLock lock;  // held only when outcome is kLocked
  std::string error;  // the system's words, when outcome is kError
};

// The warning of a lock that could not be taken for another reason than a second copy.
std::string lock_failure_warning(std::string_view error);

struct LockRetry {
  int attempts = 5;
  std::chrono::milliseconds pause{250};
};

// Opens (creating, never truncating) and locks the file without waiting; a lock held by
// another process is retried, 250 ms apart, five attempts in all. A probe that must leave the
// folder as it is passes create = false: a missing file is then an Error (nobody holds it).
InstanceLockResult acquire_instance_lock(const std::string& path, LockRetry retry = {},
                                         bool create = true);

// The refused second copy: the two lines on standard output, the events-log line, exit 3.
[[noreturn]] void refuse_second_copy();

}  // namespace zorv
