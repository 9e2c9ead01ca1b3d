// Black-box runs of the built zorv with something other than a readable zorv.env in its place:
// every command stops before it starts anything; a missing file still starts on the defaults.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// The settings an operator wrote: a live run with every NiceHash key.
constexpr std::string_view kLiveSettings =
    "DRY_RUN=0\nNH_API_KEY=k\nNH_API_SECRET=s\nNH_ORG_ID=o\nZORV_MAX_ORDERS=2\n";

struct Unreadable {
  const char* name;
  std::function<void(const test::TempDir&)> make;
  std::string why;
  bool needs_non_root = false;
};

TEST(EnvFileRun, AZorvEnvThatIsThereButCannotBeReadStartsNothing) {
  const std::vector<Unreadable> cases = {
      {"folder",
       [](const test::TempDir& d) { ASSERT_EQ(::mkdir(d.file("zorv.env").c_str(), 0700), 0); },
       "it is not a regular file"},
      {"fifo",
       [](const test::TempDir& d) { ASSERT_EQ(::mkfifo(d.file("zorv.env").c_str(), 0600), 0); },
       "it is not a regular file"},
      {"oversized",
       [](const test::TempDir& d) {
         test::write_text(d.file("zorv.env"), kLiveSettings);
         ASSERT_EQ(::truncate(d.file("zorv.env").c_str(), off_t{9} << 20), 0);
       },
       "it is larger than 8 MiB, more than ZORV reads"},
      {"no read permission",
       [](const test::TempDir& d) {
         test::write_text(d.file("zorv.env"), kLiveSettings);
         ASSERT_EQ(::chmod(d.file("zorv.env").c_str(), 0200), 0);
       },
       "Permission denied (os error 13)", true},
      {"link that leads nowhere",
       [](const test::TempDir& d) {
         ASSERT_EQ(::symlink("gone.env", d.file("zorv.env").c_str()), 0);
       },
       "it is a symbolic link to a file that is not there"},
      {"link to a folder",
       [](const test::TempDir& d) {
         ASSERT_EQ(::mkdir(d.file("settings").c_str(), 0700), 0);
         ASSERT_EQ(::symlink("settings", d.file("zorv.env").c_str()), 0);
       },
       "it is not a regular file"},
  };
  // The engine run and one-shots that read the settings, those answered before the env file is
  // loaded included.
  const std::vector<std::vector<std::string>> commands = {
      {}, {"--market"}, {"--doctor"}, {"--golive-status"}, {"--settings-schema"}, {"--report"},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    if (c.needs_non_root && root) continue;  // root reads a file whatever its mode
    for (const auto& args : commands) {
      SCOPED_TRACE(fmt::format("{} · zorv {}", c.name, fmt::join(args, " ")));
      test::ScriptedServer standin;
      test::TempDir dir;
      c.make(dir);
      const auto before = test::folder_listing(dir.path());
      auto r = test::run_zorv(args, dir.path(),
                              {{"ZORV_SIM_START_MS", "1767225600000"},
                               {"ZORV_SIM_CYCLES", "1"},
                               {"ZORV_SIM_API", standin.base_url()},
                               {"ZORV_PELKAT", "1"},
                               {"ZORV_PELKAT_PORT", "0"}},
                              30s * test::kSlowBuildFactor);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
      EXPECT_EQ(r.err, fmt::format("zorv.env can't be read: {} - fix it or move it away\n", c.why));
      EXPECT_EQ(r.out, "");
      // No lock, no audit record, no log, no key, no sealed file: the folder is as it was.
      EXPECT_EQ(test::folder_listing(dir.path()), before);
      EXPECT_TRUE(standin.requests().empty());
      (void)::chmod(dir.file("zorv.env").c_str(), 0600);
    }
  }
}

TEST(EnvFileRun, AMissingZorvEnvOrALinkToAFileStillStarts) {
  struct Readable {
    const char* name;
    std::function<void(const test::TempDir&)> make;
    bool settings_taken;
  };
  const std::vector<Readable> cases = {
      {"missing", [](const test::TempDir&) {}, false},
      {"link to a file",
       [](const test::TempDir& d) {
         test::write_text(d.file("real.env"), "ZORV_MAX_ORDERS=two\n");
         ASSERT_EQ(::symlink("real.env", d.file("zorv.env").c_str()), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.make(dir);
    auto r = test::run_zorv({}, dir.path(),
                            {{"ZORV_SIM_START_MS", "1767225600000"}, {"ZORV_SIM_CYCLES", "1"}},
                            60s * test::kSlowBuildFactor);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("can't be read"), std::string::npos) << r.err;
    EXPECT_NE(test::read_text_or_empty(dir.file("zorv_events.log"))
                  .find("started (dry run) \u00b7 ZORV 1.10.2"),
              std::string::npos);
    EXPECT_NE(test::read_text_or_empty(dir.file("zorv_audit.jsonl")).find("\"START\""),
              std::string::npos);
    // The linked file's settings are in effect: its number setting that is not one is named.
    EXPECT_EQ(r.out.find("setting ZORV_MAX_ORDERS=two is not a number") != std::string::npos,
              c.settings_taken)
        << r.out;
  }
}

}  // namespace
}  // namespace zorv
