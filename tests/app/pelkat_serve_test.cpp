// Black-box: the started program answers its dashboard on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// Sends one GET and returns the raw answer, status line and headers included. A failed connect
// gives an empty string, which matches none of the status prefixes the tests look for.
std::string ask(uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The 5 s limit applies to each wait for data, not to the whole answer; on a timeout, what
      // has arrived so far is returned.
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Waits up to 10 s for the dashboard's key file and a 200 answer to that key: the key read and
// the last answer.
struct KeyedAnswer {
  std::string key;
  std::string answer;
};
KeyedAnswer wait_for_key(const test::TempDir& dir, uint16_t port) {
  KeyedAnswer out;
  // The sleeps alone make up the 10 s (100 rounds of 100 ms); time spent in ask() comes on top.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    if (out.key.empty()) {
      try {
        out.key = test::read_text(dir.file("zorv_pelkat_key.txt"));
      } catch (...) {
        // The file may not exist yet while the program is starting, so a failed read only costs
        // this round.
        continue;
      }
      // Without this, an empty read would be sent as the key and count as a wrong guess.
      if (out.key.empty()) continue;
    }
    out.answer = ask(port, "/api/status?k=" + out.key);
    if (out.answer.starts_with("HTTP/1.1 200")) break;
  }
  return out;
}

TEST(PelkatServe, StatusAnswersWithTheKeyFromTheKeyFile) {
  test::TempDir dir;
  const uint16_t port = test::free_loopback_port();
  test::RunResult result;
  // run_zorv returns only when the program has ended, so it runs on a thread of its own while the
  // test asks; result may be read only after the join.
  std::thread run([&] {
    result = test::run_zorv({}, dir.path(),
                            {{"ZORV_PELKAT", "1"},
                             {"ZORV_PELKAT_PORT", std::to_string(port)},
                             {"ZORV_SIM_START_MS", "1767225600000"},
                             {"ZORV_SIM_CYCLES", "30"},
                             {"ZORV_SIM_PACE_MS", "200"}},
                            60s);
  });
  const auto [key, answer] = wait_for_key(dir, port);
  // Asked before the join, while the program still runs to answer it.
  const std::string refused = ask(port, "/api/status?k=wrong");
  run.join();
  // Fatal checks wait until after the join: leaving the test with the thread still joinable would
  // end the whole test program.
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
  // Fails for an empty key as well, since an empty string is found at position 0.
  EXPECT_EQ(result.out.find(key), std::string::npos);
}

// A local program guessing keys blocks the shared loopback record, yet the operator's key is
// still answered; the wrong keys get 429 and the operator is told once.
TEST(PelkatServe, GuessesFromThisPcNeverLockTheOwnerOut) {
  test::TempDir dir;
  const uint16_t port = test::free_loopback_port();
  test::RunResult result;
  std::thread run([&] {
    result = test::run_zorv({}, dir.path(),
                            {{"ZORV_PELKAT", "1"},
                             {"ZORV_PELKAT_PORT", std::to_string(port)},
                             {"ZORV_SIM_START_MS", "1767225600000"},
                             {"ZORV_SIM_CYCLES", "240"},
                             {"ZORV_SIM_PACE_MS", "150"}},
                            90s);
  });
  // Waiting for the 200 first makes sure the dashboard is up, so the guesses below get real
  // answers.
  const std::string key = wait_for_key(dir, port).key;
  std::atomic<int> unauthorized{0}, limited{0}, other{0};
  std::vector<std::thread> guessers;
  // 15 threads of 10 guesses make 150; t is captured by value because the loop goes on changing
  // it.
  for (int t = 0; t < 15; ++t)
    guessers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // t * 10 + i runs from 0 to 149, so no guess is sent twice.
        const std::string a = ask(port, "/api/status?k=guess-" + std::to_string(t * 10 + i));
        if (a.starts_with("HTTP/1.1 401 "))
          ++unauthorized;
        else if (a.starts_with("HTTP/1.1 429 "))
          ++limited;
        else
          ++other;
      }
    });
  // All guesses are answered before the owner asks, so the owner's requests meet the block already
  // in force.
  for (auto& g : guessers) g.join();
  const std::string status = ask(port, "/api/status?k=" + key);
  const std::string export_answer = ask(port, "/api/export/audit.csv?k=" + key);
  // Sent after the owner's two requests, to show that a right key does not lift the block for
  // wrong ones.
  const std::string wrong = ask(port, "/api/status?k=guess-again");
  run.join();
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // A refused connection or an empty answer would also be counted here.
  EXPECT_EQ(other.load(), 0);
  // The two minimums add up to 140 of the 150 guesses, which leaves 10 to fall on either side of
  // the block.
  EXPECT_GE(unauthorized.load(), 100);
  EXPECT_GE(limited.load(), 40);
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;
  EXPECT_TRUE(export_answer.starts_with("HTTP/1.1 200 OK\r\n")) << export_answer;
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << wrong;
  int told = 0;
  for (const auto& line : test::file_lines(dir.file("zorv_events.log")))
    told += line.find("(record loopback)") != std::string::npos;
  // Counts log lines, so 150 guesses and the later one must together leave a single notice.
  EXPECT_EQ(told, 1);
  const auto events = test::audit_records(dir.file("zorv_audit.jsonl"), "EVENT");
  int recorded = 0;
  for (const auto& e : events)
    recorded += e.dump().find("pelkat-blocked-loopback") != std::string::npos;
  // The audit chain is held to the same rule as the log: one record of the block, however many
  // guesses follow.
  EXPECT_EQ(recorded, 1);
}

}  // namespace
}  // namespace zorv
