// The asynchronous runtime: one io_context run by several worker threads, a separate thread
// pool for blocking work, and helpers to spawn tasks and await blocking calls. Thread-safe.
// The blocking pool starts its threads as work needs them and gives a job to the thread that went
// idle last, so threads past the run's real concurrency stay asleep and allocate nothing.
#pragma once
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
// (keep the line above first)
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace zorv {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

asio::io_context& io_context();

// Hands the free pages inside every thread's heap back to the system. Work moves between threads
// and a freed block the size of a page stays resident in the heap that held it until reused, so a
// long run calls this now and then to keep resident memory at what the heaps really hold.
void release_free_heap_pages();
// Runs job on a thread of the blocking pool; a job waits only while every thread is busy.
// A job for the blocking pool. It may hold move-only state (a coroutine's completion handler);
// the fuzz build's standard library has no std::move_only_function.
class BlockingJob {
 public:
  BlockingJob() = default;
  BlockingJob(std::nullptr_t) {}
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, BlockingJob> &&
           !std::is_same_v<std::decay_t<F>, std::nullptr_t>) BlockingJob(F fn)
      : impl_(std::make_unique<Impl<F>>(std::move(fn))) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(std::nullptr_t) {
    impl_.reset();
    return *this;
  }
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

void submit_blocking(BlockingJob job);

// Runs main on the runtime with worker threads and blocks until it finishes; returns its value.
// An exception escaping main goes to the task-failure handler.
int run_runtime(std::function<Task<int>()> main);

// Called with an exception that escaped a spawned task (the crash hook installs one); the
// default prints it and ends the process with 101.
void set_task_failure_handler(std::function<void(std::exception_ptr, const char* task)> handler);
void report_task_failure(std::exception_ptr error, const char* task);

// Starts a long-lived task; an exception escaping it goes to the task-failure handler.
void spawn_task(Task<void> task, const char* name);

// Waits on a timer of the runtime (real time).
Task<void> sleep_real(std::chrono::nanoseconds duration);

// Yields once to the runtime so other tasks run.
Task<void> yield_once();

namespace detail {
template <class T>
struct BlockingResult {
  std::optional<T> value;
  std::exception_ptr error;
};

// The jobs of one BlockingJobs still out; each job holds it until it has let go of its caller.
struct BlockingTally {
  std::mutex mutex;
  std::condition_variable idle;
  size_t out = 0;

  void started() {
    std::lock_guard lock(mutex);
    ++out;
  }
  void done() {
    std::lock_guard lock(mutex);
    --out;
    idle.notify_all();
  }
};

template <class F>
Task<std::invoke_result_t<F>> run_blocking_counted(F fn, std::shared_ptr<BlockingTally> tally) {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto result = std::make_shared<BlockingResult<Slot>>();
  // Named before the co_await: g++ 12 destroys a temporary lambda's captures twice there.
  auto start = [result, tally, fn = std::move(fn)](auto handler) mutable {
    if (tally) tally->started();
    submit_blocking([result, tally, fn = std::move(fn), handler = std::move(handler)]() mutable {
      try {
        // Gone with this scope, so that a counted job holds nothing of fn's once it is done.
        F job = std::move(fn);
        if constexpr (std::is_void_v<R>) {
          job();
          result->value.emplace();
        } else {
          result->value.emplace(job());
        }
      } catch (...) {
        result->error = std::current_exception();
      }
      // The handler can finish the caller's io_context before post returns here. The tracked
      // copy keeps that context's run() going until this thread has let go of its strand, so
      // no strand outlives the service that made it.
      {
        const auto work = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::move(handler));
      }
      if (tally) tally->done();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(start),
                                                                       asio::use_awaitable);
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}
}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result, or
// with what fn threw. The job reports to the caller's io_context when it returns, whenever that
// is: a context that may be destroyed first runs its blocking work through BlockingJobs.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
  return detail::run_blocking_counted(std::move(fn), nullptr);
}

// Blocking jobs of callers whose io_contexts their owner destroys (a server's own loops): the
// owner stops and joins the contexts' threads, then waits here for the jobs still out, which hand
// their callers to the stopped contexts, and only then destroys the contexts.
class BlockingJobs {
 public:
  BlockingJobs() = default;
  BlockingJobs(const BlockingJobs&) = delete;
  BlockingJobs& operator=(const BlockingJobs&) = delete;

  // As run_blocking, counted until the job has let go of its caller.
  template <class F>
  Task<std::invoke_result_t<F>> run(F fn) {
    return detail::run_blocking_counted(std::move(fn), tally_);
  }

  // Waits until no job started here is out.
  void wait_idle() {
    std::unique_lock lock(tally_->mutex);
    tally_->idle.wait(lock, [&] { return tally_->out == 0; });
  }

 private:
  std::shared_ptr<detail::BlockingTally> tally_ = std::make_shared<detail::BlockingTally>();
};

}  // namespace zorv
