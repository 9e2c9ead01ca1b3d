#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

TEST(Process, ExitCodesAndCapturedOutput) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"true"}, 0, "", ""},
      {{"false"}, 1, "", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 7"}, 7, "out\n", "err\n"},
      {{"sh", "-c", "kill -9 $$"}, -1, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.argv);
    ASSERT_TRUE(r.has_value()) << c.argv.back() << ": " << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r->out, c.out) << c.argv.back();
    EXPECT_EQ(r->err, c.err) << c.argv.back();
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(Process, StdinLargerThanAPipeAndOutputCap) {
  ProcessOptions options;
  options.stdin_text = std::string(1 << 20, 'x');  // far more than a pipe buffer both ways
  auto r = run_process({"cat"}, options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, options.stdin_text);

  options.stdin_text.clear();
  options.out_cap = 1000;
  r = run_process({"head", "-c", "200000", "/dev/zero"}, options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 1000u);
}

TEST(Process, MinimalEnvironmentHoldsNoSecrets) {
  env_set("NH_API_SECRET", "s3cret-value");
  auto minimal = minimal_environment();
  auto r = run_process({"env"});
  env_unset("NH_API_SECRET");
  for (const auto& entry : minimal) EXPECT_FALSE(entry.starts_with("NH_API_SECRET=")) << entry;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out.find("s3cret-value"), std::string::npos) << r->out;
  if (env_has("PATH")) {
    EXPECT_NE(r->out.find("PATH="), std::string::npos);
  }

  ProcessOptions options;
  options.env = std::vector<std::string>{"ONLY=this"};
  r = run_process({"/usr/bin/env"}, options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "ONLY=this\n");
}

TEST(Process, TimeOutKillsTheChild) {
  ProcessOptions options;
  options.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run_process({"sleep", "30"}, options);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_LT(elapsed, 10s);
}

TEST(Process, ProgramThatCannotStart) {
  test::TempDir dir;
  for (std::string program : {std::string("zorv-no-such-program"), dir.file("missing")}) {
    auto r = run_process({program});
    ASSERT_FALSE(r.has_value()) << program;
    EXPECT_EQ(r.error(), os_error_text(ENOENT));
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  }
  ProcessOptions options;
  options.working_dir = dir.file("absent");
  auto r = run_process({"true"}, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("absent"), std::string::npos) << r.error();
}

TEST(Process, ArgumentsReachTheProgramWithoutAShell) {
  test::TempDir dir;
  ProcessOptions options;
  options.working_dir = dir.path();
  auto r = run_process({"echo", "a; touch pwned", "$(touch pwned2)", "*"}, options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "a; touch pwned $(touch pwned2) *\n");
  EXPECT_FALSE(file_exists(dir.file("pwned")));
  EXPECT_FALSE(file_exists(dir.file("pwned2")));

  r = run_process({"pwd"}, options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, dir.path() + "\n");
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(ProcessCoreDumps, OffAfterTheCall) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    disable_core_dumps();
    struct rlimit limit {};
    const bool no_core =
        ::getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0 && limit.rlim_max == 0;
    const bool not_dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
    ::_exit(no_core && not_dumpable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zorv
