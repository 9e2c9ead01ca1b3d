// Black-box runs of a copy of zorv_demo beside a stand-in engine script, with the temporary
// folder inside the test folder, no browser, no colour and standard input closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "console_capture.hpp"
#include "engine_script.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv::demo {
namespace {

using test::joined_words;
using test::session_folders;
using test::write_engine_script;
using zorv::test::read_text;
using zorv::test::TempDir;

// Each test gets its own temporary folder with two parts: bin/ holds a copy of the demo program,
// and tmp/ is the TMPDIR the demo makes its session folders in. A test chooses the engine by
// writing a script into bin/ before it starts the demo. Nothing is shared between tests, so
// session_folders(tmp_dir()) finds only what this test's runs left behind.
class DemoRun : public ::testing::Test {
 protected:
  // The program is copied, not run where it was built, because the demo is tested with the engine
  // beside it and each test decides which engine that is, or that there is none. dir_ is built
  // before this body runs, so bin_dir() and tmp_dir() already work here. A failed create or copy
  // throws, and the test fails before its body starts.
  DemoRun() {
    std::filesystem::create_directories(bin_dir());
    std::filesystem::create_directories(tmp_dir());
    std::filesystem::copy_file(zorv::test::bin_path("zorv_demo"), bin_dir() / "zorv_demo");
    // A fresh claim of "another demo" keeps this one off port 8787, which tests running at the
    // same time may hold: it takes a port the system chooses.
    zorv::test::write_text((tmp_dir() / "zorv-demo-pelkat-8787.claim").string(), "");
  }
  std::filesystem::path bin_dir() const { return std::filesystem::path(dir_.path()) / "bin"; }
  std::filesystem::path tmp_dir() const { return std::filesystem::path(dir_.path()) / "tmp"; }

  // PATH is handed on from the test's own environment because the engine scripts call tools such
  // as sleep, seq and bash. HOME and TMPDIR both point into the test folder. NO_COLOR is what lets
  // the tests compare plain text and expect no escape bytes in the output.
  std::vector<std::string> environment() const {
    return {"PATH=" + env_get_raw("PATH").value_or("/usr/bin:/bin"),
            "HOME=" + dir_.path(),
            "TMPDIR=" + tmp_dir().string(),
            "NO_COLOR=1",
            "ZORV_DEMO_NO_BROWSER=1",
            "LANG=C.UTF-8"};
  }

  // Runs the demo to its end with the given arguments. A run that can't be made is recorded with
  // EXPECT, since a GoogleTest ASSERT can't be used in a function that returns a value; the caller
  // then gets an empty ProcessResult and its own checks go on.
  ProcessResult run(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env = environment();
    options.working_dir = dir_.path();
    options.timeout = std::chrono::seconds(120);
    std::vector<std::string> argv{(bin_dir() / "zorv_demo").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv, options);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : ProcessResult{};
  }

  TempDir dir_;
};

TEST_F(DemoRun, AnUnknownOptionEndsWithCodeTwo) {
  write_engine_script(bin_dir(), "exit 0");
  // "--Break" differs from the accepted "--break" only in its capital letter, so this also holds
  // that options are matched by exact case. "--help" is no option of the demo either and gets the
  // same answer.
  for (const char* option : {"--Break", "--help"}) {
    ProcessResult result = run({option});
    EXPECT_EQ(result.exit_code, 2) << option;
    // The whole output is compared, not searched, so a banner or any other extra line printed
    // before the refusal would fail here.
    EXPECT_EQ(joined_words(result.out),
              std::string("✖ The demo could not run: unknown option ") + option +
                  " (the demo takes no option, or --break [drill name | all] for the "
                  "try-to-break-it drills) Press Enter to close.")
        << result.out;
    // A refused option must leave no session folder, so the option has to be judged before the
    // folder is made.
    EXPECT_TRUE(session_folders(tmp_dir()).empty());
  }
}

// No engine script is written here, so bin/ holds only the demo itself. The search stops after the
// first sentence and leaves the rest of the message free to change.
TEST_F(DemoRun, AMissingEngineEndsWithCodeTwo) {
  ProcessResult result = run({});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(joined_words(result.out)
                .find("✖ The demo could not run: the sandbox engine zorv-sandbox is missing."),
            std::string::npos)
      << result.out;
}

TEST_F(DemoRun, AnEngineThatStopsAtOnceIsReportedAndDebriefed) {
  // The script writes zorv_events.log by a relative name, which works because the engine runs
  // inside the session folder. It puts one line in each place the demo collects from: the events
  // log, standard output and standard error. Exit code 3 differs from the demo's own codes 1 and
  // 2, so the two can't be mixed up.
  write_engine_script(bin_dir(),
                      "echo '2026-12-26T10:00:00Z the engine says hello' > zorv_events.log\n"
                      "echo 'ERROR: order book error: nothing' \n"
                      "echo 'broken' >&2\nexit 3");
  ProcessResult result = run({});
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  const std::string out = joined_words(result.out);
  // The order of the last log lines is part of the check: first the events log, then standard
  // error ("broken"), then standard output, although the script wrote to standard output before
  // standard error.
  EXPECT_NE(out.find("✖ The sandbox engine stopped early: the engine ended with exit code: 3 (the "
                     "market counted 0 order-book reads; the script has 1,320 cycles). Its last "
                     "log lines: 2026-12-26T10:00:00Z the engine says hello broken ERROR: order "
                     "book error: nothing"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("RESULT: A CHECK FAILED - see the red line(s) and the session logs"),
            std::string::npos);
  EXPECT_EQ(out.find("RESULT: ALL CHECKS PASSED"), std::string::npos);
  // Only the text up to the arrow is checked. The script ignores its arguments, so it also ends
  // with code 3 when it is called as the verifier and has no audit result to show.
  EXPECT_NE(out.find("zorv-sandbox --verify-audit  →  "), std::string::npos);

  // Seven check rows in the box.
  size_t rows = 0;
  // The rows are counted in the raw output because the box edge and the two spaces after the mark
  // tell a check row from other lines. Ticks and crosses are added up: this test fixes that all
  // seven checks are listed, not which of them pass.
  for (size_t at = result.out.find("║ ✔  "); at != std::string::npos;
       at = result.out.find("║ ✔  ", at + 1))
    ++rows;
  for (size_t at = result.out.find("║ ✖  "); at != std::string::npos;
       at = result.out.find("║ ✖  ", at + 1))
    ++rows;
  EXPECT_EQ(rows, 7u) << result.out;

  auto folders = session_folders(tmp_dir());
  // This has to be an ASSERT, since folders[0] is read below and an empty list would make that
  // undefined.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(result.out.find("  Session folder (kept, inspect it at will):\n  " +
                            folders[0].string() + "\n"),
            std::string::npos);
  for (const char* line :
       {"  zorv_audit.jsonl         hash-chained record of every money action (zorv-sandbox "
        "--verify-audit)\n",
        "  zorv_events.log          ZORV's own alerts and decisions, in plain English\n",
        "  standin_requests.log     every request ZORV sent, as the stand-in market received it\n",
        "  zorv_screen.txt          ZORV's console screen at the end of the session\n",
        "  zorv_console_errors.log  any line of ZORV's console that spoke of an error (empty if "
        "none)\n"})
    EXPECT_NE(result.out.find(line), std::string::npos) << line;
  EXPECT_TRUE(result.out.ends_with("\n  Press Enter to close.\n"));
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  // Only the line that speaks of an error is copied to this file. "broken" went to standard error
  // but names no error, so it must not appear.
  EXPECT_EQ(read_text((folders[0] / "zorv_console_errors.log").string()),
            "ERROR: order book error: nothing\n");
  EXPECT_TRUE(std::filesystem::exists(tmp_dir() / "zorv-demo-pelkat-8787.claim"));  // not its own
}

TEST_F(DemoRun, ACleanEndWithOneReadTooManyGetsTheEndNote) {
  // A bash engine that reads the order book 1,321 times, cancels an order of its own that is
  // gone, logs a trip, and ends cleanly; its verifier says the chain holds.
  write_engine_script(
      bin_dir(),
      "[ \"$1\" = --verify-audit ] && { echo 'AUDIT OK · zorv_audit.jsonl · 0 records'; exit 0; }\n"
      "exec bash -c '\n"
      "port=${ZORV_SIM_API##*:}\n"
      "ask() { exec 3<>/dev/tcp/127.0.0.1/$port || exit 5; printf \"$1\" >&3; cat <&3 "
      ">/dev/null; exec 3<&-; }\n"
      "book=\"GET /api2.nicehash.com/main/api/v2/hashpower/"
      "orderBook?algorithm=SHA256ASICBOOST&page=0&size=100 HTTP/1.1\\r\\nHost: x\\r\\nConnection: "
      "close\\r\\n\\r\\n\"\n"
      "for i in $(seq 1321); do ask \"$book\"; done\n"
      "ask \"DELETE /api2.nicehash.com/main/api/v2/hashpower/order/sbx-gone HTTP/1.1\\r\\nHost: "
      "x\\r\\nX-Time: 1800000100000\\r\\nConnection: close\\r\\n\\r\\n\"\n"
      "echo \"2027-01-15T08:42:30+00:00 KILL SWITCH: daily loss 0.00000101 BTC passed the "
      "0.00000100 cap - trading stopped until restart.\" > zorv_events.log\n"
      "exit 0'");
  auto env = environment();
  ProcessOptions options;
  options.env = env;
  // This test fills in its own ProcessOptions because run() can neither add a variable nor wait
  // longer than 120 seconds, and the script opens more than 1,300 connections one after another.
  options.env->push_back("ZORV_DEMO_FAST=1");
  options.working_dir = dir_.path();
  options.timeout = std::chrono::seconds(240);
  auto run = run_process({(bin_dir() / "zorv_demo").string()}, options);
  ASSERT_TRUE(run) << run.error();
  const std::string out = joined_words(run->out);
  EXPECT_EQ(out.find("stopped early"), std::string::npos) << out;
  // The cycle in front is the flow's last pass (0 when the engine ended within the start wait).
  EXPECT_NE(out.find("] ZORV's events log: KILL SWITCH: daily loss 0.00000101 BTC "
                     "passed the 0.00000100 cap."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The stand-in received ZORV's cancel of its own order sbx-gone (it was "
                     "already gone)."),
            std::string::npos);
  // The cycle stops at 1320 although 1,321 reads were counted. TODAY shows dots because the script
  // writes no snapshot with a profit figure, and the cap of 0.00000100 BTC in the trip line equals
  // the 100 sats shown here.
  EXPECT_NE(out.find("CYCLE 1320/1320 │ P4 │ NO ORDER OF ZORV'S │ TODAY ... │ LOSS CAP 100 sats │ "
                     "KILL SWITCH TRIPPED"),
            std::string::npos);
  EXPECT_NE(out.find("! The engine ran all 1,320 of its cycles and ended cleanly. The stand-in "
                     "market counted 1,321 order-book reads, not 1,320: ZORV read the order book "
                     "more than once in a cycle. ZORV's console reported no failed order-book "
                     "read. The checks below judge what did reach the market."),
            std::string::npos);
  EXPECT_NE(out.find("zorv-sandbox --verify-audit  →  AUDIT OK · zorv_audit.jsonl · 0 records"),
            std::string::npos);
  // 1,321 reads of the order book and one DELETE make 1,322. The verifier call adds none, since
  // the script's first line answers it and exits before any connection is opened.
  EXPECT_NE(out.find("1,322 requests from ZORV reached the stand-in on 127.0.0.1"),
            std::string::npos);
  EXPECT_NE(out.find("DEBRIEF · WHAT ZORV ACTUALLY DID"), std::string::npos);
}

TEST_F(DemoRun, CtrlCStopsTheEngineAndKeepsTheFolder) {
  // exec replaces the shell with sleep and keeps its process number, so the number in engine.pid
  // is that of the process still running when Ctrl+C comes. Without exec, sleep would be a child
  // with another number.
  write_engine_script(bin_dir(), "echo $$ > engine.pid\nexec sleep 60");
  ChildOptions options;
  options.argv = {(bin_dir() / "zorv_demo").string()};
  options.env = environment();
  options.working_dir = dir_.path();
  auto demo = ChildProcess::start(options);
  ASSERT_TRUE(demo) << demo.error();
  std::string out;
  // A thread empties the pipe all the time, because a demo that fills the pipe would block and
  // never react to the signal. Only this thread touches out until join() returns; the test reads
  // it after that.
  std::thread reader([&, fd = demo->take_stdout()] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
  });

  // Wait until the engine runs, then press Ctrl+C.
  std::filesystem::path pid_file;
  // Up to 2,000 tries with 10 ms between them give the engine about 20 seconds to start. The size
  // is checked as well because the shell creates the file before echo writes the number, and an
  // empty file would break the stoi below.
  for (int i = 0; i < 2000 && pid_file.empty(); ++i) {
    for (const auto& folder : session_folders(tmp_dir()))
      if (std::filesystem::exists(folder / "engine.pid") &&
          std::filesystem::file_size(folder / "engine.pid") > 0)
        pid_file = folder / "engine.pid";
    if (pid_file.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid_file.empty());
  const pid_t engine_pid = std::stoi(read_text(pid_file.string()));
  ASSERT_EQ(::kill(demo->pid(), SIGINT), 0);
  // The thread's loop ends when the pipe reports its end, which needs the writing side closed, so
  // the demo is waited for first and the thread joined afterwards.
  auto ended = demo->wait();
  reader.join();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->signalled);
  // 130 is 128 plus 2, the number of SIGINT. Together with signalled being false it shows that the
  // demo caught the signal, tidied up and chose its own exit code instead of being killed by it.
  EXPECT_EQ(ended->code, 130) << out;
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but wasn't waited for still exists in this sense, so the engine must be both stopped and
  // reaped.
  EXPECT_NE(::kill(engine_pid, 0), 0);  // the engine is gone
  const std::string words = joined_words(out);
  EXPECT_NE(words.find("! Stopped (Ctrl+C or the window closed). The sandbox engine is closed. "
                       "Nothing was spent anywhere: this was a sandbox. Session folder kept: " +
                       pid_file.parent_path().string()),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("DEBRIEF"), std::string::npos);
  // Raw positions are compared. If the banner were missing, find would give npos, the largest
  // value, and the check would fail too.
  EXPECT_LT(out.find("PHASE 1 / 4 · WATCHING THE MARKET"), out.find("! Stopped"));  // banner first
  EXPECT_TRUE(std::filesystem::exists(pid_file.parent_path() / "zorv.env"));
}

TEST_F(DemoRun, CtrlCWithNoEngineEndsTheProgramAtOnce) {
  // Standard input stays open (a FIFO this test holds), so the demo waits for Enter.
  const auto fifo = std::filesystem::path(dir_.path()) / "input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the FIFO for reading and writing returns at once on Linux and keeps a writer in place.
  // Without a writer the shell's "<" would block, and the demo would later see the end of its
  // input instead of waiting. O_CLOEXEC keeps this descriptor out of the child.
  const int keep_open = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(keep_open, 0);
  ChildOptions options;
  // The shell only sets up the redirection: $0 is the demo's path and $1 the FIFO. exec then puts
  // the demo in the shell's place, so demo->pid() is the demo and the signal below reaches it
  // directly. "--help" is refused, which leads to the Enter prompt without an engine.
  options.argv = {"/bin/sh", "-c", "exec \"$0\" --help < \"$1\"",
                  (bin_dir() / "zorv_demo").string(), fifo.string()};
  options.env = environment();
  auto demo = ChildProcess::start(options);
  ASSERT_TRUE(demo) << demo.error();
  const int fd = demo->take_stdout();
  std::string out;
  char buffer[4096];
  // The signal may only be sent once the prompt is out, so the output is read up to it. A read of
  // 0 or less means the demo ended early, and the ASSERT below then shows what it printed.
  while (out.find("Press Enter to close.") == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_NE(out.find("Press Enter to close."), std::string::npos) << out;
  ASSERT_EQ(::kill(demo->pid(), SIGINT), 0);
  auto ended = demo->wait();
  ::close(fd);
  ::close(keep_open);
  ASSERT_TRUE(ended);
  // Here the demo dies of the signal itself, unlike the run with an engine above: code holds the
  // signal number 2, not 130.
  EXPECT_TRUE(ended->signalled);
  EXPECT_EQ(ended->code, SIGINT);
}

TEST_F(DemoRun, TheDemoScriptPassesOptionsAndTheCode) {
  const auto script = std::filesystem::path(ZORV_BIN_DIR) / ".." / ".." / "scripts" / "demo";
  if (!std::filesystem::exists(script)) GTEST_SKIP() << "no scripts/demo beside the build";
  write_engine_script(bin_dir(), "exit 0");
  ProcessOptions options;
  options.env = environment();
  options.env->push_back("ZORV_DEMO_NO_BROWSER=0");
  options.working_dir = dir_.path();
  options.stdin_text = "\n\n";
  // The script takes the test folder as its first argument and hands the rest to the demo. The
  // message proves that "--Break" arrived unchanged, and code 2 that the demo's exit code came
  // back through the script.
  auto run = run_process({"bash", script.string(), dir_.path(), "--Break", "ignored"}, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 2);
  EXPECT_NE(run->out.find("unknown option --Break"), std::string::npos) << run->out;
}

TEST_F(DemoRun, TheDemoScriptGivesTheDemoTheTerminalItRunsIn) {
  const auto script = std::filesystem::path(ZORV_BIN_DIR) / ".." / ".." / "scripts" / "demo";
  if (!std::filesystem::exists(script)) GTEST_SKIP() << "no scripts/demo beside the build";
  if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) for a terminal";
  write_engine_script(bin_dir(), "exit 0");
  ProcessOptions options;
  options.env = environment();
  options.working_dir = dir_.path();
  options.timeout = std::chrono::seconds(30);
  options.stdin_text = "nope\n\n";  // the menu's answer, then Enter to close
  // script(1) runs the script on a terminal of its own and types its input there.
  const std::string command = "bash '" + script.string() + "' '" + dir_.path() + "' --break";
  // With -e, script(1) ends with the code of the command it ran, so the 2 below is the demo's and
  // not its own; -q drops its start and end messages, and /dev/null takes the recording.
  auto run = run_process({"script", "-qec", command, "/dev/null"}, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 2) << run->out;
  EXPECT_NE(test::joined_words(run->out).find("there is no drill called \"nope\""),
            std::string::npos)
      << run->out;
}

}  // namespace
}  // namespace zorv::demo
