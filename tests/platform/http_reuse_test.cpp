// The shared client keeps its connections: reads reuse one, anything that may change something
// opens its own so it is never sent twice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"

namespace zorv {
namespace {

// Keeps every connection open and answers each request on it with "ok".
class KeepAliveServer {
 public:
  KeepAliveServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      size_t body = 0;
      const size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) body = std::stoul(in.substr(cl + 16));
      while (in.size() < head_end + 4 + body) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, head_end + 4 + body);
      ++requests_;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::write(fd, answer.data(), answer.size()) < 0) return;
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread accept_thread_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

TEST(HttpClientReuse, ReadsShareOneConnectionAndChangesOpenTheirOwn) {
  KeepAliveServer server;
  auto client = HttpClient::create();
  ASSERT_TRUE(client) << client.error();
  for (int i = 0; i < 3; ++i) {
    auto r = (*client)->perform(
        HttpRequest{.method = "GET", .url = OutboundUrl::as_set(server.url("/a"))});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.connections(), 1);
  for (const char* method : {"POST", "DELETE"}) {
    auto r = (*client)->perform(
        HttpRequest{.method = method, .url = OutboundUrl::as_set(server.url("/b")), .body = "{}"});
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.requests(), 5);
}

}  // namespace
}  // namespace zorv
