// Under the sanitizers a program's cases share a process, and LeakSanitizer looks for leaks only
// as the process ends, when no case is running: each case's end looks once more, so that the
// first case after which memory leaked is named beside the report.
#if defined(ZORV_SANITIZED_BUILD)
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <cstdio>

namespace {

class LeakNamer : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    // One report a process: the leak found stays found, and the exit's own check fails the run.
    if (found_ || __lsan_do_recoverable_leak_check() == 0) return;
    found_ = true;
    std::fprintf(stderr, "[  LEAKED  ] %s.%s (LeakSanitizer's report above)\n",
                 info.test_suite_name(), info.name());
    std::fflush(stderr);
  }
  bool found_ = false;
};

const bool kLeakNamerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeakNamer);
  return true;
}();

}  // namespace
#endif
