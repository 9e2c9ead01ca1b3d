// The built zorv, live against the stand-in market, with something other than its own readable
// chain at zorv_audit.jsonl: a chain far too large to look through, one line longer than the
// verifier reads, a link (to a file outside the folder, or to nothing), a folder, a FIFO, a chain
// the verifier refuses. Each start ends within its bound, names the chain in the hold on new
// spending, places no order, appends nothing to what stands there and reads nothing from outside
// the folder into it. An intact chain in the same run trades, and is continued.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "records/audit.hpp"
#include "support/hostile_market.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStartUnix = demo::kBookHistoryStartUnix;
constexpr const char* kChain = "zorv_audit.jsonl";

// Lines of another program's file, as a system file would hold them.
constexpr std::string_view kOutsideText =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "{\"seq\":1,\"hash\":\"not a record\"}\n"
    "bin:x:2:2:bin:/bin:/usr/sbin/nologin\n";

// Five records as an earlier run left them; the folder's anchor follows them.
void write_earlier_chain(const std::string& folder) {
  test::ScopedChdir cd(folder);
  reset_audit_state_for_tests();
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(
        append_audit_record("EVENT", Json{{"message", fmt::format("earlier {}", i)}}, true));
  reset_audit_state_for_tests();
}

// What stands at a path, to tell whether a run changed it: its kind, identity, size, last write,
// the target of a link, and the bytes of a file small enough to read.
struct PathState {
  bool exists = false;
  unsigned mode = 0;
  uint64_t ino = 0, size = 0;
  int64_t mtime_ns = 0;
  std::string link_target;
  std::string sha;
  bool operator==(const PathState&) const = default;
};

PathState state_of(const std::string& path) {
  PathState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  s.ino = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (S_ISLNK(st.st_mode)) s.link_target = std::filesystem::read_symlink(path).string();
  if (S_ISREG(st.st_mode) && s.size <= (uint64_t{128} << 20))
    s.sha = sha256_hex(test::read_text(path));
  if (S_ISDIR(st.st_mode))
    s.sha = std::filesystem::is_empty(path) ? "empty folder" : "folder with entries";
  return s;
}

struct ChainCase {
  const char* name;
  // Puts it at the chain's path; outside is a folder beside the working one.
  std::function<void(const std::string& chain, const std::string& outside)> make;
  // How the hold names the chain; none: the chain is intact and the run trades.
  std::optional<std::string> named;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

const std::string kTooLong = "cannot read zorv_audit.jsonl: a line is longer than 16 MiB";
const std::string kLink = "zorv_audit.jsonl is a symbolic link, which ZORV does not follow";
const std::string kNotRegular = "zorv_audit.jsonl is not a regular file";

const std::vector<ChainCase> kCases = {
    {"IntactChain",
     [](const std::string& chain, const std::string&) {
       write_earlier_chain(std::filesystem::path(chain).parent_path().string());
     },
     std::nullopt},
    {"SparseTenGigabytes",
     [](const std::string& chain, const std::string&) {
       test::write_text(chain, "");
       ASSERT_EQ(::truncate(chain.c_str(), static_cast<off_t>(uint64_t{10} << 30)), 0);
     },
     kTooLong},
    {"OneLineOf66Megabytes",
     [](const std::string& chain, const std::string&) {
       test::write_text(chain, "{\"pad\":\"" + std::string(66'000'000, 'x') + "\"}\n");
     },
     kTooLong},
    {"LinkToAFileOutside",
     [](const std::string& chain, const std::string& outside) {
       test::write_text(outside + "/lines.txt", kOutsideText);
       ASSERT_EQ(::symlink((outside + "/lines.txt").c_str(), chain.c_str()), 0);
     },
     kLink},
    {"DanglingLink",
     [](const std::string& chain, const std::string& outside) {
       ASSERT_EQ(::symlink((outside + "/gone.jsonl").c_str(), chain.c_str()), 0);
     },
     kLink},
    {"Folder",
     [](const std::string& chain, const std::string&) {
       ASSERT_EQ(::mkdir(chain.c_str(), 0700), 0);
     },
     kNotRegular},
    {"Fifo",
     [](const std::string& chain, const std::string&) {
       ASSERT_EQ(::mkfifo(chain.c_str(), 0600), 0);
     },
     kNotRegular},
    {"RecordChangedMidFile",
     [](const std::string& chain, const std::string&) {
       write_earlier_chain(std::filesystem::path(chain).parent_path().string());
       std::string text = test::read_text(chain);
       const size_t at = text.find("earlier 3");
       ASSERT_NE(at, std::string::npos);
       text[at + 8] = '9';
       test::write_text(chain, text);
     },
     "zorv_audit.jsonl does not verify: line 3: contents changed after it was written"},
};

class ChainPathRun : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainPathRun, EndsInTimeNamesTheChainHoldsNewSpendingAndChangesNothingThere) {
  const ChainCase& c = GetParam();
  test::TempDir dir, outside;
  ASSERT_TRUE(demo::write_book_history(dir.path(), kStartUnix).has_value());
  const std::string chain = dir.file(kChain);
  c.make(chain, outside.path());
  if (::testing::Test::HasFatalFailure()) return;
  const PathState before = state_of(chain);
  const PathState outside_before = state_of(outside.file("lines.txt"));

  test::HostileMarket market(demo::test::StandinMarks{20, 2000, demo::kNeverCycle});
  market.rig.lock()->wallet_btc = 10.0;
  const auto started = std::chrono::steady_clock::now();
  const test::RunResult r =
      test::run_zorv({}, dir.path(), test::live_run_env(market.base_url(), kStartUnix, 150),
                     60s * test::kSlowBuildFactor);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.timed_out) << r.out.substr(0, 3000);
  ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 3000) << r.err;
  EXPECT_LT(took, 45s * test::kSlowBuildFactor);

  size_t creates = 0;
  for (const auto& q : market.requests()) creates += test::is_create_request(q) ? 1 : 0;
  const std::string events = test::read_text_or_empty(dir.file("zorv_events.log"));
  if (!c.named) {
    // The same run with its own chain trades, and writes on after the earlier records.
    EXPECT_GE(creates, 1u) << events;
    const auto verdict = test::run_zorv({"--verify-audit"}, dir.path());
    EXPECT_EQ(verdict.exit_code, 0) << verdict.out;
    const std::vector<Json> records = test::json_lines(chain);
    ASSERT_GT(records.size(), 6u);
    EXPECT_EQ(records[5]["event_type"], "START");
    EXPECT_EQ(events.find("HOLDING NEW SPENDING"), std::string::npos) << events;
    return;
  }
  EXPECT_EQ(creates, 0u) << events;
  EXPECT_NE(
      events.find("HOLDING NEW SPENDING ON EVERY MARKET: the audit record can't be written (" +
                  *c.named),
      std::string::npos)
      << events;
  // Nothing was appended, moved aside or read in: what stands there is as it was.
  EXPECT_EQ(state_of(chain), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("zorv_audit.torn")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("zorv_audit.jsonl.repair")));
  EXPECT_EQ(state_of(outside.file("lines.txt")), outside_before);
  EXPECT_FALSE(std::filesystem::exists(outside.file("gone.jsonl")));
  // The run's records wait in the backlog, to be written once the chain is mended.
  const std::vector<Json> waiting = test::json_lines(dir.file("zorv_audit.pending.jsonl"));
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(waiting[0]["event_type"], "START");
}

INSTANTIATE_TEST_SUITE_P(ChainPaths, ChainPathRun, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv
