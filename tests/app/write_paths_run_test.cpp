// Black-box runs of the built zorv with something other than a plain file where a file it writes
// or appends to belongs: every run ends within its bound, names the file, and writes nothing
// outside its working folder; a huge file that is only written is never read whole.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "nicehash/orderbook.hpp"
#include "platform/json.hpp"
#include "support/market_relay.hpp"
#include "support/run_binary.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStartUnix = demo::kBookHistoryStartUnix;

// The run that reaches the file's writer. Every one but kVenues trades NiceHash live against the
// stand-in (an order is created) with the dashboard on and a users file it logs as unreadable.
enum class Reach {
  kTrading,
  kTornChain,  // the chain ends in a torn line, which is kept aside and cut off
  kChainDown,  // a folder where the chain belongs: records wait in the backlog
  kLossTrip,   // today's loss is past the cap: the kill switch trips
  kVenues,     // MiningRigRentals and the other venues' keys against the relay
};

struct WrittenFile {
  std::string file;
  Reach reach = Reach::kTrading;
  bool stays = true;  // false: a side file the run removes once it has served
};

void PrintTo(const WrittenFile& f, std::ostream* os) { *os << f.file; }

// Every file the runs write or append to.
const std::vector<WrittenFile>& written_files() {
  static const std::vector<WrittenFile> kFiles = {
      {"zorv.lock"},
      {"zorv_audit.jsonl"},
      {"zorv_audit.anchor.json"},
      {"zorv_audit.torn", Reach::kTornChain},
      {"zorv_audit.jsonl.repair", Reach::kTornChain, false},
      {"zorv_audit.pending.jsonl", Reach::kChainDown},
      {"zorv_events.log"},
      {"zorv_screen.txt"},
      {"zorv_pelkat_snapshot.json"},
      {"zorv_pelkat_access.log"},
      {"zorv_pelkat_key.txt"},
      {"zorv_log_v12.csv"},
      {book_recording_file_name(kStartUnix)},
      {"orderbook_page0.json"},
      {"zorv_nh_books.json"},
      {"zorv_nh_placed.json"},
      {"zorv_ledger_state.json"},
      {"zorv_brain.json"},
      {"zorv_today.json"},
      {"zorv_sell_watch.json"},
      {"zorv_dip_results.json"},
      {"zorv_KILLED.flag", Reach::kLossTrip},
      {"zorv_kill_cancel_due.json", Reach::kLossTrip, false},
      {"zorv_mrr_state.json", Reach::kVenues},
  };
  return kFiles;
}

enum class Planted { kNothing, kFifo, kFolder, kDanglingLink, kLinkOut, kSparse };

std::string planted_name(Planted p) {
  static const char* const kNames[] = {"Nothing",      "Fifo",    "Folder",
                                       "DanglingLink", "LinkOut", "Sparse10GB"};
  return kNames[static_cast<int>(p)];
}

void PrintTo(Planted p, std::ostream* os) { *os << planted_name(p); }

constexpr uint64_t kSparseBytes = uint64_t{10} << 30;
// Reading 10 GB of holes costs the kernel several seconds; a run that never reads the file
// spends a fraction of one.
constexpr double kSparseReadSystemSeconds = 2.0;

void plant(Planted what, const std::string& path, const test::TempDir& outside) {
  switch (what) {
    case Planted::kNothing:
      return;
    case Planted::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      return;
    case Planted::kFolder:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      return;
    case Planted::kDanglingLink:
      ASSERT_EQ(::symlink(outside.file("gone").c_str(), path.c_str()), 0) << path;
      return;
    case Planted::kLinkOut:
      test::write_text(outside.file("kept"), "kept\n");
      ASSERT_EQ(::symlink(outside.file("kept").c_str(), path.c_str()), 0) << path;
      return;
    case Planted::kSparse:
      test::write_text(path, "");
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kSparseBytes)), 0) << path;
      return;
  }
}

double system_seconds(const rusage& u) {
  return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

// The lines of the run's output and events log that name the file with what is wrong with it.
std::vector<std::string> lines_naming(const std::string& told, const std::string& file) {
  static const char* const kFaults[] = {
      "not a regular file", "symbolic link", "damaged",     "isn't valid",
      "can't be read",      "could not be",  "larger than", "from a previous run",
  };
  std::vector<std::string> out;
  for (const std::string& line : test::lines_of(told)) {
    if (line.find(file) == std::string::npos) continue;
    for (const char* fault : kFaults)
      if (line.find(fault) != std::string::npos) {
        out.push_back(line);
        break;
      }
  }
  return out;
}

class WritePathsRun : public ::testing::TestWithParam<std::tuple<WrittenFile, Planted>> {};

TEST_P(WritePathsRun, EndsInTimeNamesTheFileAndWritesNothingOutside) {
  const auto& [written, planted] = GetParam();
  test::TempDir dir;
  test::TempDir outside;
  std::map<std::string, std::string> env;
  std::optional<demo::test::StandinRig> rig;
  std::optional<test::MarketRelay> relay;
  if (written.reach == Reach::kVenues) {
    relay.emplace();
    test::write_text(dir.file("zorv_markets.json"),
                     R"({"braiins":"live","clore":"live","mrr":"live","octa":"live",)"
                     R"("salad":"live","vast":"live"})");
    env = test::every_venue_run_env(*relay, kStartUnix + 3600);
  } else {
    rig.emplace(demo::test::StandinMarks{20, 2000, demo::kNeverCycle});
    ASSERT_TRUE(demo::write_book_history(dir.path(), kStartUnix).has_value());
    test::write_text(dir.file("zorv_pelkat_users.json"), "not the users file");
    env = test::live_run_env(rig->handle.base_url, kStartUnix, 100,
                             {{"ZORV_PELKAT", "1"}, {"ZORV_PELKAT_PORT", "0"}});
  }
  if (written.reach == Reach::kTornChain) test::write_text(dir.file("zorv_audit.jsonl"), "{\"se");
  if (written.reach == Reach::kChainDown)
    ASSERT_EQ(::mkdir(dir.file("zorv_audit.jsonl").c_str(), 0700), 0);
  if (written.reach == Reach::kLossTrip) {
    env["ZORV_MAX_DAILY_LOSS_SATS"] = "50000";
    test::write_text(
        dir.file("zorv_today.json"),
        write_json(
            Json{{"creates", 0}, {"day", kStartUnix / 86400}, {"pnl", -0.01}, {"spent", 0.0}}));
  }
  const std::string path = dir.file(written.file);
  plant(planted, path, outside);
  const auto outside_before = test::folder_listing(outside.path());

  rusage before{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &before), 0);
  const test::RunResult r = test::run_zorv({}, dir.path(), env, 60s * test::kSlowBuildFactor);
  rusage after{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &after), 0);

  ASSERT_FALSE(r.timed_out) << r.out.substr(0, 3000);
  EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 3000) << r.err;
  EXPECT_EQ(test::folder_listing(outside.path()), outside_before);
  if (planted == Planted::kLinkOut) EXPECT_EQ(test::read_text(outside.file("kept")), "kept\n");

  std::string told = r.out + r.err;
  struct stat st {};
  if (written.file != "zorv_events.log")
    told += test::read_text_or_empty(dir.file("zorv_events.log"));
  const std::vector<std::string> named = lines_naming(told, written.file);
  switch (planted) {
    case Planted::kNothing:
      // The run reaches the writer, and nothing in it says the file is wrong.
      if (written.stays)
        EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << written.file;
      EXPECT_TRUE(named.empty()) << named.front();
      break;
    case Planted::kSparse:
      // Written, never read whole.
      EXPECT_LT(system_seconds(after) - system_seconds(before), kSparseReadSystemSeconds);
      break;
    default:
      EXPECT_FALSE(named.empty()) << r.out.substr(0, 3000);
  }
}

INSTANTIATE_TEST_SUITE_P(WritePathsRun, WritePathsRun,
                         ::testing::Combine(::testing::ValuesIn(written_files()),
                                            ::testing::Values(Planted::kNothing, Planted::kFifo,
                                                              Planted::kFolder,
                                                              Planted::kDanglingLink,
                                                              Planted::kLinkOut, Planted::kSparse)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).file;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name + "_" + planted_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace zorv
