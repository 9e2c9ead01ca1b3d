/*
 * Gathers flush functions under a lock and, at the end, runs them before flushing the standard
 * streams.
 */
#include "platform/exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

namespace zorv {

namespace {
std::mutex& flush_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& flushers() {
  static std::vector<std::function<void()>> v;
  return v;
}
}  // namespace

void on_process_exit(std::function<void()> flusher) {
  std::lock_guard lock(flush_mutex());
  flushers().push_back(std::move(flusher));
}

[[noreturn]] void exit_process(int code) {
  std::vector<std::function<void()>> run;
  {
    // If another thread holds the lock, the exit skips the registered functions rather than wait.
    std::unique_lock lock(flush_mutex(), std::try_to_lock);
    if (lock.owns_lock()) run.swap(flushers());
  }
  for (auto& f : run) {
    // A flusher that throws does not keep the later ones from running.
    try {
      f();
    } catch (...) {
    }
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace zorv
