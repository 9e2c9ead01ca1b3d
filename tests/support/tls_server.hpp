// A scripted HTTPS server on 127.0.0.1 (port 0) for tests of outbound TLS: a self-signed
// certificate for 127.0.0.1 made when the server starts (written to a PEM file for the client
// to trust), one handler for every request, one connection per request. Thread-safe.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::test {

class TlsServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // First header of that name, ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
  };
  // The whole answer as sent after the handshake (status line, headers, body).
  using Handler = std::function<std::string(const Request&)>;

  // Writes the certificate to folder + "/tls_cert.pem"; throws when it cannot start.
  explicit TlsServer(const std::string& folder);
  // Stops accepting, ends open connections and joins every thread.
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  void set_handler(Handler handler);
  // An answer with Content-Length and Connection: close; extra header lines end in "\r\n".
  static std::string answer(int status, std::string_view body, std::string_view extra = {});

  std::vector<Request> requests() const;
  // Connections accepted, a handshake done or not.
  size_t connection_count() const;
  // For handlers that stall: false as soon as the server is being stopped.
  bool sleep_unless_stopped(std::chrono::milliseconds duration);

  uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  // "https://127.0.0.1:{port}" followed by path.
  std::string url(std::string_view path) const;

 private:
  void accept_loop();
  void serve(int fd);

  struct Tls;
  Tls* tls_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string ca_file_;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  size_t connections_seen_ = 0;
  Handler handler_;
  std::vector<Request> log_;
  std::map<int, std::thread> connections_;
};

}  // namespace zorv::test
