// Black-box: the owner key chosen at start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::one_cycle_env;
using test::run_zorv;

// Every file under dir (but the named ones) that holds the text.
std::vector<std::string> files_holding(const std::string& dir, const std::string& text,
                                       const std::set<std::string>& except) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // is_regular_file() follows links, so a link to a file is searched through its target, while
    // folders and special entries are passed over before the read.
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The exception goes by bare file name, so a file of that name in a subfolder is skipped too.
    if (except.count(name)) continue;
    if (test::read_text(entry.path().string()).find(text) != std::string::npos)
      found.push_back(name);
  }
  return found;
}

TEST(PelkatKeyStart, MakesAPrivateKeyFileAndReusesIt) {
  test::TempDir dir;
  auto r = run_zorv({}, dir.path(), one_cycle_env(), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string key = test::read_text(dir.file("zorv_pelkat_key.txt"));
  EXPECT_EQ(key.size(), 32u);
  // npos here means that no character lies outside the lower-case hex digits; with the length
  // above, the key is 32 hex digits.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(file_mode(dir.file("zorv_pelkat_key.txt")), 0600u);
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;

  // The second start shares the first one's folder, so it finds the key file already there and
  // must keep it, or a link holding the old key would stop working.
  auto again = run_zorv({}, dir.path(), one_cycle_env(), 60s);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(test::read_text(dir.file("zorv_pelkat_key.txt")), key);
  // Searched after both starts, so a copy left by either one shows up here by file name.
  EXPECT_EQ(files_holding(dir.path(), key, {"zorv_pelkat_key.txt"}), std::vector<std::string>{});
}

TEST(PelkatKeyStart, KeyReachesNoOtherFileWithTheDashboardOn) {
  test::TempDir dir;
  auto r = run_zorv({}, dir.path(),
                    one_cycle_env({{"ZORV_PELKAT", "1"}, {"ZORV_PELKAT_PORT", "0"}}), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string key = test::read_text(dir.file("zorv_pelkat_key.txt"));
  // Stops the test before the search: an empty key would be found in every file, and the list
  // would say nothing about a leak.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(files_holding(dir.path(), key, {"zorv_pelkat_key.txt"}), std::vector<std::string>{});
}

TEST(PelkatKeyStart, KeySetInTheEnvFileStaysOutOfOtherFiles) {
  test::TempDir dir;
  const std::string key = "Xk3-9fQz-Lm2P-wR7t-Hv8";
  test::write_text(dir.file("zorv.env"), "ZORV_PELKAT_KEY=" + key + "\n");
  auto r = run_zorv({}, dir.path(), one_cycle_env(), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // A key accepted from zorv.env is used as it stands, so no random one is made and saved beside
  // it.
  EXPECT_FALSE(file_exists(dir.file("zorv_pelkat_key.txt")));
  EXPECT_EQ(files_holding(dir.path(), key, {"zorv.env"}), std::vector<std::string>{});
}

TEST(PelkatKeyStart, ALinkedKeyFileIsRefusedWithAWarningAndReplaced) {
  test::TempDir dir;
  // This has the form of a key ZORV makes itself, 32 lower-case hex digits, so only the link can
  // be the reason for turning it down.
  const std::string linked = "0f3a9c2e7b1d4a6f8e5c3b2a1d0e9f87";
  test::write_text(dir.file("shared_key.txt"), linked);
  // The target is relative and resolves from the link's own folder, which makes it the
  // shared_key.txt written above.
  ASSERT_EQ(::symlink("shared_key.txt", dir.file("zorv_pelkat_key.txt").c_str()), 0);
  auto r = run_zorv({}, dir.path(), one_cycle_env(), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string text =
      "zorv_pelkat_key.txt is a symbolic link, which ZORV does not follow - PELKAT made a new "
      "random key in its place; open PELKAT again with the new link";
  EXPECT_NE(r.out.find("WARNING: " + text + "\n"), std::string::npos) << r.out;
  EXPECT_NE(test::read_text(dir.file("zorv_events.log")).find(" " + text + "\n"),
            std::string::npos);
  // Checked before the key is read, since reading through a link left in place would return the
  // shared file's text.
  EXPECT_FALSE(is_symbolic_link(dir.file("zorv_pelkat_key.txt")));
  const std::string key = test::read_text(dir.file("zorv_pelkat_key.txt"));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, linked);
  // The link itself was replaced and not written through: the file it pointed to keeps its old
  // contents.
  EXPECT_EQ(test::read_text(dir.file("shared_key.txt")), linked);
}

TEST(PelkatKeyStart, WeakSettingAndWeakFileWarnOnceWithBoth) {
  test::TempDir dir;
  test::write_text(dir.file("zorv_pelkat_key.txt"), "letmein");
  auto r =
      run_zorv({}, dir.path(), one_cycle_env({{"ZORV_PELKAT_KEY", "change-me-please-now"}}), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Both faults are told in one message, the setting's first and the file's after it; the search
  // takes in the whole text up to the line end, so two separate warnings would not match.
  const std::string text =
      "ZORV_PELKAT_KEY in zorv.env is the example placeholder from zorv.env.example - PELKAT "
      "ignores it and uses its own random key instead (saved in zorv_pelkat_key.txt; the phone "
      "link below has it). To choose your own, set ZORV_PELKAT_KEY to a long random value, or "
      "delete the line and re-run setup. zorv_pelkat_key.txt held a weak key - PELKAT made a new "
      "random one; open PELKAT again with the new link";
  EXPECT_NE(r.out.find("WARNING: " + text + "\n"), std::string::npos) << r.out;
  const std::string events = test::read_text(dir.file("zorv_events.log"));
  EXPECT_NE(events.find(" " + text + "\n"), std::string::npos) << events;
  const std::string key = test::read_text(dir.file("zorv_pelkat_key.txt"));
  // The 7 characters of the old file have given way to a key of full length.
  EXPECT_EQ(key.size(), 32u);
}

}  // namespace
}  // namespace zorv
