#include "records/safety.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/damaged_copies.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::ScopedChdir;
using test::TempDir;
using test::write_text;

constexpr int64_t kNow = 1767225600 + 3600;  // 2026-01-01 01:00 UTC
constexpr int64_t kToday = 20454;

class SafetyFiles : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
  SafetyState state_ = new_safety_state(kNow);
};

TEST_F(SafetyFiles, FreshStateHasTodaysDayAndZeros) {
  EXPECT_EQ(state_.today.day, kToday);
  EXPECT_EQ(state_.today.spent, 0);
  EXPECT_EQ(state_.today.creates, 0u);
  EXPECT_TRUE(state_.kill_cancel.is_none());
  EXPECT_FALSE(state_.kill_reason);
}

TEST_F(SafetyFiles, LoadTodayTable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    double spent, pnl;
    uint32_t creates;
    bool damaged = false;  // named as a problem: the caller rebuilds the day's totals
    uint32_t dips = 0;
    int64_t last_create_at = 0;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, 0, 0, 0},
      {"not JSON", "{\"day\":", 0, 0, 0, true},
      {"torn mid-write", R"({"creates":3,"day":20454,"pn)", 0, 0, 0, true},
      {"empty", "", 0, 0, 0, true},
      {"not UTF-8", "{\"creates\":1,\"day\":20454,\"x\":\"\xff\"}", 0, 0, 0, true},
      {"yesterday's totals are not carried over",
       R"({"creates":3,"day":20453,"pnl":-0.1,"spent":0.2})", 0, 0, 0},
      {"yesterday's last create time is",
       R"({"creates":3,"day":20453,"last_create_at":1767225000})", 0, 0, 0, false, 0, 1767225000},
      {"today's totals", R"({"creates":3,"day":20454,"pnl":-0.1,"spent":0.2})", 0.2, -0.1, 3},
      {"today's dips and last create",
       R"({"creates":1,"day":20454,"dips":2,"last_create_at":1767225600})", 0, 0, 1, false, 2,
       1767225600},
      {"spent as a text", R"({"creates":1,"day":20454,"pnl":0,"spent":" 0.0012 "})", 0.0012, 0, 1},
      {"pnl too large", R"({"creates":1,"day":20454,"pnl":1e30,"spent":0.5})", 0.5, 0, 1},
      {"null and junk amounts", R"({"creates":1,"day":20454,"pnl":null,"spent":"abc"})", 0, 0, 1},
      {"no count of creates", R"({"day":20454,"pnl":"inf","spent":"nan"})", 0, 0, 0, true},
      {"creates too large saturates", R"({"creates":5000000000,"day":20454})", 0, 0,
       std::numeric_limits<uint32_t>::max()},
      {"creates negative", R"({"creates":-2,"day":20454})", 0, 0, 0, true},
      {"creates not whole", R"({"creates":2.0,"day":20454})", 0, 0, 0, true},
      {"day as text", R"({"creates":2,"day":"20454","spent":1})", 0, 0, 0, true},
      {"day beyond 64 bits", R"({"creates":2,"day":18446744073709551615,"spent":1})", 0, 0, 0,
       true},
  };
  for (const auto& c : cases) {
    ::unlink("zorv_today.json");
    if (c.file) write_text("zorv_today.json", *c.file);
    SafetyState s = new_safety_state(kNow);
    const std::optional<std::string> problem = load_today(s);
    EXPECT_DOUBLE_EQ(s.today.spent, c.spent) << c.name;
    EXPECT_DOUBLE_EQ(s.today.pnl, c.pnl) << c.name;
    EXPECT_EQ(s.today.creates, c.creates) << c.name;
    EXPECT_EQ(s.today.dips, c.dips) << c.name;
    EXPECT_EQ(s.today.last_create_at, c.last_create_at) << c.name;
    EXPECT_EQ(s.today.day, kToday) << c.name;
    if (c.damaged)
      EXPECT_EQ(problem, "zorv_today.json is damaged (not the totals ZORV writes)") << c.name;
    else
      EXPECT_EQ(problem, std::nullopt) << c.name;
  }
}

TEST_F(SafetyFiles, AttemptsAreOnDiskBeforeTheyGoOutAndARefusedOneIsGivenBack) {
  state_.today.last_create_at = kNow;
  ASSERT_TRUE(count_attempt_durably(state_, state_.today.creates));
  SafetyState crashed = new_safety_state(kNow);
  EXPECT_EQ(load_today(crashed), std::nullopt);
  EXPECT_EQ(crashed.today.creates, 1u);
  EXPECT_EQ(crashed.today.last_create_at, kNow);
  ASSERT_TRUE(count_attempt_durably(state_, state_.today.dips));
  give_back_attempt(state_, state_.today.creates);
  EXPECT_EQ(read_text("zorv_today.json"),
            fmt::format(R"({{"creates":0,"day":20454,"dips":1,"last_create_at":{},"pnl":0.0,)"
                        R"("spent":0.0}})",
                        kNow));
  // Not saved: not counted, so nothing may be sent.
  ASSERT_EQ(::mkdir("zorv_today.json.tmp", 0755), 0);
  EXPECT_FALSE(count_attempt_durably(state_, state_.today.creates));
  EXPECT_EQ(state_.today.creates, 0u);
}

TEST_F(SafetyFiles, AHeldDayLeavesTheFileAloneUntilItReadsOrTheDayEnds) {
  write_text("zorv_today.json", "{\"creates\":2,\"da");
  state_.today_hold = "held";
  state_.today_hold_day = kToday;
  EXPECT_FALSE(save_today(state_));
  EXPECT_EQ(release_today_hold(state_, kNow + 60), std::nullopt);
  EXPECT_EQ(read_text("zorv_today.json"), "{\"creates\":2,\"da");
  // Replaced by the operator: its totals are taken.
  write_text("zorv_today.json", R"({"creates":2,"day":20454,"pnl":0,"spent":0.0001})");
  EXPECT_EQ(release_today_hold(state_, kNow + 120),
            "zorv_today.json reads again: ZORV takes today's totals from it (2 creates) and new "
            "NiceHash orders, top-ups and raises are allowed again");
  EXPECT_FALSE(state_.today_hold);
  EXPECT_EQ(state_.today.creates, 2u);
  // The next UTC day ends a hold whatever the file holds.
  state_.today_hold = "held";
  write_text("zorv_today.json", "x");
  EXPECT_EQ(release_today_hold(state_, kNow + 120), std::nullopt);
  EXPECT_TRUE(release_today_hold(state_, (kToday + 1) * 86400));
  EXPECT_FALSE(state_.today_hold);
}

TEST_F(SafetyFiles, SaveTodayWritesCompactSortedAndSurvivesRestart) {
  state_.today.spent = 0.001;
  state_.today.pnl = -0.0005;
  state_.today.creates = 2;
  ASSERT_TRUE(save_today(state_));
  EXPECT_EQ(read_text("zorv_today.json"),
            R"({"creates":2,"day":20454,"pnl":-0.0005,"spent":0.001})");
  EXPECT_FALSE(file_exists("zorv_today.json.tmp"));

  SafetyState restarted = new_safety_state(kNow);
  load_today(restarted);
  EXPECT_DOUBLE_EQ(restarted.today.spent, 0.001);
  EXPECT_DOUBLE_EQ(restarted.today.pnl, -0.0005);
  EXPECT_EQ(restarted.today.creates, 2u);
}

TEST_F(SafetyFiles, SaveTodayWritesNullForNotFinite) {
  state_.today.spent = std::numeric_limits<double>::infinity();
  state_.today.pnl = std::nan("");
  ASSERT_TRUE(save_today(state_));
  EXPECT_EQ(read_text("zorv_today.json"), R"({"creates":0,"day":20454,"pnl":null,"spent":null})");
}

TEST_F(SafetyFiles, SavingTheSameTotalsAgainStillPutsBackAFileChangedByHand) {
  state_.today.creates = 1;
  ASSERT_TRUE(save_today(state_));
  const std::string saved = R"({"creates":1,"day":20454,"pnl":0.0,"spent":0.0})";
  EXPECT_EQ(read_text("zorv_today.json"), saved);
  struct Case {
    const char* what;
    std::function<void()> change;  // none: the file is left as saved
  };
  const std::vector<Case> cases = {
      {"left as saved", [] {}},
      {"edited by hand", [] { write_text("zorv_today.json", R"({"creates":0,"day":20454})"); }},
      {"same length, other bytes",
       [] { write_text("zorv_today.json", R"({"creates":9,"day":20454,"pnl":0.0,"spent":0.0})"); }},
      {"deleted", [] { ::unlink("zorv_today.json"); }},
      {"opened to others", [] { ASSERT_EQ(::chmod("zorv_today.json", 0644), 0); }},
  };
  for (const Case& c : cases) {
    c.change();
    ASSERT_TRUE(save_today(state_)) << c.what;
    EXPECT_EQ(read_text("zorv_today.json"), saved) << c.what;
    EXPECT_EQ(file_mode("zorv_today.json"), 0600u) << c.what;
    EXPECT_FALSE(file_exists("zorv_today.json.tmp")) << c.what;
  }
  // New totals are written.
  state_.today.creates = 2;
  ASSERT_TRUE(save_today(state_));
  EXPECT_EQ(read_text("zorv_today.json"), R"({"creates":2,"day":20454,"pnl":0.0,"spent":0.0})");
}

TEST_F(SafetyFiles, FailedSaveKeepsTheOldTotals) {
  state_.today.spent = 0.25;
  ASSERT_TRUE(save_today(state_));
  ASSERT_EQ(::mkdir("zorv_today.json.tmp", 0755), 0);  // the temporary file cannot be made
  state_.today.spent = 0.5;
  EXPECT_FALSE(save_today(state_));
  SafetyState restarted = new_safety_state(kNow);
  load_today(restarted);
  EXPECT_DOUBLE_EQ(restarted.today.spent, 0.25);
}

// Run as a child process by the test below: saves growing totals until it is killed.
TEST(SafetyChild, SaveLoop) {
  if (!env_get("ZORV_TEST_SAFETY_CHILD")) GTEST_SKIP() << "child process only";
  SafetyState s = new_safety_state(kNow);
  for (uint32_t i = 1;; ++i) {
    s.today.creates = i;
    s.today.spent = i * 0.0001;
    (void)save_today(s);
  }
}

TEST_F(SafetyFiles, ProcessKilledDuringSavesLeavesAWholeFile) {
  const std::string self = test::self_exe();
  ASSERT_FALSE(self.empty());
  for (int round = 0; round < 3; ++round) {
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(300);
    options.working_dir = dir_.path();
    auto env = minimal_environment();
    env.push_back("ZORV_TEST_SAFETY_CHILD=1");
    options.env = env;
    auto run = run_process({self, "--gtest_filter=SafetyChild.SaveLoop"}, options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->timed_out);
    SafetyState restarted = new_safety_state(kNow);
    load_today(restarted);
    EXPECT_GT(restarted.today.creates, 0u) << read_text("zorv_today.json");
    EXPECT_DOUBLE_EQ(restarted.today.spent, restarted.today.creates * 0.0001);
  }
}

TEST_F(SafetyFiles, PlacedListKeepsTheNewest50) {
  for (int i = 1; i <= 51; ++i) save_nh_placed(state_, "order-" + std::to_string(i));
  ASSERT_EQ(state_.placed.orders.size(), 50u);
  EXPECT_EQ(state_.placed.orders.front(), "order-2");
  EXPECT_EQ(state_.placed.orders.back(), "order-51");

  SafetyState restarted = new_safety_state(kNow);
  load_nh_placed(restarted);
  EXPECT_EQ(restarted.placed.orders, state_.placed.orders);
  EXPECT_FALSE(restarted.placed_read_warning);
}

TEST_F(SafetyFiles, PlacedListIgnoresDuplicatesQuestionMarkAndEmpty) {
  save_nh_placed(state_, "a");
  EXPECT_EQ(read_text("zorv_nh_placed.json"), R"({"orders":["a"]})");
  ::unlink("zorv_nh_placed.json");
  save_nh_placed(state_, "a");
  save_nh_placed(state_, "?");
  save_nh_placed(state_, "");
  EXPECT_FALSE(file_exists("zorv_nh_placed.json"));  // nothing was written
  EXPECT_EQ(state_.placed.orders, std::vector<std::string>{"a"});
}

TEST_F(SafetyFiles, OnlyPlainOrderIdsAreStoredOrRead) {
  for (const char* id : {"../x", "a/b", "id?y=1", "a b", "a\nb", "\u00e9", "x%2F"}) {
    save_nh_placed(state_, id);
    EXPECT_TRUE(state_.placed.orders.empty()) << id;
  }
  EXPECT_FALSE(std::filesystem::exists("zorv_nh_placed.json"));
  save_nh_placed(state_, "Ab-09");
  EXPECT_EQ(state_.placed.orders, (std::vector<std::string>{"Ab-09"}));
  ASSERT_TRUE(write_through_tmp("zorv_nh_placed.json",
                                R"({"orders":["good-1","../evil","a b","good-2"]})"));
  load_nh_placed(state_);
  EXPECT_EQ(state_.placed.orders, (std::vector<std::string>{"good-1", "good-2"}));
}

TEST_F(SafetyFiles, ADanglingKillFlagLinkCountsAsTripped) {
  ASSERT_EQ(::symlink("nowhere/at/all", "zorv_KILLED.flag"), 0);
  EXPECT_TRUE(KillSwitchFlag::exists());
  ASSERT_TRUE(KillSwitchFlag::read_text().has_value());
  EXPECT_EQ(*KillSwitchFlag::read_text(), "");
  EXPECT_TRUE(load_kill_flag_at_start(state_));
  EXPECT_TRUE(state_.kill_reason.has_value());
  ASSERT_EQ(::unlink("zorv_KILLED.flag"), 0);
  EXPECT_FALSE(KillSwitchFlag::read_text().has_value());
}

TEST_F(SafetyFiles, LoadPlacedTable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<std::string> orders;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, {}, std::nullopt},
      {"orders not a list",
       R"({"orders": "x"})",
       {},
       "zorv_nh_placed.json is damaged (not the list ZORV writes)"},
      {"not JSON", "[[", {}, "zorv_nh_placed.json is damaged (not the list ZORV writes)"},
      {"no orders key",
       R"({"ids":[]})",
       {},
       "zorv_nh_placed.json is damaged (not the list ZORV writes)"},
      {"non-texts skipped", R"({"orders":["a",1,null,"b"]})", {"a", "b"}, std::nullopt},
      {"not UTF-8",
       "{\"orders\":[\"\xff\"]}",
       {},
       "zorv_nh_placed.json could not be read (invalid data)"},
  };
  for (const auto& c : cases) {
    ::unlink("zorv_nh_placed.json");
    if (c.file) write_text("zorv_nh_placed.json", *c.file);
    SafetyState s = new_safety_state(kNow);
    load_nh_placed(s);
    EXPECT_EQ(s.placed.orders, c.orders) << c.name;
    EXPECT_EQ(s.placed_read_warning, c.warning) << c.name;
  }
}

TEST_F(SafetyFiles, LoadPlacedTakesALongListWhole) {
  std::string file = R"({"orders":[)";
  for (int i = 0; i < 60; ++i) file += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  write_text("zorv_nh_placed.json", file + "]}");
  load_nh_placed(state_);
  EXPECT_EQ(state_.placed.orders.size(), 60u);
}

TEST_F(SafetyFiles, UnreadablePlacedFileSaysWhy) {
  ASSERT_EQ(::mkdir("zorv_nh_placed.json", 0755), 0);
  load_nh_placed(state_);
  EXPECT_EQ(state_.placed_read_warning,
            "zorv_nh_placed.json could not be read (it is not a regular file)");
}

TEST_F(SafetyFiles, FailedPlacedSavesWarnOnce) {
  ASSERT_EQ(::mkdir("zorv_nh_placed.json.tmp", 0755), 0);
  save_nh_placed(state_, "a");
  EXPECT_TRUE(state_.placed_write_warned);
  EXPECT_EQ(state_.placed_write_warning,
            "zorv_nh_placed.json could not be written (is a directory) - ZORV still knows its "
            "NiceHash orders in this run, and by their worker names after a restart; check that "
            "ZORV's folder is writable");
  state_.placed_write_warning.reset();  // the engine takes it when it announces it
  save_nh_placed(state_, "b");
  EXPECT_FALSE(state_.placed_write_warning);
  EXPECT_EQ(state_.placed.orders, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SafetyFiles, KillCancelNoteSurvivesRestartAndClears) {
  write_text("zorv_KILLED.flag", "daily loss at 2026-01-01T01:00:00+00:00");
  ASSERT_TRUE(note_kill_cancel_due(state_, true, false, kNow));
  EXPECT_TRUE(state_.kill_cancel.is_due());
  EXPECT_EQ(read_text("zorv_kill_cancel_due.json"),
            R"({"about_money":true,"due_since":1767229200,"nicehash_live":false})");

  SafetyState restarted = new_safety_state(kNow);
  EXPECT_EQ(load_kill_state(restarted), std::nullopt);
  ASSERT_TRUE(restarted.kill_cancel.is_due());
  EXPECT_TRUE(restarted.kill_cancel.about_money);
  EXPECT_FALSE(restarted.kill_cancel.nicehash_live);

  clear_kill_cancel_due(restarted);
  EXPECT_TRUE(restarted.kill_cancel.is_done());
  EXPECT_FALSE(file_exists("zorv_kill_cancel_due.json"));
  clear_kill_cancel_due(restarted);  // a missing note is fine
  EXPECT_TRUE(restarted.kill_cancel.is_done());
}

TEST_F(SafetyFiles, FailedKillCancelNoteStillMarksDue) {
  ASSERT_EQ(::mkdir("zorv_kill_cancel_due.json.tmp", 0755), 0);
  EXPECT_FALSE(note_kill_cancel_due(state_, false, true, kNow));
  EXPECT_TRUE(state_.kill_cancel.is_due());
  EXPECT_TRUE(state_.kill_cancel.nicehash_live);
}

// A note that cannot be read used to leave the cancels undone ("NOT carried out"); it now means
// they are due: the copy is kept, named, and a good note takes its place.
TEST_F(SafetyFiles, LoadKillStateTable) {
  const std::string tail =
      " - the kill switch's NiceHash cancels from before the restart are taken as due, not done: "
      "ZORV cancels its own NiceHash orders now (from an order list read this minute)";
  const std::string no_flag_tail =
      " - the kill switch is not tripped (no zorv_KILLED.flag), so no cancel is due";
  const std::string note = "zorv_kill_cancel_due.json";
  struct Case {
    const char* name;
    bool flag;
    std::optional<std::string> note;     // "<dir>", "<fifo>", "<link>", "<huge>": what lies there
    std::optional<std::string> warning;  // its start; the copy's name and the tail follow
    bool due;
    bool note_left;
  };
  const std::string damaged = note + " is damaged (not the note ZORV writes)";
  const Case cases[] = {
      {"nothing", true, std::nullopt, std::nullopt, false, false},
      {"stale note without flag is deleted", false,
       R"({"about_money":true,"due_since":1,"nicehash_live":true})", std::nullopt, false, false},
      {"good note", true, R"({"about_money":false,"nicehash_live":true,"x":1})", std::nullopt, true,
       true},
      {"note lacking nicehash_live", true, R"({"about_money":true,"due_since":1})", damaged, true,
       true},
      {"note not JSON", true, "{", damaged, true, true},
      {"NaN", true, R"({"about_money":true,"due_since":NaN,"nicehash_live":true})", damaged, true,
       true},
      {"a key twice", true, R"({"about_money":true,"nicehash_live":true,"nicehash_live":false})",
       damaged, true, true},
      {"note not UTF-8", true, "\xff", note + " could not be read (invalid data)", true, true},
      {"note a folder", true, "<dir>", note + " could not be read (", true, true},
      {"note a FIFO", true, "<fifo>", note + " could not be read (", true, true},
      {"note too large", true, "<huge>", note + " could not be read (", true, true},
      {"note a link", true, "<link>", note + " is a symbolic link, which ZORV does not follow",
       true, true},
      {"damaged note without flag", false, "{", damaged, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink("zorv_KILLED.flag");
    std::filesystem::remove_all(note);
    for (const std::string& copy : damaged_copies(note)) std::filesystem::remove_all(copy);
    if (c.flag) write_text("zorv_KILLED.flag", "x");
    if (c.note == "<dir>") {
      ASSERT_EQ(::mkdir(note.c_str(), 0755), 0);
    } else if (c.note == "<fifo>") {
      ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
    } else if (c.note == "<link>") {
      write_text("elsewhere.json", R"({"about_money":false,"nicehash_live":false})");
      std::filesystem::create_symlink("elsewhere.json", note);
    } else if (c.note == "<huge>") {
      write_text(note, std::string(kStateFileMaxBytes + 1, ' '));
    } else if (c.note) {
      write_text(note, *c.note);
    }
    SafetyState s = new_safety_state(kNow);
    const std::optional<std::string> warning = load_kill_state(s);
    ASSERT_EQ(warning.has_value(), c.warning.has_value()) << warning.value_or("");
    if (warning) {
      EXPECT_TRUE(warning->starts_with(*c.warning)) << *warning;
      EXPECT_TRUE(warning->ends_with(c.flag ? tail : no_flag_tail)) << *warning;
      const std::vector<std::string> copies = damaged_copies(note);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_NE(warning->find(", kept as " + copies[0] + " - "), std::string::npos) << *warning;
      if (c.note && c.note->front() != '<') {
        EXPECT_EQ(read_text(copies[0]), *c.note);
      }
    }
    EXPECT_EQ(s.kill_cancel.is_due(), c.due);
    if (c.due && warning) {
      EXPECT_TRUE(s.kill_cancel.about_money);
      EXPECT_TRUE(s.kill_cancel.nicehash_live);
      // A good note in its place: a crash before the cancels are done finds them due again.
      SafetyState again = new_safety_state(kNow);
      EXPECT_EQ(load_kill_state(again), std::nullopt);
      EXPECT_TRUE(again.kill_cancel.is_due());
    }
    if (!c.due) {
      EXPECT_TRUE(s.kill_cancel.is_none());
    }
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(note)), c.note_left);
  }
}

TEST_F(SafetyFiles, KillFlagFromAPreviousRunTripsAtStartWithoutRewriting) {
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    std::optional<std::string> reason;
  };
  const std::string suffix = " (from a previous run - delete zorv_KILLED.flag to resume)";
  const Case cases[] = {
      {"no flag", std::nullopt, std::nullopt},
      {"reason trimmed", "  daily loss passed at 2026-01-01T00:00:00+00:00 \r\n",
       "daily loss passed at 2026-01-01T00:00:00+00:00" + suffix},
      {"empty flag still trips", "", suffix},
      {"unreadable text still trips", "\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD" + suffix},
      {"not nested again", "x" + suffix, "x" + suffix},
  };
  for (const auto& c : cases) {
    ::unlink("zorv_KILLED.flag");
    if (c.flag) write_text("zorv_KILLED.flag", *c.flag);
    SafetyState s = new_safety_state(kNow);
    EXPECT_EQ(load_kill_flag_at_start(s), c.reason.has_value()) << c.name;
    ASSERT_EQ(s.kill_reason.has_value(), c.reason.has_value()) << c.name;
    if (c.reason) {
      EXPECT_EQ(s.kill_reason->text, *c.reason) << c.name;
      EXPECT_TRUE(s.kill_reason->about_money) << c.name;
      EXPECT_TRUE(s.kill_reason->from_previous_run) << c.name;
      EXPECT_EQ(read_text("zorv_KILLED.flag"), *c.flag) << c.name;
    }
  }
}

TEST_F(SafetyFiles, KillFlagIsWrittenAsOneLine) {
  ASSERT_TRUE(KillSwitchFlag::write("daily loss\npassed", "2026-01-01T00:00:00+00:00"));
  EXPECT_EQ(read_text("zorv_KILLED.flag"), "daily loss passed at 2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(KillSwitchFlag::exists());
  ::unlink("zorv_KILLED.flag");
  EXPECT_FALSE(KillSwitchFlag::exists());
  EXPECT_EQ(KillSwitchFlag::read_text(), std::nullopt);
}

TEST(SafetyRolling, HourWindowKeepsExactly3600) {
  RollingWindow w;
  EXPECT_EQ(rolling_hour_sum(w, kNow).count, 0u);
  push_rolling_sample(w, kNow - 3601, 1.0);
  push_rolling_sample(w, kNow - 3600, 2.0);
  push_rolling_sample(w, kNow - 10, 4.0);
  RollingSum s = rolling_hour_sum(w, kNow);
  EXPECT_EQ(s.count, 2u);
  EXPECT_DOUBLE_EQ(s.sum, 6.0);
  EXPECT_EQ(w.samples.size(), 2u);
  s = rolling_hour_sum(w, kNow + 4000);
  EXPECT_EQ(s.count, 0u);
  EXPECT_DOUBLE_EQ(s.sum, 0.0);
}

TEST(SafetyHolds, AuditOutranksOwnHoldButNotTheCycleHold) {
  AuditHealth failing;
  failing.last_error = "disk full";
  failing.lost = 0;
  const std::string audit =
      "the audit record can't be written (disk full), so no new orders, rentals, raises, "
      "re-bids, dip orders, top-ups or refills on any market until it can; nothing is cancelled";
  struct Case {
    const char* name;
    OrderHolds holds;
    std::optional<AuditHealth> health;
    std::optional<std::string> with_audit, order;
  };
  const Case cases[] = {
      {"cycle hold wins", {"cycle", "own"}, failing, "cycle", "cycle"},
      {"audit over own hold", {std::nullopt, "own"}, failing, audit, audit},
      {"own hold alone", {std::nullopt, "own"}, std::nullopt, std::nullopt, "own"},
      {"nothing", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hold_reason_with_audit(c.holds, c.health), c.with_audit) << c.name;
    EXPECT_EQ(order_hold_reason(c.holds, c.health), c.order) << c.name;
  }
}

TEST(SafetyLossTexts, WarningAbove75PercentOncePerDay) {
  int64_t last_day = 0;
  EXPECT_EQ(loss_warning_text({-0.00075, 0, 0, 0, 0, 0}, 0.001, false, kNow, last_day),
            std::nullopt);
  EXPECT_EQ(last_day, 0);
  auto text = loss_warning_text({-0.0005, -0.0003, 0, 0, 0, 0}, 0.001, false, kNow, last_day);
  EXPECT_EQ(
      text,
      "Today's loss across all markets is 80,000 sats, 80% of your 100,000-sat daily loss cap "
      "(NiceHash -50,000 sats, MRR -30,000 sats, Clore 0 sats, Vast 0 sats, OctaSpace 0 sats, "
      "Salad 0 sats). At the cap "
      "the kill switch stops every market and cancels the NiceHash orders and the Braiins "
      "bid ZORV placed. To change the cap: ZORV_MAX_DAILY_LOSS_SATS in zorv.env.");
  EXPECT_EQ(last_day, kToday);
  EXPECT_EQ(loss_warning_text({-0.0009, 0, 0, 0, 0, 0}, 0.001, false, kNow + 60, last_day),
            std::nullopt);
  EXPECT_TRUE(loss_warning_text({-0.0009, 0, 0, 0, 0, 0}, 0.001, false, kNow + 86400, last_day));
}

TEST(SafetyLossTexts, WarningNoneWhenTrippedCapOffOrAboveCap) {
  int64_t last_day = 0;
  const MarketDayResults nan_and_loss = {-0.0008, std::nan(""), 0, 0, 0, 0};
  EXPECT_EQ(loss_warning_text(nan_and_loss, 0.001, true, kNow, last_day), std::nullopt);
  EXPECT_EQ(loss_warning_text(nan_and_loss, 0.0, false, kNow, last_day), std::nullopt);
  EXPECT_EQ(loss_warning_text({-0.0011, 0, 0, 0, 0, 0}, 0.001, false, kNow, last_day),
            std::nullopt);
  EXPECT_EQ(last_day, 0);
  EXPECT_TRUE(loss_warning_text(nan_and_loss, 0.001, false, kNow, last_day));
}

TEST(SafetyLossTexts, CapTextOnlyAboveTheCap) {
  EXPECT_EQ(loss_cap_text({-0.001, 0, 0, 0, 0, 0}, 0.001), std::nullopt);
  EXPECT_EQ(loss_cap_text({-0.002, 0, 0, 0, 0, 0}, 0), std::nullopt);
  EXPECT_EQ(loss_cap_text({-0.0012, -0.0005, 0.0002, std::nan(""), 0, 0}, 0.001),
            "daily loss across all markets 0.00150000 BTC passed the 0.00100000 cap (NiceHash "
            "-0.00120000, MRR -0.00050000, Clore +0.00020000, Vast +nan, OctaSpace +0.00000000, "
            "Salad +0.00000000)");
}

TEST(SafetyJson, CollectStringsAndErrorWords) {
  auto arr = parse_json(R"(["a", 1, {"b":2}, "c", null])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(collect_json_strings(*arr), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(io_error_kind_words("Permission denied (os error 13)"), "permission denied");
  EXPECT_EQ(io_error_kind_words("No such file or directory (os error 2)"), "entity not found");
  EXPECT_EQ(io_error_kind_words("something else"), "something else");
}

}  // namespace
}  // namespace zorv
