#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::TempDir;

const LockRetry kQuick{5, std::chrono::milliseconds(1)};

TEST(InstanceLock, SecondLockIsRefusedUntilTheFirstIsReleased) {
  TempDir dir;
  const std::string path = dir.file("zorv.lock");
  auto first = acquire_instance_lock(path, kQuick);
  ASSERT_EQ(first.outcome, LockOutcome::kLocked);
  EXPECT_TRUE(first.lock.held());
  EXPECT_EQ(read_text(path), "");  // created, never written

  auto second = acquire_instance_lock(path, kQuick);
  EXPECT_EQ(second.outcome, LockOutcome::kHeldByOther);
  EXPECT_FALSE(second.lock.held());

  first.lock.release();
  auto third = acquire_instance_lock(path, kQuick);
  EXPECT_EQ(third.outcome, LockOutcome::kLocked);
}

TEST(InstanceLock, DescriptorIsCloseOnExec) {
  TempDir dir;
  auto result = acquire_instance_lock(dir.file("zorv.lock"), kQuick);
  ASSERT_EQ(result.outcome, LockOutcome::kLocked);
  ASSERT_GE(result.lock.native_handle(), 0);
  EXPECT_TRUE(::fcntl(result.lock.native_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST(InstanceLock, NotTruncatedAndUnopenableIsError) {
  TempDir dir;
  test::write_text(dir.file("zorv.lock"), "content");
  auto result = acquire_instance_lock(dir.file("zorv.lock"), kQuick);
  EXPECT_EQ(result.outcome, LockOutcome::kLocked);
  EXPECT_EQ(read_text(dir.file("zorv.lock")), "content");
  EXPECT_EQ(acquire_instance_lock(dir.file("missing/zorv.lock"), kQuick).outcome,
            LockOutcome::kError);
  if (::geteuid() != 0) {  // root may create files in a read-only folder
    ASSERT_EQ(::mkdir(dir.file("ro").c_str(), 0555), 0);
    EXPECT_EQ(acquire_instance_lock(dir.file("ro/zorv.lock"), kQuick).outcome, LockOutcome::kError);
  }
}

// Run as a child process: holds the lock in its folder, then plays the refused second copy.
TEST(InstanceLockChild, Refuse) {
  if (!env_get("ZORV_TEST_LOCK_CHILD")) GTEST_SKIP() << "child process only";
  auto held = acquire_instance_lock("zorv.lock", kQuick);
  ASSERT_EQ(held.outcome, LockOutcome::kLocked);
  auto second = acquire_instance_lock("zorv.lock");  // the real retry: about one second
  ASSERT_EQ(second.outcome, LockOutcome::kHeldByOther);
  refuse_second_copy();
}

TEST(InstanceLock, RefusedSecondCopyPrintsLogsAndExits3) {
  TempDir dir;
  const std::string self = test::self_exe();
  ASSERT_FALSE(self.empty());
  ProcessOptions options;
  options.working_dir = dir.path();
  auto env = minimal_environment();
  env.push_back("ZORV_TEST_LOCK_CHILD=1");
  options.env = env;
  auto run = run_process({self, "--gtest_filter=InstanceLockChild.Refuse"}, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 3) << run->out << run->err;
  EXPECT_NE(run->out.find("Another ZORV is already running from this folder, so this copy stays "
                          "off.\n(Two copies would trade the same accounts twice.) This window "
                          "takes over if the other ZORV stops.\n"),
            std::string::npos)
      << run->out;
  std::string log = read_text(dir.file("zorv_events.log"));
  EXPECT_TRUE(log.ends_with(
      " a second ZORV tried to start in this folder and stayed off (one copy only)\n"))
      << log;
  EXPECT_FALSE(file_exists(dir.file("zorv_audit.jsonl")));
}

}  // namespace
}  // namespace zorv
