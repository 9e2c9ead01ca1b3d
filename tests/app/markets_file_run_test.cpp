// Black-box runs of the built zorv with a damaged zorv_markets.json: the fault is named, no market
// runs more live than watch, and --market changes nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/hostile_market.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

const std::string kWatchTail =
    " - every market runs in watch (nothing is bought, rented or changed) until it reads again: "
    "fix it, or delete it for the defaults";

struct Damage {
  const char* name;
  std::function<void(const std::string&)> make;
  std::string fault;  // what is wrong, as the messages say it
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> table = {
      {"truncated", [](const std::string& p) { test::write_text(p, R"({"nicehash": "wat)"); },
       "zorv_markets.json is not valid JSON"},
      {"garbage", [](const std::string& p) { test::write_text(p, "\xff\xfe\x01garbage"); },
       "zorv_markets.json is not UTF-8 text"},
      {"empty", [](const std::string& p) { test::write_text(p, ""); },
       "zorv_markets.json is not valid JSON"},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "zorv_markets.json is not a regular file"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "zorv_markets.json is not a regular file"},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("gone", p.c_str()), 0); },
       "zorv_markets.json is a symbolic link to a file that is not there"},
      // Which of the two the operator meant is not known: never the last one silently.
      {"a key twice",
       [](const std::string& p) {
         test::write_text(p, R"({"nicehash":"watch","nicehash":"live"})");
       },
       "zorv_markets.json holds the key \"nicehash\" twice"},
  };
  return table;
}

// What stands at the path, to tell that nothing was written over it.
std::string stand_in(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (!S_ISREG(st.st_mode)) return fmt::format("mode {:o}", st.st_mode);
  return test::read_text(path);
}

TEST(MarketsFileRun, TheMarketCommandNamesTheFaultAndWritesNothing) {
  for (const auto& damage : damages()) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--market"},
                                                 {"--markets", "clore", "watch"},
                                                 {"--market", "nicehash", "live"}}) {
      SCOPED_TRACE(fmt::format("{} {}", damage.name, args.back()));
      test::TempDir dir;
      const std::string file = dir.file("zorv_markets.json");
      damage.make(file);
      const std::string before = stand_in(file);
      auto r = test::run_zorv(args, dir.path(), {}, 20s * test::kSlowBuildFactor);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_TRUE(r.out.starts_with(damage.fault + " - nothing was changed.")) << r.out;
      EXPECT_EQ(stand_in(file), before);
      EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    }
  }
}

// With live NiceHash settings, a damaged markets file at start or mid-run sends nothing but
// reads, where the same run with the file intact creates orders; the fault is named when found
// and when it changes.
TEST(MarketsFileRun, ADamagedFileRunsNothingMoreLiveThanWatch) {
  struct Case {
    const char* name;
    const Damage* at_start;  // none: a good file with nicehash live
    const Damage* mid_run;   // laid over the file at the second book read
  };
  const auto& table = damages();
  const std::vector<Case> cases = {
      {"intact", nullptr, nullptr},
      {"truncated at start", &table[0], nullptr},
      {"fifo at start, then garbage", &table[4], &table[1]},
      {"good file, then a folder", nullptr, &table[3]},
      {"a key twice at start", &table[6], nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HostileMarket market(demo::test::StandinMarks{20, 2000, demo::kNeverCycle});
    test::TempDir dir;
    ASSERT_TRUE(demo::write_book_history(dir.path(), demo::kBookHistoryStartUnix).has_value());
    const size_t set_up = market.rig.lock()->requests.size();
    const std::string file = dir.file("zorv_markets.json");
    if (c.at_start)
      c.at_start->make(file);
    else
      test::write_text(file, R"({"nicehash": "live"})");
    int book_reads = 0;
    market.after([&](test::HostileMarket::Exchange& x) {
      if (!x.request.path.ends_with("/hashpower/orderBook") || ++book_reads != 2 || !c.mid_run)
        return;
      std::filesystem::remove_all(file);
      c.mid_run->make(file);
    });
    auto r = test::run_zorv({}, dir.path(),
                            test::live_run_env(market.base_url(), demo::kBookHistoryStartUnix, 100),
                            60s * test::kSlowBuildFactor);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto requests = test::requests_after(market.rig, set_up);
    const bool changed =
        std::ranges::any_of(requests, [](const auto& q) { return q.method != "GET"; });
    EXPECT_EQ(changed, !c.at_start && !c.mid_run);
    for (const Damage* d : {c.at_start, c.mid_run})
      if (d) EXPECT_NE(r.out.find("WARNING: " + d->fault + kWatchTail), std::string::npos) << r.out;
    if (c.mid_run && !c.at_start)
      EXPECT_NE(test::read_text(dir.file("zorv_events.log")).find("market nicehash: live -> watch"),
                std::string::npos);
  }
}

}  // namespace
}  // namespace zorv
