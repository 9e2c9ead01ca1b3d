// Black-box: the started program answers its dashboard on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/scripted_server.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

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
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST(PelkatServe, StatusAnswersWithTheKeyFromTheKeyFile) {
  test::TempDir dir;
  const uint16_t port = test::free_loopback_port();
  test::RunResult result;
  std::thread run([&] {
    result = test::run_zorv({}, dir.path(),
                            {{"ZORV_PELKAT", "1"},
                             {"ZORV_PELKAT_PORT", std::to_string(port)},
                             {"ZORV_SIM_START_MS", "1767225600000"},
                             {"ZORV_SIM_CYCLES", "30"},
                             {"ZORV_SIM_PACE_MS", "200"}},
                            60s);
  });
  std::string key, answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    if (key.empty()) {
      try {
        key = test::read_text(dir.file("zorv_pelkat_key.txt"));
      } catch (...) {
      }
      continue;
    }
    answer = ask(port, "/api/status?k=" + key);
  }
  const std::string refused = ask(port, "/api/status?k=wrong");
  run.join();
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
  EXPECT_EQ(result.out.find(key), std::string::npos);
}

}  // namespace
}  // namespace zorv
