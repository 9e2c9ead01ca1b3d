// Black-box runs of the built zorv with something other than a readable file where each file it
// reads at start belongs: every run ends at once, and the files it reports are named.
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
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// Every file the engine reads at start, the audit chain and the markets file included. zorv.env
// is not among them: one that cannot be read stops the start before anything else is read.
const std::vector<std::string> kStartFiles = {
    "zorv_audit.jsonl",
    "zorv_audit.anchor.json",
    "zorv_audit.pending.jsonl",
    "zorv_autolog.json",
    "zorv_braiins_state.json",
    "zorv_brain.json",
    "zorv_btc_watch.json",
    "zorv_clore_create_log.jsonl",
    "zorv_clore_intel.json",
    "zorv_clore_state.json",
    "zorv_clore_template.json",
    "zorv_clore_template.sealed",
    "zorv_crash.txt",
    "zorv_dip_results.json",
    "zorv_farm.json",
    "zorv_kill_cancel_due.json",
    "zorv_ledger_state.json",
    "zorv_nh_books.json",
    "zorv_nh_placed.json",
    "zorv_octa_state.json",
    "zorv_pelkat_key.txt",
    "zorv_salad_state.json",
    "zorv_sell_watch.json",
    "zorv_today.json",
    "zorv_vast_state.json",
    "zorv_mrr_state.json",
    "travoska_status.json",
    "zorv_tuned.json",
    "zorv_pool_measured.json",
    "zorv_KILLED.flag",
    "zorv_restart.flag",
    "zorv_markets.json",
    "zorv_pelkat_users.json",
};

struct Damage {
  const char* name;
  std::function<void(const std::string&)> make;
  std::string today_reason;  // how the start-up warning names zorv_today.json's fault
};

void sparse_file(const std::string& path, uint64_t size) {
  test::write_text(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

TEST(ReadBoundsRun, EveryFileReadAtStartEndsAtOnceWhateverStandsInItsPlace) {
  const std::vector<Damage> damages = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; },
       "it is not a regular file"},
      // A folder in the same words as a FIFO: one wording for what is not a regular file.
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p; },
       "it is not a regular file"},
      {"dangling link",
       [](const std::string& p) { ASSERT_EQ(::symlink("gone", p.c_str()), 0) << p; },
       "it is a symbolic link to a file that is not there"},
      // Just past every state file's bound; the outside agent's status file is held to less.
      {"oversized", [](const std::string& p) { sparse_file(p, uint64_t{9} << 20); },
       "it is larger than 8 MiB, more than ZORV reads"},
  };
  const std::map<std::string, std::string> env = {{"ZORV_SIM_START_MS", "1767225600000"},
                                                  {"ZORV_SIM_CYCLES", "3"}};
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    test::TempDir dir;
    for (const auto& file : kStartFiles) damage.make(dir.file(file));
    auto r = test::run_zorv({}, dir.path(), env, 60s * test::kSlowBuildFactor);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(
        r.out.find(fmt::format("zorv_today.json could not be read ({})", damage.today_reason)),
        std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace zorv
