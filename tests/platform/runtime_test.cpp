#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "support/run_task.hpp"

namespace zorv {
namespace {

Task<int> on_a_strand_of_its_own(int n) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, [n]() -> Task<int> { co_return co_await run_blocking([n] { return n * 2; }); },
      asio::use_awaitable);
}

// The blocking pool's thread resumes the caller, whose context may end at once: the thread must
// let go of the caller's strand first (under the address checker a late release is a use after
// free; over many turns the race is met).
TEST(RunBlocking, TheCallersStrandIsLetGoBeforeItsContextCanEnd) {
  for (int i = 0; i < 2000; ++i) {
    int got = 0;
    test::run_sync([&]() -> Task<void> { got = co_await on_a_strand_of_its_own(i); }());
    ASSERT_EQ(got, 2 * i);
  }
}

}  // namespace
}  // namespace zorv
