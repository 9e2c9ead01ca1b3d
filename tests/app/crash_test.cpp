/*
 * Checks what a fatal failure leaves behind (a failure text, a crash file, an events log line and
 * an exit code) and how the watchdog reports a main loop that stopped cycling. A real crash ends
 * its process, so the hook tests start this same binary again with a mode in its environment, then
 * read the files it left in a temporary folder. The watchdog is tested first as a plain check over
 * a table, then as a coroutine on a private io_context. The simulated clock and the loop heartbeat
 * outlive a single test, so the loop's fixture resets them.
 */
#include "app/crash.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/watchdog.hpp"
#include "core/clock.hpp"
#include "core/heartbeat.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::ScopedChdir;
using test::TempDir;
using test::write_text;

// Both constants name the same instant and must change together. The half second shows that
// milliseconds reach the written time; dividing by 1000 for the heartbeat drops it.
constexpr int64_t kSimStartMs = 1767225600500;  // 2026-01-01T00:00:00.500+00:00
constexpr const char* kSimStartText = "2026-01-01T00:00:00.500+00:00";

TEST(CrashText, MessageLocationAndCut) {
  EXPECT_EQ(crash_failure_text({"boom", "src/gpu.cpp", 42}), "boom at src/gpu.cpp:42");
  EXPECT_EQ(crash_failure_text({"", "src/gpu.cpp", 7}), "unknown error at src/gpu.cpp:7");
  // 399 ASCII characters and then a two-byte character: it is kept whole at 400.
  std::string message(399, 'x');
  // The two bytes C3 A9 are one character, so the kept text is 400 characters but 401 bytes. A cut
  // at 400 bytes would split it and leave invalid UTF-8.
  message += "\xC3\xA9 and more";
  std::string cut = crash_failure_text({message, "f.cpp", 1});
  EXPECT_EQ(count_chars(cut), 400u);
  EXPECT_EQ(cut, std::string(399, 'x') + "\xC3\xA9");
}

TEST(CrashText, FailureOfException) {
  // FatalError carries its own source location, so the fallback name "t" must not appear in the
  // result.
  auto located = failure_of_exception(
      std::make_exception_ptr(FatalError("bad state", std::source_location::current())), "t");
  EXPECT_EQ(located.message, "bad state");
  EXPECT_NE(located.file.find("crash_test.cpp"), std::string::npos);
  EXPECT_GT(located.line, 0u);

  auto plain = failure_of_exception(std::make_exception_ptr(std::runtime_error("x")), "gpu");
  EXPECT_EQ(crash_failure_text(plain), "x at gpu:0");
  auto other = failure_of_exception(std::make_exception_ptr(42), "");
  EXPECT_EQ(crash_failure_text(other), "unknown error at unknown:0");
}

class CrashReport : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_ because it is built from that folder's path. The relative file names in
  // these tests resolve there.
  ScopedChdir cd_{dir_.path()};
};

// Only the returned text is trimmed; the moved file keeps its spaces and newline. An older last
// report is replaced, and a second take finds nothing, so a crash is reported once.
TEST_F(CrashReport, TakeMovesTheReportAndTrims) {
  write_text("zorv_crash_last.txt", "older");
  write_text("zorv_crash.txt", "  2026-01-01T00:00:00+00:00 boom at a.cpp:1\n");
  EXPECT_EQ(take_crash_report(), "2026-01-01T00:00:00+00:00 boom at a.cpp:1");
  EXPECT_FALSE(file_exists("zorv_crash.txt"));
  EXPECT_EQ(read_text("zorv_crash_last.txt"), "  2026-01-01T00:00:00+00:00 boom at a.cpp:1\n");
  EXPECT_EQ(take_crash_report(), std::nullopt);
}

TEST_F(CrashReport, NoneWhenAbsentOrNotText) {
  EXPECT_EQ(take_crash_report(), std::nullopt);
  // The byte FF never occurs in UTF-8, so the report cannot be read as text. It then stays where
  // it was instead of being moved.
  write_text("zorv_crash.txt", "bad \xff");
  EXPECT_EQ(take_crash_report(), std::nullopt);
  EXPECT_TRUE(file_exists("zorv_crash.txt"));
  EXPECT_FALSE(file_exists("zorv_crash_last.txt"));
}

TEST_F(CrashReport, CutAt400Characters) {
  write_text("zorv_crash.txt", std::string(500, 'y'));
  EXPECT_EQ(take_crash_report(), std::string(400, 'y'));
}

// The crash modes run in a child copy of this test binary, started by the tests below.
Task<void> failing_task(std::string mode) {
  co_await yield_once();
  if (mode == "task") throw std::runtime_error("gpu venue broke");
  if (mode == "task-fatal") fatal_error("rental state lost");
  if (mode == "task-empty") throw std::runtime_error("");
  // Taken by "task-long", and by any other mode not matched above.
  throw std::runtime_error(std::string(395, 'z') + "\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(CrashChild, Run) {
  // In an ordinary run of the whole binary the variable is unset, so this test skips instead of
  // crashing the process.
  auto mode = env_get("ZORV_TEST_CRASH_CHILD");
  if (!mode) GTEST_SKIP() << "child process only";
  // Set before any handler is installed, so that the time in the crash records is known to the
  // parent.
  set_sim_clock_ms(kSimStartMs);
  // This mode must end before install_crash_hook runs, since it tests a failure that comes earlier
  // than the hook.
  if (*mode == "early") {
    install_early_fatal_handler();
    std::terminate();
  }
  install_crash_hook();
  if (*mode == "terminate") std::terminate();
  if (*mode == "segv") ::raise(SIGSEGV);
  if (*mode == "abort") std::abort();
  run_runtime([m = *mode]() -> Task<int> {
    spawn_task(failing_task(m), "gpu_watch_task");
    // The main task has to stay alive while the spawned one fails. Its 30 s are longer than the
    // parent's 20 s limit, so a failure that does not end the process runs into that limit instead
    // of a normal return.
    co_await sleep_real(std::chrono::seconds(30));
    co_return 0;
  });
  ADD_FAILURE() << "the child did not crash";
}

struct ChildRun {
  // The default differs from both expected codes, 70 and 101, so a child that could not be started
  // fails the caller's check.
  int exit_code = -1;
  std::string err;
};

ChildRun run_crash_child(const std::string& mode, const std::string& dir) {
  const std::string self = test::self_exe();
  if (self.empty()) return {};
  ProcessOptions options;
  options.timeout = std::chrono::seconds(20);
  // The crash file and events log have relative names, so the child writes them in the caller's
  // folder.
  options.working_dir = dir;
  auto env = minimal_environment();
  env.push_back("ZORV_TEST_CRASH_CHILD=" + mode);
  options.env = env;
  // The filter keeps the child to the one crashing test; without it the child would run the parent
  // tests too and start children of its own.
  auto run = run_process({self, "--gtest_filter=CrashChild.Run"}, options);
  if (!run) return {-1, run.error()};
  return {run->exit_code, run->err};
}

TEST(CrashHook, FatalFailuresEndWith70AndBothRecords) {
  struct Case {
    const char* mode;
    std::string text;  // the crash file's failure text; empty: only its start is checked
    std::string starts;
  };
  // Cases that carry a source location or signal details check only the start of the text, so that
  // moving a line of code does not break them.
  const Case cases[] = {
      {"task", "gpu venue broke at gpu_watch_task:0", ""},
      {"task-empty", "unknown error at gpu_watch_task:0", ""},
      {"task-fatal", "", "rental state lost at "},
      {"terminate", "unknown error at unknown:0", ""},
      {"segv", "", "fatal signal SIGSEGV"},
      {"abort", "", "fatal signal SIGABRT"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one child's crash file and log from passing for the next
    // one's.
    TempDir dir;
    ChildRun run = run_crash_child(c.mode, dir.path());
    EXPECT_EQ(run.exit_code, 70) << c.mode << ": " << run.err;
    ASSERT_TRUE(file_exists(dir.file("zorv_crash.txt"))) << c.mode;
    std::string crash = read_text(dir.file("zorv_crash.txt"));
    const std::string head = std::string(kSimStartText) + " ";
    ASSERT_TRUE(crash.starts_with(head)) << crash;
    std::string text = crash.substr(head.size());
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text) << c.mode;
    }
    if (!c.starts.empty()) {
      EXPECT_TRUE(text.starts_with(c.starts)) << c.mode << ": " << text;
    }
    // The expected line is built from the text read out of the crash file, so both records must
    // agree even where only the start of that text is known.
    EXPECT_EQ(read_text(dir.file("zorv_events.log")),
              head + "ZORV CRASHED: " + text + " - stopping so the watchdog restarts it cleanly\n")
        << c.mode;
    EXPECT_FALSE(file_exists(dir.file("zorv_crash.txt.tmp"))) << c.mode;
  }
}

TEST(CrashHook, LongMessageIsCutAt400Characters) {
  TempDir dir;
  ChildRun run = run_crash_child("task-long", dir.path());
  EXPECT_EQ(run.exit_code, 70) << run.err;
  std::string crash = read_text(dir.file("zorv_crash.txt"));
  std::string text = crash.substr(std::string(kSimStartText).size() + 1);
  EXPECT_EQ(count_chars(text), 400u);
  // 395 z and three two-byte characters make 398, so the limit of 400 leaves room for just " a"
  // from " at gpu_watch_task:0". The limit therefore covers message and location together.
  EXPECT_EQ(text, std::string(395, 'z') + "\xC3\xA9\xC3\xA9\xC3\xA9 a");
}

// With only the early handler in place the failure goes to stderr and the exit code is 101, not
// 70, and no crash file is written.
TEST(CrashHook, BeforeInstallAFatalErrorExits101) {
  TempDir dir;
  ChildRun run = run_crash_child("early", dir.path());
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_NE(run.err.find("unknown error"), std::string::npos) << run.err;
  EXPECT_FALSE(file_exists(dir.file("zorv_crash.txt")));
}

TEST(Watchdog, CheckTable) {
  struct Case {
    const char* name;
    bool reported_before;
    int64_t heartbeat, now;
    std::optional<std::string> text;
    bool reported_after;
  };
  const std::string stuck5 =
      "ZORV's main loop has not cycled for 5 min: it may be stuck. Check the ZORV terminal, or "
      "restart it (Ctrl+C in the terminal, then ./zorv).";
  const std::string stuck16 =
      "ZORV's main loop has not cycled for 16 min: it may be stuck. Check the ZORV terminal, or "
      "restart it (Ctrl+C in the terminal, then ./zorv).";
  // An age of 300 s is the first to count as stuck, and minutes are rounded down: 1000 s is 16
  // min. A heartbeat of 0 means no cycle yet; it raises no alarm, but it does clear an earlier
  // report.
  const Case cases[] = {
      {"299 s: nothing", false, 1000, 1299, std::nullopt, false},
      {"300 s: stuck, 5 min", false, 1000, 1300, stuck5, true},
      {"1000 s: 16 min", false, 1000, 2000, stuck16, true},
      {"still stuck: no repeat", true, 1000, 5000, std::nullopt, true},
      {"cycling again", true, 4990, 5000, "ZORV's main loop is cycling again.", false},
      {"never cycled", false, 0, 100000, std::nullopt, false},
      {"never cycled after a report", true, 0, 100000, "ZORV's main loop is cycling again.", false},
  };
  for (const auto& c : cases) {
    WatchdogState state{c.reported_before};
    // The check updates the state it is given and returns an alert only when that state changes,
    // which is why a loop that stays stuck is reported once.
    auto alert = watchdog_check(state, c.heartbeat, c.now);
    ASSERT_EQ(alert.has_value(), c.text.has_value()) << c.name;
    if (alert) {
      EXPECT_EQ(alert->text, *c.text) << c.name;
      EXPECT_EQ(alert->stuck, c.reported_after) << c.name;
    }
    EXPECT_EQ(state.stuck_reported, c.reported_after) << c.name;
  }
}

TEST(Watchdog, PushRequestHeaders) {
  auto stuck = watchdog_push_request({true, "stuck"}, OutboundUrl::as_set("http://127.0.0.1:1/t"));
  EXPECT_EQ(stuck.method, "POST");
  EXPECT_EQ(stuck.body, "stuck");
  EXPECT_EQ(stuck.headers,
            (HttpHeaders{{"Title", "ZORV"}, {"Priority", "high"}, {"Tags", "rotating_light"}}));
  auto clear = watchdog_push_request({false, "ok"}, OutboundUrl::as_set("http://127.0.0.1:1/t"));
  EXPECT_EQ(clear.headers,
            (HttpHeaders{{"Title", "ZORV"}, {"Priority", "default"}, {"Tags", "bird"}}));
}

class WatchdogLoop : public ::testing::Test {
 protected:
  // The clock and heartbeat are shared by the whole process, so a value left here would reach
  // later tests.
  void TearDown() override {
    set_sim_clock_ms(0);
    store_loop_heartbeat(0);
  }
  // Runs the loop for the given passes on a private context.
  void run_passes(WatchdogState& state, WatchdogOptions options) {
    boost::asio::io_context ctx;
    auto client = HttpClient::create();
    ASSERT_TRUE(client) << client.error();
    SharedHttpClient shared = *client;
    // ctx.run() returns only when the loop has finished, so the options must limit its passes. The
    // handler rethrows so that an exception in the loop leaves ctx.run() and fails the test.
    boost::asio::co_spawn(ctx, run_watchdog(shared, std::move(options), state),
                          [](std::exception_ptr e) {
                            if (e) std::rethrow_exception(e);
                          });
    ctx.run();
  }
  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
};

TEST_F(WatchdogLoop, AlertsOnceWhenStuckAndOnceWhenCyclingAgain) {
  test::ScriptedServer ntfy;
  ntfy.route("POST", "/", [](const test::ScriptedServer::Request&) {
    return test::ScriptedServer::Response{200, "{}"};
  });
  WatchdogOptions options;
  options.interval = std::chrono::milliseconds(1);
  options.max_passes = 2;
  options.topic = "zorv-alerts";
  const std::string base = ntfy.base_url();
  // The lambda holds its own copy of the base address, since the options are copied and then moved
  // into the coroutine.
  options.topic_url = [base](std::string_view topic) {
    return OutboundUrl::as_set(base + "/" + std::string(topic));
  };
  WatchdogState state;
  set_sim_clock_ms(kSimStartMs);
  // A heartbeat 400 s old is past the 300 s limit and reads as 6 min in the log.
  store_loop_heartbeat(kSimStartMs / 1000 - 400);
  run_passes(state, options);  // two passes, one stuck alert
  EXPECT_TRUE(state.stuck_reported);

  // The heartbeat is now current and the same state is passed on, so this pass sees a reported
  // loop that has recovered.
  store_loop_heartbeat(kSimStartMs / 1000);
  options.max_passes = 1;
  run_passes(state, options);
  EXPECT_FALSE(state.stuck_reported);

  EXPECT_EQ(read_text("zorv_events.log"),
            std::string(kSimStartText) +
                " ZORV's main loop has not cycled for 6 min: it may be stuck. Check the ZORV "
                "terminal, or restart it (Ctrl+C in the terminal, then ./zorv).\n" +
                kSimStartText + " ZORV's main loop is cycling again.\n");
  auto requests = ntfy.requests();
  // Three passes give two pushes, as the second pass found the stuck loop already reported.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/zorv-alerts");
  EXPECT_EQ(requests[0].header("Priority"), "high");
  EXPECT_EQ(requests[0].header("Tags"), "rotating_light");
  EXPECT_EQ(requests[0].header("Title"), "ZORV");
  EXPECT_EQ(requests[1].header("Priority"), "default");
  EXPECT_EQ(requests[1].body, "ZORV's main loop is cycling again.");
}

TEST_F(WatchdogLoop, EmptyTopicWritesTheLogButSendsNoPush) {
  WatchdogOptions options;
  options.interval = std::chrono::milliseconds(1);
  options.max_passes = 1;
  options.topic = "";
  // Shows that an empty topic stops the push before its address is even built, not merely before
  // it is sent.
  bool url_made = false;
  options.topic_url = [&url_made](std::string_view) {
    url_made = true;
    return OutboundUrl::as_set("http://127.0.0.1:9/");
  };
  WatchdogState state;
  set_sim_clock_ms(kSimStartMs);
  store_loop_heartbeat(kSimStartMs / 1000 - 300);
  run_passes(state, options);
  EXPECT_FALSE(url_made);
  EXPECT_NE(read_text("zorv_events.log").find("has not cycled for 5 min"), std::string::npos);
}

}  // namespace
}  // namespace zorv
