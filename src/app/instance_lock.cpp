#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "records/notify.hpp"

namespace zorv {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void InstanceLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

InstanceLockResult acquire_instance_lock(const std::string& path, LockRetry retry, bool create) {
  const int attempts = retry.attempts < 1 ? 1 : retry.attempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Close-on-exec, so no child process can keep the lock alive after this copy ends. A link
    // planted in the folder is never followed, and a FIFO is turned away rather than waited on.
    // Its own warning names the lock, so the shared once-per-file warning is not used here.
    const int fd = open_for_writing_raw(path.c_str(), O_WRONLY | (create ? O_CREAT : 0), 0600);
    if (fd == kOpenNotRegular)
      return {LockOutcome::kError, InstanceLock(), "it is not a regular file"};
    if (fd < 0) return {LockOutcome::kError, InstanceLock(), std::strerror(errno)};
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {LockOutcome::kLocked, InstanceLock(fd)};
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return {LockOutcome::kError, InstanceLock(), std::strerror(err)};
    if (attempt < attempts) std::this_thread::sleep_for(retry.pause);
  }
  return {LockOutcome::kHeldByOther, InstanceLock()};
}

std::string lock_failure_warning(std::string_view error) {
  return fmt::format(
      "could not take zorv.lock ({}) - another copy could run in this folder, so ZORV stays "
      "watch-only until it can",
      error);
}

void refuse_second_copy() {
  std::fputs("Another ZORV is already running from this folder, so this copy stays off.\n", stdout);
  std::fputs(
      "(Two copies would trade the same accounts twice.) This window takes over if the other "
      "ZORV stops.\n",
      stdout);
  append_events_line("a second ZORV tried to start in this folder and stayed off (one copy only)");
  exit_process(3);
}

}  // namespace zorv
