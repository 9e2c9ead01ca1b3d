// Black-box runs of the built zorv_demo beside the real zorv-sandbox: fast pace, no browser, no
// colour, standard input closed and the temporary folder inside the test's own folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo/console_capture.hpp"
#include "platform/process.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv::demo {
namespace {

// zorv_demo running in a folder; its standard output is read as it comes.
class DemoProcess {
 public:
  DemoProcess(const zorv::test::TempDir& dir, std::vector<std::string> argv) {
    ChildOptions options;
    options.argv = std::move(argv);
    const std::string folder = dir.path();
    // The child gets just these variables, so the developer's own environment can't change a run.
    // HOME and TMPDIR both point into the test's folder, which keeps the files the demo makes
    // inside it.
    options.env = {"PATH=/usr/bin:/bin", "HOME=" + folder,   "LANG=C.UTF-8",
                   "TMPDIR=" + folder,   "ZORV_DEMO_FAST=1", "ZORV_DEMO_NO_BROWSER=1",
                   "NO_COLOR=1"};
    options.working_dir = folder;
    auto child = ChildProcess::start(options);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    const int fd = child_->take_stdout();
    // The reader must drain the pipe while the demo runs. A full pipe would block the demo's
    // writes, and wait() would then never see it end. The lock is taken after read() returns, so
    // out() never waits for new output.
    reader_ = std::thread([this, fd] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero is the end of the stream and a negative value a failed read. Both end the thread.
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        out_.append(buffer, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~DemoProcess() {
    // The kill comes before the join: the reader ends at end of stream, which a demo still running
    // would hold back. Without the join, destroying a joinable std::thread would end the whole
    // test program.
    if (child_) child_->kill();
    if (reader_.joinable()) reader_.join();
  }

  // Returns a copy taken under the lock, since the reader may append, and so move the buffer, at
  // any moment.
  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }

  // Waits (polling, up to the limit) until the output holds the text.
  bool wait_for_output(std::string_view text, std::chrono::seconds limit, size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Each poll searches a fresh copy from offset `from` on, so a caller can skip text that an
      // earlier part of the run already printed.
      if (out().find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void signal(int number) { ::kill(child_->pid(), number); }

  ChildExit wait() {
    auto ended = child_->wait();
    // Joining after the child's end makes out() complete: the last bytes may still be in the pipe
    // when the process is gone.
    if (reader_.joinable()) reader_.join();
    // A failed wait is reported as signalled with code -1. That fails the tests that expect a
    // normal exit, and also the menu test, which expects the code SIGINT.
    return ended ? *ended : ChildExit{true, -1};
  }

 private:
  std::optional<ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;
};

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(DemoEndToEnd, OneDrillHoldsItsRule) {
  zorv::test::TempDir dir;
  // "+5" is a spelling of 5, the fifth drill, which is the kill flag. The run therefore shows
  // "DRILL 1 / 1" for a drill that isn't first in the table.
  DemoProcess demo(dir, {zorv::test::bin_path("zorv_demo"), "--break", "+5"});
  const ChildExit ended = demo.wait();
  const std::string out = demo.out();
  EXPECT_FALSE(ended.signalled);
  EXPECT_EQ(ended.code, 0) << out;
  EXPECT_NE(out.find("DRILL 1 / 1 · KILL SWITCH FLAG"), std::string::npos) << out;
  EXPECT_NE(out.find("RESULT: RULE HELD"), std::string::npos) << out;
  EXPECT_EQ(out.find("✖"), std::string::npos) << out;
  // The summary belongs to a run of all drills, so a single one must not print it.
  EXPECT_EQ(out.find("SUMMARY"), std::string::npos) << out;
  // NO_COLOR is set, so not one escape byte may reach the output.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.find("Press Enter to close."), std::string::npos);
}

TEST(DemoEndToEnd, EveryDrillHoldsItsRule) {
  zorv::test::TempDir dir;
  DemoProcess demo(dir, {zorv::test::bin_path("zorv_demo"), "--break", "all"});
  const ChildExit ended = demo.wait();
  const std::string out = demo.out();
  EXPECT_FALSE(ended.signalled);
  EXPECT_EQ(ended.code, 0) << out;
  EXPECT_EQ(count_of(out, "RESULT: RULE HELD"), 6u) << out;
  EXPECT_EQ(out.find("RULE BROKEN"), std::string::npos) << out;
  EXPECT_NE(out.find("DRILLS: ALL GREEN"), std::string::npos) << out;
  for (std::string_view name :
       {"stale", "poison", "lost-reply", "outage", "kill-flag", "refused-cancel"}) {
    // The name is padded to 16 columns: "stale" gets 11 spaces and "refused-cancel" 2 before "rule
    // held". A change of the summary's column width breaks this check.
    EXPECT_NE(out.find(fmt::format("✔  {:<16}rule held", name)), std::string::npos) << name;
  }
}

TEST(DemoEndToEnd, CtrlCDuringTheSecondDrillStopsTheRun) {
  zorv::test::TempDir dir;
  DemoProcess demo(dir, {zorv::test::bin_path("zorv_demo"), "--break", "all"});
  // This limit has to cover the whole first drill as well as the program's start.
  ASSERT_TRUE(demo.wait_for_output("DRILL 2 / 6", std::chrono::seconds(240))) << demo.out();
  // Output is only ever appended, so this offset stays valid for the later searches. It keeps the
  // first drill's "CYCLE" lines from satisfying the next wait.
  const size_t drill_two = demo.out().find("DRILL 2 / 6");
  // The engine runs once its cycles show.
  ASSERT_TRUE(demo.wait_for_output("CYCLE", std::chrono::seconds(60), drill_two)) << demo.out();
  demo.signal(SIGINT);
  const ChildExit ended = demo.wait();
  const std::string out = demo.out();
  EXPECT_FALSE(ended.signalled);
  // The demo handles the signal itself and exits with 130, the shell convention of 128 plus
  // SIGINT's 2. That is why signalled must be false here.
  EXPECT_EQ(ended.code, 130) << out;
  EXPECT_NE(test::joined_words(out.substr(drill_two))
                .find("! Stopped (Ctrl+C). The sandbox engine is closed. Nothing was spent "
                      "anywhere: this was a sandbox."),
            std::string::npos)
      << out;
  // The interrupted drill gets no debrief, since its run has no result to explain.
  EXPECT_EQ(out.find("DRILL DEBRIEF · POISONED NUMBERS"), std::string::npos) << out;
  EXPECT_EQ(out.find("SUMMARY"), std::string::npos) << out;
  EXPECT_EQ(out.find("DRILL 3 / 6"), std::string::npos) << out;
}

TEST(DemoEndToEnd, CtrlCWhileTheMenuWaitsEndsAtOnce) {
  zorv::test::TempDir dir;
  // A FIFO this test holds open keeps the menu waiting for its line.
  const std::string fifo = dir.path() + "/menu-input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // On Linux, opening a FIFO with O_RDWR doesn't block, and it makes this test a writer. The
  // shell's redirect can then open it at once, and the menu's read sees no end of input while the
  // descriptor is open.
  const int keep_open = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(keep_open, 0);
  // The shell is needed only for the redirect. Through exec, zorv_demo takes over the shell's
  // process id, so the signal sent below reaches the demo and not a shell waiting for it.
  DemoProcess demo(dir, {"/bin/sh", "-c", "exec \"$0\" --break < \"$1\"",
                         zorv::test::bin_path("zorv_demo"), fifo});
  ASSERT_TRUE(
      demo.wait_for_output("Type a number, a name or a, then Enter:", std::chrono::seconds(30)))
      << demo.out();
  const std::string menu = demo.out();
  EXPECT_NE(menu.find("  6  refused-cancel  the refused cancel"), std::string::npos) << menu;
  EXPECT_NE(menu.find("  1  stale           stale data"), std::string::npos) << menu;
  demo.signal(SIGINT);
  const ChildExit ended = demo.wait();
  ::close(keep_open);
  // Unlike Ctrl+C during a drill, the signal itself ends the process here, so the code holds the
  // signal number and not an exit code of 130.
  EXPECT_TRUE(ended.signalled);
  EXPECT_EQ(ended.code, SIGINT);
  EXPECT_EQ(demo.out().find("Press Enter to close."), std::string::npos) << demo.out();
  // The search is case-sensitive: the menu may say "drill", but a "DRILL" heading would mean one
  // had started.
  EXPECT_EQ(demo.out().find("DRILL"), std::string::npos) << demo.out();
}

TEST(DemoEndToEnd, AnEmptyMenuAnswerIsNoDrill) {
  zorv::test::TempDir dir;
  // With --break and no name the menu asks for one. Standard input is closed, so the answer is
  // empty and is treated as an unknown drill, with exit code 2.
  DemoProcess demo(dir, {zorv::test::bin_path("zorv_demo"), "--break"});
  const ChildExit ended = demo.wait();
  const std::string out = demo.out();
  EXPECT_EQ(ended.code, 2) << out;
  EXPECT_NE(out.find("TRY TO BREAK IT - pick a drill:"), std::string::npos) << out;
  EXPECT_NE(test::joined_words(out).find(
                "✖ The demo could not run: there is no drill called \"\". The drills are: "
                "stale, poison, lost-reply, outage, kill-flag, refused-cancel, or all."),
            std::string::npos)
      << out;
}

TEST(DemoEndToEnd, FourPhasesPassEveryCheck) {
  zorv::test::TempDir dir;
  // A fresh claim of "another demo" keeps this run off port 8787, which other tests may hold.
  std::ofstream(dir.path() + "/zorv-demo-pelkat-8787.claim").flush();
  DemoProcess demo(dir, {zorv::test::bin_path("zorv_demo")});
  const ChildExit ended = demo.wait();
  const std::string out = demo.out();
  EXPECT_FALSE(ended.signalled);
  EXPECT_EQ(ended.code, 0) << out;
  EXPECT_EQ(count_of(out, "PELKAT_URL="), 1u) << out;
  // Together the two counts prove that the one PELKAT_URL line starts at the beginning of a line
  // and names the loopback address, so a script can pick it out.
  EXPECT_EQ(count_of(out, "\nPELKAT_URL=http://127.0.0.1:"), 1u) << out;
  const size_t box = out.find("RESULT: ALL CHECKS PASSED");
  ASSERT_NE(box, std::string::npos) << out;
  // The marks are counted from the result box on, so ticks printed earlier in the run don't add to
  // the six.
  EXPECT_EQ(count_of(out.substr(box), "║ ✔  "), 6u) << out;
  EXPECT_EQ(out.find("✖"), std::string::npos) << out;
  // The alert names the user's order in full.
  EXPECT_NE(test::joined_words(out).find("ZORV's alert names an order \"your-order-7\""),
            std::string::npos)
      << out;
  // The session folder keeps the run's files and nothing half-written beside them.
  size_t sessions = 0;
  // The walk covers the whole temporary folder, so a leftover .tmp file fails the test wherever it
  // lies, not only in the session folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("zorv-sandbox-")) ++sessions;
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
  EXPECT_GE(sessions, 1u);
}

}  // namespace
}  // namespace zorv::demo
