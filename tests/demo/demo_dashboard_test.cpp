/*
 * Checks how the demo claims a local port, probes it, reports the dashboard address and starts an
 * engine behind it. Listener plays whatever program answers on the port, and shell scripts play
 * the engine. The claim tests pass in a fixed clock, so file ages are exact. The watch tests carry
 * one DashboardWatch through repeated calls, since its fields decide whether a later call still
 * prints. The start tests point TMPDIR at their own folder and inspect what a session leaves
 * there.
 */
#include "demo_dashboard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.hpp"
#include "engine_script.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv::demo {
namespace {

using test::session_folders;
using test::write_engine_script;
using zorv::test::TempDir;

// A listener on 127.0.0.1 that answers each connection with fixed bytes, or holds it.
class Listener {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. A failed bind or
  // listen isn't thrown but kept in bound_, so check bound() before relying on the port.
  explicit Listener(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 8) == 0;
    socklen_t len = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
  }
  // The order matters: on Linux, shutting down a listening socket makes a blocked accept() fail,
  // so the join can finish even if no client ever connected.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }

  // Answers one connection: reads the request head, writes the bytes, closes.
  void answer_once(std::string bytes) {
    // The bytes are copied because the thread outlives this call. Assigning over a joinable
    // std::thread terminates the program, so a second answer needs a request() call in between.
    thread_ = std::thread([this, bytes] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      std::string head;
      // TCP may deliver the head in pieces, so reading goes on to the blank line. Closing with
      // unread input could also reset the connection and lose the answer.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      request_ = head;
      ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Joining first makes request_ readable without a lock, as the thread has finished writing it.
  // The result is empty if accept failed.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

// Twelve bytes are just enough for "HTTP/1.1 200": eight for the version, a space and three for
// the status. Anything shorter is NotYet, even when it starts correctly. 429 and 503 mean a busy
// server worth asking again, while other refusals or protocols mean Foreign.
TEST(DashboardProbe, JudgesTheFirstTwelveBytes) {
  struct Case {
    std::string answer;
    ProbeResult result;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", ProbeResult::Foreign},
      {"HTTP/1.0 200 OK\r\n\r\n", ProbeResult::Up},
      {"HTTP/1.1 200 OK\r\n\r\n{}", ProbeResult::Up},
      {"HTTP/1.1 429 Too Many\r\n\r\n", ProbeResult::NotYet},
      {"HTTP/1.1 503 Busy\r\n\r\n", ProbeResult::NotYet},
      {"HTTP/1.1 20", ProbeResult::NotYet},  // 11 bytes
      {"SSH-2.0-OpenSSH_9.2\r\n", ProbeResult::Foreign},
      {"HTTP/2.0 200 OK\r\n\r\n", ProbeResult::Foreign},
      {"HTTP/1.1 404 Not Found\r\n\r\n", ProbeResult::Foreign},
      {"", ProbeResult::NotYet},
  };
  for (const auto& c : cases) {
    // A new listener for each case gives each probe its own connection and a single answer.
    Listener listener;
    ASSERT_TRUE(listener.bound());
    listener.answer_once(c.answer);
    EXPECT_EQ(probe_demo_dashboard(listener.port(), "KEY123"), c.result) << "answer " << c.answer;
    EXPECT_EQ(listener.request(), "GET /api/status?k=KEY123 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(listener.port()) +
                                      "\r\nConnection: close\r\n\r\n");
  }
}

// A refused connection must not count as Foreign, because the engine may still be starting.
TEST(DashboardProbe, NothingListeningIsNotYet) {
  auto port = pick_free_local_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(probe_demo_dashboard(*port, "k"), ProbeResult::NotYet);
}

// Sets a file's timestamps to now minus age; a negative age puts them in the future. A failed
// assertion here leaves only this helper, not the calling test.
void set_age(const std::filesystem::path& path, std::chrono::system_clock::time_point now,
             std::chrono::nanoseconds age) {
  const auto at = now - age;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  timespec times[2];
  // Splits the nanosecond count for timespec: 5'250'000'000 becomes 5 s and 250'000'000 ns. Access
  // and modification times get the same value.
  times[0] = times[1] = {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(DashboardClaim, FreshStaleAndTakenPorts) {
  TempDir dir;
  const auto claim_path = std::filesystem::path(dir.path()) / claim_file_name();
  EXPECT_EQ(claim_file_name(), "zorv-demo-pelkat-8787.claim");
  auto free_port = pick_free_local_port();
  ASSERT_TRUE(free_port);
  // One fixed time both stamps the files and judges them, so the 1 ms step across the 900 s limit
  // isn't blurred by the test's own running time.
  const auto now = std::chrono::system_clock::now();

  {  // no claim, port free: the claim is made and the preferred port used
    ClaimedPort got = claim_dashboard_port_in(dir.path(), *free_port, now);
    EXPECT_EQ(got.port, *free_port);
    EXPECT_TRUE(got.claim.held());
    EXPECT_TRUE(std::filesystem::exists(claim_path));
  }
  EXPECT_FALSE(std::filesystem::exists(claim_path));  // given back

  // Written by hand, as if another session had left it. The content is empty throughout, so the
  // age alone separates these cases.
  zorv::test::write_text(claim_path.string(), "");
  set_age(claim_path, now, std::chrono::seconds(900));
  {  // 900 s old is fresh: an OS port, the file left alone
    ClaimedPort got = claim_dashboard_port_in(dir.path(), *free_port, now);
    EXPECT_NE(got.port, *free_port);
    EXPECT_FALSE(got.claim.held());
  }
  // A ClaimedPort that doesn't hold the claim must not delete the file when it goes out of scope,
  // since it belongs to someone else.
  EXPECT_TRUE(std::filesystem::exists(claim_path));

  set_age(claim_path, now, std::chrono::seconds(900) + std::chrono::milliseconds(1));
  {  // 900.001 s old with the port free: replaced and used
    ClaimedPort got = claim_dashboard_port_in(dir.path(), *free_port, now);
    EXPECT_EQ(got.port, *free_port);
    EXPECT_TRUE(got.claim.held());
  }

  zorv::test::write_text(claim_path.string(), "");  // the held claim was given back
  set_age(claim_path, now, -std::chrono::seconds(3600));
  {  // a claim from the future is not stale
    ClaimedPort got = claim_dashboard_port_in(dir.path(), *free_port, now);
    EXPECT_NE(got.port, *free_port);
    EXPECT_FALSE(got.claim.held());
  }
  // Without this removal the future-dated claim would decide the next case, and the occupied port
  // would never be tried.
  std::filesystem::remove(claim_path);

  Listener holder;
  ASSERT_TRUE(holder.bound());
  {  // preferred port held, no claim file: made, deleted, an OS port used
    ClaimedPort got = claim_dashboard_port_in(dir.path(), holder.port(), now);
    EXPECT_NE(got.port, holder.port());
    EXPECT_FALSE(got.claim.held());
    EXPECT_FALSE(std::filesystem::exists(claim_path));
  }
}

// A missing file gives no value rather than empty text. The invalid byte ff comes back as U+FFFD,
// which is ef bf bd in UTF-8.
TEST(ReadTextRetrying, MissingAndPresentFiles) {
  TempDir dir;
  EXPECT_FALSE(read_text_retrying(dir.file("none")).has_value());
  zorv::test::write_text(dir.file("log"), "a\xff");
  EXPECT_EQ(read_text_retrying(dir.file("log")), "a\xef\xbf\xbd");
}

// The status row is erased and closed with a newline first, so the address starts on a row of its
// own.
TEST(DashboardShow, NoBrowserPrintsTheAddressLine) {
  test::ConsoleCapture capture;
  ConsoleStyle style{.colour = true, .live = true, .status_shown = true};
  show_dashboard(style, "http://127.0.0.1:8787/?k=abc", true);
  EXPECT_EQ(capture.text(), "\r\x1b[2K\nPELKAT_URL=http://127.0.0.1:8787/?k=abc\n");
}

// The first call prints the address and sets done; the second sees done and adds nothing.
TEST(DashboardShow, WatchShowsOnceWhenUpAtStart) {
  test::ConsoleCapture capture;
  ConsoleStyle style;
  DashboardWatch watch{.up_at_start = true};
  const auto start = std::chrono::steady_clock::now();
  watch_dashboard(style, watch, 1, "k", "http://x", true, start);
  watch_dashboard(style, watch, 1, "k", "http://x", true, start);
  EXPECT_TRUE(watch.done);
  EXPECT_EQ(capture.text(), "PELKAT_URL=http://x\n");
}

// A Foreign answer sets both warned and done, so the watch ends. The warning is wider than a
// console row, hence the search in joined_words.
TEST(DashboardShow, WatchWarnsOnceAboutAForeignProgram) {
  test::ConsoleCapture capture;
  ConsoleStyle style;
  Listener foreign;
  foreign.answer_once("HTTP/1.1 401 Unauthorized\r\n\r\n");
  DashboardWatch watch;
  const auto start = std::chrono::steady_clock::now();
  watch_dashboard(style, watch, foreign.port(), "k", "http://x", true, start);
  EXPECT_TRUE(watch.done);
  EXPECT_TRUE(watch.warned);
  EXPECT_NE(test::joined_words(capture.text())
                .find("! Port " + std::to_string(foreign.port()) +
                      " answers, but not with this session's PELKAT (another program has it). The "
                      "demo goes on; the console tells the story."),
            std::string::npos)
      << capture.text();
}

// Moving the start time back replaces real waiting. Silence sets warned but not done, so a slow
// dashboard can still be announced later.
TEST(DashboardShow, WatchWarnsAfterThirtySecondsOfSilence) {
  test::ConsoleCapture capture;
  ConsoleStyle style;
  auto port = pick_free_local_port();
  ASSERT_TRUE(port);
  DashboardWatch watch;
  const auto now = std::chrono::steady_clock::now();
  watch_dashboard(style, watch, *port, "k", "http://x", true, now - std::chrono::seconds(30));
  EXPECT_FALSE(watch.warned);  // 30 s exactly is not enough
  // Makes a probe due again at once, whatever time the first call stored here.
  watch.next_probe = std::chrono::milliseconds(0);
  watch_dashboard(style, watch, *port, "k", "http://x", true, now - std::chrono::seconds(31));
  EXPECT_TRUE(watch.warned);
  EXPECT_FALSE(watch.done);
  EXPECT_NE(test::joined_words(capture.text())
                .find("PELKAT has not answered on port " + std::to_string(*port) + " yet."),
            std::string::npos);
}

// Scripts go in bin_, apart from temp_, where the session folders are made and counted.
class DashboardStartTest : public ::testing::Test {
 protected:
  DashboardStartTest() : env_({"TMPDIR"}) {
    env_set("TMPDIR", temp_.path());
    engine_started = false;
    stop_requested = false;
  }
  ~DashboardStartTest() override { engine_started = false; }
  zorv::test::EnvGuard env_;
  TempDir temp_;
  TempDir bin_;
};

MarketScript tiny_script() {
  MarketScript script;
  script.total_cycles = 3;
  return script;
}

// The engine reports the conflict only through its event log, and three starts in a row do so. The
// error names the last port tried. Failure must also clean up: no session folder, no claim file
// and engine_started false.
TEST_F(DashboardStartTest, ThreeConflictsEndTheDemo) {
  // exec puts sleep in place of the shell, so stopping the child leaves no sleep process behind.
  auto engine = write_engine_script(
      bin_.path(),
      "echo \"2026-12-26T10:00:00Z PELKAT could not start on 127.0.0.1:1 yet (in use) - trying "
      "again every 5 s\" > zorv_events.log\nexec sleep 60");
  auto first = pick_free_local_port();
  ASSERT_TRUE(first);
  zorv::test::write_text(temp_.file(claim_file_name()), "");
  PortClaim claim(temp_.file(claim_file_name()));
  auto started = start_with_dashboard(engine, tiny_script(), *first, "key", claim);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("PELKAT's port "));
  EXPECT_TRUE(started.error().ends_with(
      " is used by another program, and 2 other ports were too. Close other demos and try again."))
      << started.error();
  EXPECT_EQ(started.error().find(std::to_string(*first)), std::string::npos);  // the last port
  EXPECT_TRUE(session_folders(temp_.path()).empty());
  EXPECT_FALSE(claim.held());
  EXPECT_FALSE(std::filesystem::exists(temp_.file(claim_file_name())));
  EXPECT_FALSE(engine_started.load());
}

TEST_F(DashboardStartTest, AConflictMovesTheSessionToANewPort) {
  // The first start says its port is taken; the next one runs and ends.
  const std::string marker = bin_.file("first-done");
  // The marker lives in bin_ because it has to outlast the first session and be found by the
  // second start.
  auto engine = write_engine_script(
      bin_.path(), "if [ ! -e " + marker + " ]; then touch " + marker +
                       "; echo 'x PELKAT could not start on 127.0.0.1:1 yet' > zorv_events.log; "
                       "exec sleep 60; fi\necho ran > ran.txt\nexit 0");
  auto first = pick_free_local_port();
  ASSERT_TRUE(first);
  PortClaim claim;
  auto started = start_with_dashboard(engine, tiny_script(), *first, "key", claim);
  ASSERT_TRUE(started) << started.error();
  EXPECT_NE(started->port, *first);
  EXPECT_FALSE(started->up);
  EXPECT_EQ(started->session.dashboard_port, started->port);
  auto folders = session_folders(temp_.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], started->session.folder);
  // The script must have ended before ran.txt is looked for. Finding it in the session folder also
  // shows that the engine runs there.
  started->session.engine.child->wait();
  EXPECT_TRUE(std::filesystem::exists(started->session.folder / "ran.txt"));
  // The newline in the search text stops a port such as 4078 from matching 40781.
  EXPECT_NE(zorv::test::read_text((started->session.folder / "zorv.env").string())
                .find("ZORV_PELKAT_PORT=" + std::to_string(started->port) + "\n"),
            std::string::npos);
}

// An engine that exits isn't a port conflict: the start still succeeds, on the same port, with up
// false, and the wait ends early.
TEST_F(DashboardStartTest, AnEngineThatEndsEndsTheWait) {
  auto engine = write_engine_script(bin_.path(), "exit 3");
  auto port = pick_free_local_port();
  ASSERT_TRUE(port);
  PortClaim claim;
  const auto began = std::chrono::steady_clock::now();
  auto started = start_with_dashboard(engine, tiny_script(), *port, "key", claim);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->up);
  EXPECT_EQ(started->port, *port);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zorv::demo
