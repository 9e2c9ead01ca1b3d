#include "platform/runtime.hpp"

#include <malloc.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/exit.hpp"

namespace zorv {

namespace {

// The threads that run io_context(), whatever the machine: the tasks' own work is small and every
// wait is a co_await, while blocking work has its pool and the dashboard its own loops. Each
// thread that allocates gets a heap of its own from the allocator, and the heaps of threads taking
// turns at the same work grow apart: one thread a core kept resident memory rising all run long.
constexpr unsigned kRuntimeThreads = 2;

std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::exception_ptr, const char*)>& failure_handler() {
  static std::function<void(std::exception_ptr, const char*)> h;
  return h;
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void release_free_heap_pages() { (void)::malloc_trim(0); }

asio::io_context& io_context() {
  static asio::io_context* ctx = new asio::io_context();  // never destroyed: threads outlive main
  return *ctx;
}

namespace {

// As many blocking calls as may hang on an outside service at once without holding up the rest.
constexpr size_t kBlockingThreads = 16;

class BlockingPool {
 public:
  void submit(BlockingJob job) {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      lock.unlock();
      w->wake.notify_one();
    } else if (started_ < kBlockingThreads) {
      ++started_;
      lock.unlock();
      auto* w = new Worker;  // never destroyed: threads outlive main
      w->job = std::move(job);
      std::thread([this, w] { work(*w); }).detach();
    } else {
      waiting_.push_back(std::move(job));
    }
  }

 private:
  struct Worker {
    std::condition_variable wake;
    BlockingJob job;
  };

  void work(Worker& w) {
    std::unique_lock lock(mutex_);
    for (;;) {
      BlockingJob job = std::move(w.job);
      w.job = nullptr;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (!waiting_.empty()) {
        w.job = std::move(waiting_.front());
        waiting_.pop_front();
        continue;
      }
      idle_.push_back(&w);
      w.wake.wait(lock, [&] { return static_cast<bool>(w.job); });
    }
  }

  std::mutex mutex_;
  std::vector<Worker*> idle_;  // the last to go idle at the back
  std::deque<BlockingJob> waiting_;
  size_t started_ = 0;
};

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool();  // never destroyed: threads outlive main
  return *pool;
}

}  // namespace

void submit_blocking(BlockingJob job) { blocking_pool().submit(std::move(job)); }

void set_task_failure_handler(std::function<void(std::exception_ptr, const char*)> handler) {
  std::lock_guard lock(handler_mutex());
  failure_handler() = std::move(handler);
}

void report_task_failure(std::exception_ptr error, const char* task) {
  std::function<void(std::exception_ptr, const char*)> h;
  {
    std::lock_guard lock(handler_mutex());
    h = failure_handler();
  }
  if (h) {
    h(error, task);
    return;
  }
  std::fprintf(stderr, "thread '%s' panicked: %s\n", task ? task : "task", describe(error).c_str());
  exit_process(101);
}

void spawn_task(Task<void> task, const char* name) {
  asio::co_spawn(io_context(), std::move(task), [name](std::exception_ptr e) {
    if (e) report_task_failure(e, name);
  });
}

Task<void> sleep_real(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

int run_runtime(std::function<Task<int>()> main) {
  auto& ctx = io_context();
  auto guard = asio::make_work_guard(ctx);
  int result = 0;
  bool done = false;
  std::mutex m;
  std::condition_variable cv;
  asio::co_spawn(ctx, main(), [&](std::exception_ptr e, int value) {
    if (e) report_task_failure(e, "main");
    std::lock_guard lock(m);
    result = value;
    done = true;
    cv.notify_all();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 0; i + 1 < kRuntimeThreads; ++i) workers.emplace_back([&ctx] { ctx.run(); });
  std::thread runner([&ctx] { ctx.run(); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  // Background tasks never end on their own; the caller ends the process with the result.
  runner.detach();
  for (auto& w : workers) w.detach();
  return result;
}

}  // namespace zorv
