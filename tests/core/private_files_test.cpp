/*
 * Runs the private-file helpers against a real file system and checks what is left on disk. A
 * write goes to a side file, the target's name plus ".sealing", which is then renamed over the
 * target, so the tests look at the content, the mode bits and whether the side file is gone.
 * Locking down an existing path either succeeds or gives a reason as text, and the warning tests
 * follow that reason to the console, the events log and the stored first warning. That stored
 * warning and the simulated clock outlive a single test, so the fixture resets them.
 */
#include "core/private_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using ::testing::HasSubstr;

// Works in its own folder (the events log lands there) with no stored warning.
class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cd_ = std::make_unique<test::ScopedChdir>(tmp_.path());
    // Only the first warning is kept, so one left over from an earlier test would hide the one
    // this test expects.
    clear_permission_warning_for_tests();
  }
  void TearDown() override {
    clear_permission_warning_for_tests();
    set_sim_clock_ms(0);
    // Ends the folder change while tmp_ still exists.
    cd_.reset();
  }
  // A plain file of another account, which this account cannot lock down.
  std::string foreign_file(const std::string& name) {
    test::write_text(name, "x");
    // Giving a file away with chown needs root. Under any other account the file stays the
    // caller's own, so callers check geteuid() first.
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(name.c_str(), 4242, 4242), 0);
    }
    return name;
  }

  test::TempDir tmp_;
  std::unique_ptr<test::ScopedChdir> cd_;
};

TEST_F(PrivateFilesTest, WritesOwnerOnlyAndLeavesNoSideFile) {
  ASSERT_TRUE(write_private_file("zorv.env", "A=1\n"));
  EXPECT_EQ(test::read_text("zorv.env"), "A=1\n");
  EXPECT_EQ(file_mode("zorv.env"), 0600u);
  EXPECT_FALSE(file_exists("zorv.env.sealing"));

  // An existing file readable by others is replaced and ends owner-only.
  test::write_text("keys.json", "old");
  ASSERT_EQ(::chmod("keys.json", 0644), 0);
  ASSERT_TRUE(write_private_file("keys.json", ""));
  EXPECT_EQ(test::read_text("keys.json"), "");
  EXPECT_EQ(file_mode("keys.json"), 0600u);
  EXPECT_FALSE(first_permission_warning());
}

TEST_F(PrivateFilesTest, ReplacesAStaleSideFileFromACrashedRun) {
  test::write_text("zorv.env", "A=old\n");
  // The leftover is longer than the new content on purpose: writing over it without truncating
  // would leave "A=new\n-writ".
  test::write_text("zorv.env.sealing", "A=half-writ");
  ASSERT_EQ(::chmod("zorv.env.sealing", 0644), 0);
  ASSERT_TRUE(write_private_file("zorv.env", "A=new\n"));
  EXPECT_EQ(test::read_text("zorv.env"), "A=new\n");
  EXPECT_FALSE(file_exists("zorv.env.sealing"));
}

TEST_F(PrivateFilesTest, FailuresLeaveTheTargetAsItWas) {
  test::write_text("zorv.env", "A=old\n");
  // A side file that cannot be removed stays: the write fails with "exists" and writes nothing.
  ASSERT_EQ(::mkdir("zorv.env.sealing", 0700), 0);
  auto blocked = write_private_file("zorv.env", "A=new\n");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), HasSubstr("File exists"));
  EXPECT_EQ(test::read_text("zorv.env"), "A=old\n");

  auto missing = write_private_file("no/such/folder/zorv.env", "x");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("No such file"));
  EXPECT_FALSE(file_exists("no/such/folder/zorv.env.sealing"));

  // A directory at the target: the rename fails and the side file is removed.
  ASSERT_EQ(::mkdir("target", 0700), 0);
  ASSERT_FALSE(write_private_file("target", "x"));
  EXPECT_FALSE(file_exists("target.sealing"));
}

TEST_F(PrivateFilesTest, CreatePrivateFileIsExclusive) {
  auto file = create_private_file("new.key");
  ASSERT_TRUE(file);
  EXPECT_EQ(file_mode("new.key"), 0600u);
  EXPECT_EQ(file->close(), 0);
  auto again = create_private_file("new.key");
  ASSERT_FALSE(again);
  // The error here is the errno number itself, while write_private_file reports text.
  EXPECT_EQ(again.error(), EEXIST);
  // The link dangles. An exclusive create refuses the link itself, where a plain create would
  // follow it and make "elsewhere".
  ASSERT_EQ(::symlink("elsewhere", "link.key"), 0);
  EXPECT_FALSE(create_private_file("link.key"));
  EXPECT_FALSE(file_exists("elsewhere"));
}

TEST(PrivateFilesAcl, AcceptsOnlyWellFormedAccountIds) {
  const std::string six = "S-1-5-21-3623811015-3361044348-30300820-1013";
  // In this ACL text, P blocks inherited entries and each FA entry grants full access: to the
  // given account, to the local system (SY) and to the administrators group (BA).
  EXPECT_EQ(owner_only_acl_text(six), "D:P(A;;FA;;;" + six + ")(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_TRUE(owner_only_acl_text("S-1-5"));
  // Upper limit: after "S-1-" come the authority, 1, and fifteen further numbers, 2 to 16. The
  // list below adds a 17 and is refused.
  EXPECT_TRUE(owner_only_acl_text("S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"));
  // Among these, "12345678901" has eleven digits, while the ten-digit 3623811015 above passes.
  for (const char* bad : {"S-1-", "S-1-12345678901", "S-1-5--21", "S-1-5-", "S-1-5-x",
                          "S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16-17", "s-1-5", "", "S-2-5"})
    EXPECT_FALSE(owner_only_acl_text(bad)) << bad;
}

TEST_F(PrivateFilesTest, RestrictToOwnerLocksPlainFilesOnly) {
  test::write_text("open.txt", "x");
  ASSERT_EQ(::chmod("open.txt", 0664), 0);
  EXPECT_EQ(restrict_to_owner("open.txt"), std::nullopt);
  EXPECT_EQ(file_mode("open.txt"), 0600u);

  test::write_text("owner_read_only.txt", "x");
  ASSERT_EQ(::chmod("owner_read_only.txt", 0400), 0);
  EXPECT_EQ(restrict_to_owner("owner_read_only.txt"), std::nullopt);
  // A mode already closed to others is kept: 0400 is not widened to 0600.
  EXPECT_EQ(file_mode("owner_read_only.txt"), 0400u);

  ASSERT_EQ(::symlink("open.txt", "link.txt"), 0);
  EXPECT_EQ(restrict_to_owner("link.txt"), "it is a symbolic link");
  ASSERT_EQ(::mkdir("folder", 0755), 0);
  EXPECT_EQ(restrict_to_owner("folder"), "it is not a plain file");
  // If the call wrongly succeeded, value_or would give an empty text and the match would fail,
  // with no empty optional read.
  EXPECT_THAT(restrict_to_owner("missing.txt").value_or(""), HasSubstr("No such file"));
  if (::geteuid() == 0) {
    EXPECT_EQ(restrict_to_owner(foreign_file("foreign.txt")), "it belongs to another account");
  }
}

TEST_F(PrivateFilesTest, WarnsOncePerProcessOnConsoleAndEventsLog) {
  // 1700000000000 ms is 1700000000 s after the epoch, which is the 2023-11-14T22:13:20+00:00
  // expected in the log line.
  set_sim_clock_ms(1700000000000);
  test::write_text("fine.txt", "x");
  EXPECT_TRUE(warn_if_readable_by_others("fine.txt"));
  EXPECT_FALSE(first_permission_warning());

  ASSERT_EQ(::symlink("fine.txt", "first.link"), 0);
  ASSERT_EQ(::mkdir("second", 0755), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(warn_if_readable_by_others("first.link"));
  // The result still describes this path, though the message is not repeated.
  EXPECT_FALSE(warn_if_readable_by_others("second"));
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string warning =
      "first.link is readable by other accounts on this PC: Linux would not lock it to your "
      "account (it is a symbolic link). Make it a file owned by you and run chmod 600 "
      "first.link, or run setup again";
  // Compares the whole output, so a second warning, for "second", would fail here.
  EXPECT_EQ(out, "WARNING: " + warning + "\n");
  EXPECT_EQ(test::read_text("zorv_events.log"), "2023-11-14T22:13:20+00:00 " + warning + "\n");
  EXPECT_EQ(first_permission_warning(), warning);
}

TEST_F(PrivateFilesTest, AnEventsLogThatCannotBeOpenedDoesNotStopTheWarning) {
  // A directory under the log's name cannot be opened for writing, even by root.
  ASSERT_EQ(::mkdir("zorv_events.log", 0755), 0);
  ASSERT_EQ(::mkdir("folder", 0755), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(warn_if_readable_by_others("folder"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("WARNING: folder is readable by other accounts"));
  ASSERT_TRUE(first_permission_warning());
  EXPECT_THAT(*first_permission_warning(), HasSubstr("(it is not a plain file)"));
}

TEST_F(PrivateFilesTest, AWriteStillSucceedsWhenTheTargetCannotBeLockedDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another account";
  // The side file is renamed over the target, so the new file is this account's and locked.
  foreign_file("zorv.env");
  ASSERT_TRUE(write_private_file("zorv.env", "A=1\n"));
  EXPECT_EQ(file_mode("zorv.env"), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat("zorv.env", &st), 0);
  // The rename brings in a new file with its creator as owner; writing into the old one would have
  // kept owner 4242.
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(first_permission_warning());
}

}  // namespace
}  // namespace zorv
