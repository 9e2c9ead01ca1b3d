// Under the sanitizers a program's cases share a process, and LeakSanitizer looks for leaks only
// as the process ends, when no case is running. So when the process holds a leak at its end,
// each case that ran is run again alone, in a child process, and the ones whose child leaks are
// named beside the report. A run without leaks pays one look more, none with one case.
#if defined(ZORV_SANITIZED_BUILD)
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kChildMark = "ZORV_LEAK_NAMING_CHILD";

// The exit status of this program run with only `name`, its output dropped; -1 when it could
// not be started.
int run_alone(const std::string& name) {
  const std::string filter = "--gtest_filter=" + name;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::setenv(kChildMark, "1", 1);
    char* const argv[] = {const_cast<char*>("leak-naming"), const_cast<char*>(filter.c_str()),
                          nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class LeakNamer : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (std::getenv(kChildMark) || unit.test_to_run_count() <= 1) return;
    if (__lsan_do_recoverable_leak_check() == 0) return;
    std::vector<std::string> ran;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const ::testing::TestSuite* suite = unit.GetTestSuite(i);
      for (int j = 0; j < suite->total_test_count(); ++j) {
        const ::testing::TestInfo* info = suite->GetTestInfo(j);
        if (info->should_run() && info->result()->Passed())
          ran.push_back(std::string(info->test_suite_name()) + "." + info->name());
      }
    }
    size_t named = 0;
    for (const std::string& name : ran) {
      if (run_alone(name) == 0) continue;
      std::fprintf(stderr, "[  LEAKED  ] %s (run alone, it leaks or fails)\n", name.c_str());
      ++named;
    }
    if (named == 0)
      std::fprintf(stderr, "[  LEAKED  ] no case leaks alone: the leak needs the cases before it\n");
    std::fflush(stderr);
  }
};

const bool kLeakNamerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeakNamer);
  return true;
}();

}  // namespace
#endif
