// Black-box runs of the built zorv against what goes wrong on a real machine: a chain cut
// after a run, files that are no plain files or far too large, a file-size limit and a
// mistyped option with keys set.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.hpp"
#include "records/audit.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::lines_of;
using test::read_text;
using test::run_zorv;
using test::write_text;

const std::map<std::string, std::string> kQuiet = {{"ZORV_PELKAT", "0"}};

std::map<std::string, std::string> sim_run(int cycles) {
  return {{"ZORV_SIM_START_MS", "1767225600000"},
          {"ZORV_SIM_CYCLES", std::to_string(cycles)},
          {"ZORV_PELKAT", "0"}};
}

std::string join(const std::vector<std::string>& lines, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += lines[i] + "\n";
  return out;
}

std::string hash_of(const std::string& line) {
  return parse_json(line).value_or(Json::object()).value("hash", std::string());
}

// A chain of `records` records ending with the program's own START, written as a long run
// would leave it: the first ones through the writer, the last by the built program.
std::vector<std::string> long_chain(const test::TempDir& dir, int records) {
  {
    test::ScopedChdir cd(dir.path());
    reset_audit_state_for_tests();
    for (int i = 1; i < records; ++i)
      EXPECT_TRUE(append_audit_record("EVENT", Json{{"message", fmt::format("n{}", i)}}, true));
    reset_audit_state_for_tests();
  }
  auto run = run_zorv({}, dir.path(), sim_run(1), 60s);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return lines_of(read_text(dir.file("zorv_audit.jsonl")));
}

TEST(AuditAnchorRun, ACutOrEmptiedChainFailsWithBothRecordNumbers) {
  test::TempDir dir;
  const auto lines = long_chain(dir, 700);
  const size_t written = lines.size();
  ASSERT_GE(written, 700u);
  const std::string last = hash_of(lines.back());
  const auto failed = [&](size_t ends) {
    return fmt::format(
        "AUDIT FAILED · zorv_audit.jsonl · the chain ends at record {} but ZORV wrote record {} "
        "({}\u2026) - records were removed\n",
        ends, written, last.substr(0, 12));
  };
  for (const size_t kept : {written - 62, size_t{0}}) {
    SCOPED_TRACE(kept);
    write_text(dir.file("zorv_audit.jsonl"), join(lines, kept));
    auto r = run_zorv({"--verify-audit"}, dir.path(), kQuiet);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, failed(kept));
    // The doctor reads the same verdict.
    auto doctor = run_zorv({"--doctor"}, dir.path(), kQuiet);
    EXPECT_NE(doctor.out.find("chain broken: the chain ends at record " + std::to_string(kept)),
              std::string::npos)
        << doctor.out;

    // The same bytes in a folder without the anchor, or under another name, verify as before.
    test::TempDir fresh;
    write_text(fresh.file("zorv_audit.jsonl"), join(lines, kept));
    write_text(dir.file("copy.jsonl"), join(lines, kept));
    const std::string tip = kept ? hash_of(lines[kept - 1]) : std::string(64, '0');
    for (const auto& [folder, file] : std::vector<std::pair<std::string, std::string>>{
             {fresh.path(), "zorv_audit.jsonl"}, {dir.path(), "copy.jsonl"}}) {
      auto ok = run_zorv({"--verify-audit", file}, folder, kQuiet);
      EXPECT_EQ(ok.exit_code, 0);
      EXPECT_EQ(ok.out,
                fmt::format("AUDIT OK · {} · {} records · chain tip {}\n", file, kept, tip));
    }
  }

  // A restart on the cut chain leaves it as it is: nothing is written after the cut.
  const std::string cut = join(lines, written - 62);
  write_text(dir.file("zorv_audit.jsonl"), cut);
  auto again = run_zorv({}, dir.path(), sim_run(1), 60s);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(read_text(dir.file("zorv_audit.jsonl")), cut);
  auto r = run_zorv({"--verify-audit"}, dir.path(), kQuiet);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, failed(written - 62));
}

struct OddFileCase {
  std::vector<std::string> args;
  std::string named;  // the file the refusal names
};

// Each command that reads a named file ends at once on a FIFO or a device, naming it.
TEST(OddFileRun, FifosAndDevicesAreRefusedAtOnce) {
  test::TempDir dir;
  for (const char* fifo : {"fifo", "zorv_pelkat_access.log", "zorv_audit.jsonl"})
    ASSERT_EQ(::mkfifo(dir.file(fifo).c_str(), 0600), 0) << fifo;
  std::vector<OddFileCase> cases = {
      {{"--verify-audit"}, "zorv_audit.jsonl"},
      {{"--verify-audit", "zorv_pelkat_access.log"}, "zorv_pelkat_access.log"},
  };
  for (const char* file : {"fifo", "/dev/zero"})
    for (const char* option :
         {"--verify-audit", "--verify-export", "--backtest", "--optimize", "--quant-report"})
      cases.push_back({{option, file}, file});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.named);
    const auto start = std::chrono::steady_clock::now();
    auto r = run_zorv(c.args, dir.path(), kQuiet, 10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find(c.named + " is not a regular file"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("No recordings yet"), std::string::npos) << r.out;
  }
  // A recording found in the folder is held to the same rule.
  test::TempDir scanned;
  ASSERT_EQ(::mkfifo(scanned.file("zorv_book_20260101.jsonl").c_str(), 0600), 0);
  auto r = run_zorv({"--backtest"}, scanned.path(), kQuiet, 10s);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "zorv_book_20260101.jsonl is not a regular file\n");
}

// A plain file past what a command reads is refused by its size, before any of it is read.
TEST(OddFileRun, FilesPastTheBoundAreRefusedByTheirSize) {
  test::TempDir dir;
  const std::vector<std::tuple<std::vector<std::string>, std::string, uint64_t, std::string>>
      cases = {
          {{"--verify-export", "big.csv"}, "big.csv", (uint64_t{256} << 20) + 1, "256 MiB"},
          {{"--verify-audit", "big.jsonl"}, "big.jsonl", (uint64_t{16} << 30) + 1, "16 GiB"},
          {{"--verify-audit", "zorv_pelkat_access.log.1"},
           "zorv_pelkat_access.log.1",
           (uint64_t{8} << 20) + 1,
           "8 MiB"},
          {{"--backtest", "book.jsonl"}, "book.jsonl", (uint64_t{4} << 30) + 1, "4 GiB"},
      };
  for (const auto& [args, file, size, bound] : cases) {
    SCOPED_TRACE(file);
    write_text(dir.file(file), "");
    ASSERT_EQ(::truncate(dir.file(file).c_str(), static_cast<off_t>(size)), 0);
    auto r = run_zorv(args, dir.path(), kQuiet, 10s);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find(file + " is larger than " + bound + ", more than ZORV reads"),
              std::string::npos)
        << r.out;
    ASSERT_TRUE(std::filesystem::remove(dir.file(file)));
  }
}

TEST(OddFileRun, ReplayCommandsNameAFileTheyCannotRead) {
  test::TempDir dir;
  for (const char* option : {"--backtest", "--optimize", "--quant-report"}) {
    auto r = run_zorv({option, "missing.jsonl"}, dir.path(), kQuiet);
    EXPECT_EQ(r.exit_code, 2) << option;
    EXPECT_EQ(r.out, "cannot read missing.jsonl: No such file or directory (os error 2)\n")
        << option;
  }
}

// A file-size limit (a quota, ulimit -f) below what the recordings and the audit chain need:
// every write fails with an error instead of the signal ending the process, the engine cycles
// on holding new spending, and the next start runs again.
TEST(FileSizeLimitRun, TheEngineCyclesOnAndHoldsNewSpending) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit on this machine";
  demo::test::StandinRig rig(demo::test::StandinMarks{20, 400, demo::kNeverCycle});
  test::TempDir dir;
  ASSERT_TRUE(demo::write_book_history(dir.path(), demo::kBookHistoryStartUnix).has_value());
  const size_t set_up = rig.lock()->requests.size();
  constexpr uint64_t kLimit = 100;
  auto env = test::trading_run_env(rig.handle.base_url, demo::kBookHistoryStartUnix, 40,
                                   {{"DRY_RUN", "0"}});
  std::map<std::string, uint64_t> sizes_before;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    sizes_before[entry.path().filename().string()] = entry.file_size();
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto r = run_zorv({fmt::format("--fsize={}", kLimit), "--", test::bin_path("zorv")}, dir.path(),
                      env, 120s, "/usr/bin/prlimit");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("zorv_crash.txt")));
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    const auto before = sizes_before.find(name);
    EXPECT_LE(entry.file_size(), before == sizes_before.end() ? kLimit : before->second) << name;
  }
  for (const auto& q : test::requests_after(rig, set_up)) {
    EXPECT_FALSE(q.method == "POST" && q.path.ends_with("/hashpower/order")) << q.path;
    EXPECT_FALSE(q.path.ends_with("/refill")) << q.path;
  }
}

// With keys set a mistyped check must not become a live engine.
TEST(MistypedOptionRun, RefusedWithKeysSetBeforeAnyRecordOrRequest) {
  test::ScriptedServer market;
  for (const char* typo : {"--verfy-audit", "--help"}) {
    test::TempDir dir;
    auto env = sim_run(3);
    env.insert({{"ZORV_SIM_API", market.base_url()},
                {"NH_API_KEY", "key"},
                {"NH_API_SECRET", "secret"},
                {"NH_ORG_ID", "org"},
                {"DRY_RUN", "0"}});
    auto r = run_zorv({typo}, dir.path(), env, 30s);
    EXPECT_EQ(r.exit_code, 2) << typo;
    EXPECT_TRUE(r.err.starts_with(fmt::format("unknown option {} (the options are: ", typo)))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("zorv_audit.jsonl"))) << typo;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << typo;
  }
  EXPECT_EQ(market.request_count(), 0u);
}

}  // namespace
}  // namespace zorv
