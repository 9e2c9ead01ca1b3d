// The asynchronous runtime: one io_context run by several worker threads, a separate thread
// pool for blocking work, and helpers to spawn tasks and await blocking calls. Thread-safe.
#pragma once
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
// (keep the line above first)
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace zorv {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

asio::io_context& io_context();
asio::thread_pool& blocking_pool();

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
};
}  // namespace detail

// Runs fn on the blocking pool and resumes the caller with its result.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    // Named before the co_await: g++ 12 destroys a temporary lambda's captures twice there.
    auto work = [fn = std::move(fn)]() mutable -> Task<void> {
      fn();
      co_return;
    };
    co_await asio::co_spawn(blocking_pool(), std::move(work), asio::use_awaitable);
    co_return;
  } else {
    auto work = [fn = std::move(fn)]() mutable -> Task<std::shared_ptr<detail::BlockingResult<R>>> {
      auto r = std::make_shared<detail::BlockingResult<R>>();
      r->value.emplace(fn());
      co_return r;
    };
    auto holder = co_await asio::co_spawn(blocking_pool(), std::move(work), asio::use_awaitable);
    co_return std::move(*holder->value);
  }
}

}  // namespace zorv
