// A lock for tables held only for one lookup and update. A thread that finds it taken spins a
// moment before it sleeps in the kernel: the holder is nearly always done by then, so the many
// threads of a busy server meet in it without a system call. Meets BasicLockable and Lockable.
#pragma once
#include <pthread.h>

namespace zorv {

class ShortLock {
 public:
  ShortLock() = default;
  ShortLock(const ShortLock&) = delete;
  ShortLock& operator=(const ShortLock&) = delete;
  ~ShortLock() { ::pthread_mutex_destroy(&mutex_); }

  void lock() { ::pthread_mutex_lock(&mutex_); }
  bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace zorv
