// Black-box tests of the program's entry, dispatch and loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <thread>

#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::run_zorv;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kQuiet = {{"ZORV_PELKAT", "0"}};

std::map<std::string, std::string> sim_env(std::map<std::string, std::string> extra) {
  extra.emplace("ZORV_SIM_START_MS", "1700000000000");
  extra.emplace("ZORV_PELKAT", "0");
  return extra;
}

TEST(EntryDispatch, VersionLineWinsOverDoctor) {
  test::TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"--doctor", "--version"}, {"word", "-V", "more"}}) {
    auto r = run_zorv(args, dir.path(), kQuiet);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, "ZORV Raduz 1.10.2 (linux x86_64)\n") << args[0];
  }
}

TEST(EntryDispatch, CaseVariantsMatchNothingAndStartTheProgram) {
  test::TempDir dir;
  auto r = run_zorv({"VERSION", "-v", "doctor"}, dir.path(), sim_env({{"ZORV_SIM_CYCLES", "1"}}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find("ZORV Raduz"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.file("zorv_audit.jsonl")));
}

// A line that names no command would start the engine: an unknown "--" word stops it first.
TEST(EntryDispatch, AnUnknownOptionIsRefusedBeforeAnythingStarts) {
  const std::string options =
      "(the options are: --golive-status, --settings-schema, --pelkat-user, --fleet, "
      "--verify-export, --verify-audit, --backtest, --optimize, --quant-report, --test-email, "
      "--report, --market, --markets, --support, --brain, --version, -V, --upgrade, --doctor, "
      "--watch-only)\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--VERSION"}, {"--help"}, {"--watch-only", "--verfy-audit"}, {"word", "--"}}) {
    test::TempDir dir;
    auto r = run_zorv(args, dir.path(), sim_env({{"ZORV_SIM_CYCLES", "1"}}));
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err, "unknown option " + args.back() + " " + options) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << args[0];
  }
  // Options of the commands themselves stay theirs.
  test::TempDir dir;
  auto r = run_zorv({"--backtest", "--verbose"}, dir.path(), kQuiet);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("No recordings yet.")) << r.out;
}

TEST(EntryLoop, CycleLimitForms) {
  test::TempDir dir;
  for (const char* limit : {"3", "+3", "0", "1"}) {
    auto r = run_zorv({}, dir.path(), sim_env({{"ZORV_SIM_CYCLES", limit}}), 20s);
    EXPECT_FALSE(r.timed_out) << limit;
    EXPECT_EQ(r.exit_code, 0) << limit << r.err;
  }
  for (const char* no_limit : {"-3", "abc"}) {
    auto r = run_zorv({}, dir.path(), sim_env({{"ZORV_SIM_CYCLES", no_limit}}), 1500ms);
    EXPECT_TRUE(r.timed_out) << no_limit;
  }
}

TEST(EntryLoop, SimulatedCyclesSpendNoRealTime) {
  test::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_zorv({}, dir.path(), sim_env({{"ZORV_SIM_CYCLES", "300"}}), 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(EntryLoop, PaceIsARealPauseBetweenCycles) {
  test::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_zorv({}, dir.path(),
                    sim_env({{"ZORV_SIM_CYCLES", "3"}, {"ZORV_SIM_PACE_MS", "250"}}), 30s);
  EXPECT_EQ(r.exit_code, 0);
  // Two pauses: none after the last cycle.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(EntryLoop, RestartFlagWrittenDuringTheRunEndsWith75) {
  for (const auto& [flag_text, said, logged] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "Restarting into the upgraded ZORV...\n",
            " restarting into the upgraded ZORV (asked by zorv --upgrade)\n"},
           {"golive 2026", "Restarting to read your new settings...\n",
            " restarting to read the settings changed by Go live\n"}}) {
    test::TempDir dir;
    std::thread writer([&] {
      std::this_thread::sleep_for(700ms);
      // Renamed into place so the running copy never sees a half-written flag.
      test::write_text(dir.file("flag.part"), flag_text);
      (void)rename_file(dir.file("flag.part"), dir.file("zorv_restart.flag"));
    });
    auto r = run_zorv({}, dir.path(), sim_env({}), 20s);
    writer.join();
    EXPECT_EQ(r.exit_code, 75) << r.err;
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(dir.file("zorv_restart.flag")));
    const std::string events = test::read_text(dir.file("zorv_events.log"));
    EXPECT_NE(events.find(logged), std::string::npos) << events;
  }
}

TEST(EntryLoop, RestartFlagOlderThanTheStartIsDeleted) {
  test::TempDir dir;
  test::write_text(dir.file("zorv_restart.flag"), "old");
  auto r = run_zorv({}, dir.path(), sim_env({{"ZORV_SIM_CYCLES", "2"}}), 20s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(file_exists(dir.file("zorv_restart.flag")));
}

TEST(EntryDispatch, TheFleetCommandAnswersBeforeAnythingStartsAndPassesItsCode) {
  test::TempDir dir;
  auto r = run_zorv({"--fleet", "list", "--verify-audit"}, dir.path(), kQuiet);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("No fleet yet (zorv_fleet.json not found).")) << r.out;
  r = run_zorv({"--fleet"}, dir.path(), kQuiet);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.starts_with("PELKAT Fleet: ")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("zorv.lock")));
}

// The allocator's settings a running copy was started with ("" where it had none): its
// GLIBC_TUNABLES entry, which the C library cuts at its colons in place as it reads them.
std::string start_tunables(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string_view> entries;
  for (size_t pos = 0; pos < all.size();) {
    const size_t end = std::min(all.find('\0', pos), all.size());
    entries.push_back(std::string_view(all).substr(pos, end - pos));
    pos = end + 1;
  }
  auto it = std::find_if(entries.begin(), entries.end(),
                         [](std::string_view e) { return e.starts_with("GLIBC_TUNABLES="); });
  if (it == entries.end()) return "";
  std::string value(*it);
  while (++it != entries.end() && it->starts_with("glibc.")) value += ":" + std::string(*it);
  return value;
}

// The program runs as it was started, in one process: the allocator settings the operator gave
// reach it as they were, and none is added where none was given.
TEST(EntryStart, TheProgramRunsWithTheAllocatorSettingsItWasGiven) {
  for (const auto& [given, started_with] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"glibc.malloc.arena_max=4", "GLIBC_TUNABLES=glibc.malloc.arena_max=4"},
           {"glibc.malloc.tcache_count=7", "GLIBC_TUNABLES=glibc.malloc.tcache_count=7"}}) {
    test::TempDir dir;
    auto env = sim_env({{"ZORV_SIM_CYCLES", "4"}, {"ZORV_SIM_PACE_MS", "300"}});
    if (!given.empty()) env["GLIBC_TUNABLES"] = given;
    std::atomic<bool> over{false};
    test::RunResult r;
    std::thread run([&] {
      r = run_zorv({}, dir.path(), env, 30s);
      over = true;
    });
    std::set<int> pids;
    std::string seen;
    while (!over) {
      for (int pid : test::pids_running_in(dir.path())) {
        pids.insert(pid);
        if (std::string now = start_tunables(pid); !now.empty() || seen.empty()) seen = now;
      }
      std::this_thread::sleep_for(20ms);
    }
    run.join();
    EXPECT_EQ(r.exit_code, 0) << given << ": " << r.err;
    EXPECT_EQ(seen, started_with) << given;
    EXPECT_EQ(pids.size(), 1u) << given;
  }
}

}  // namespace
}  // namespace zorv
