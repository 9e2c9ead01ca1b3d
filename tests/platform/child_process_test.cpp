/*
 * Runs real children and checks what their parent gets back: output, an exit code or ending
 * signal, or an error when the program cannot be run. The first test drains stdout to its end
 * before it waits, so the child cannot stall on a full pipe.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/process.hpp"

namespace zorv {
namespace {

// Takes over fd: it reads to end of file or an error, then closes it.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ChildProcess, OutputExitCodeEnvironmentAndDefaultSignalMask) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  // A child inherits the signal mask of the thread that starts it, so SIGINT is blocked here to
  // show that start clears the mask: SigBlk must read all zeros.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ChildOptions options;
  options.argv = {"/bin/sh", "-c",
                  "echo \"$ONLY\"; read line || echo no-input; grep SigBlk /proc/self/status; "
                  "pwd; exit 4"};
  options.env = {"ONLY=this"};
  options.working_dir = "/";
  auto child = ChildProcess::start(options);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child) << child.error();
  const std::string out = read_all(child->take_stdout());
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->signalled);
  EXPECT_EQ(ended->code, 4);
  EXPECT_EQ(out, "this\nno-input\nSigBlk:\t0000000000000000\n/\n");
  // wait has already collected the child, so this answer must come from a kept result.
  auto again = child->try_wait();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->code, 4);
}

TEST(ChildProcess, KillEndsARunningChild) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 60"};
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  child->kill();
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->signalled);
  // When signalled is set, code holds the signal's number.
  EXPECT_EQ(ended->code, SIGKILL);
}

TEST(ChildProcess, AMissingProgramIsAnError) {
  ChildOptions options;
  options.argv = {"/nonexistent/program"};
  auto child = ChildProcess::start(options);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
  EXPECT_FALSE(start_detached({"/nonexistent/program"}, {}));
  EXPECT_TRUE(start_detached({"/bin/true"}, {}));
}

}  // namespace
}  // namespace zorv
