// Running one coroutine to its end in a test, on a private io_context.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <thread>

#include "platform/runtime.hpp"

namespace zorv::test {

// The io_context runs on its own thread, so blocking work that resumes the task can land.
template <class T>
T run_task(Task<T> task) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto result = asio::co_spawn(context, std::move(task), asio::use_future);
  T value = result.get();
  guard.reset();
  runner.join();
  return value;
}

inline void run_task(Task<void> task) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto result = asio::co_spawn(context, std::move(task), asio::use_future);
  result.get();
  guard.reset();
  runner.join();
}

// Runs a task on the calling thread; an exception escaping it is rethrown here.
inline void run_sync(Task<void> task) {
  asio::io_context ctx;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace zorv::test
