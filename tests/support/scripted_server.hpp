// A scripted HTTP/1.1 server on 127.0.0.1 (port 0) for tests: routes by method and path
// prefix, logs every request, one connection per request. Thread-safe.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::test {

// A loopback port that was free a moment ago (bound to port 0, then closed), for programs that
// must be told their port before they start.
uint16_t free_loopback_port();

class ScriptedServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;  // after "?", without it
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point received;  // when the whole request had arrived
    // First header of that name, ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
  };

  struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Close the connection after reading the request, without answering (a peer that hung up).
    bool close_without_answer = false;
    // Send the status line and headers (the whole body's length, or chunked), then only this
    // many bytes of the body, and close: an answer broken off mid-body.
    std::optional<size_t> cut_body_after;
  };

  using Handler = std::function<Response(const Request&)>;

  // Listens and starts serving at once; throws when the port cannot be opened.
  ScriptedServer();
  // Stops accepting, ends open connections and joins every thread.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Requests with this method (empty: any) whose path starts with path_prefix; the longest
  // matching prefix wins, a later route replaces an equal one.
  void route(std::string method, std::string path_prefix, Handler handler);
  // The answer for requests no route matches (at first 404 "not found").
  void set_default(Response response);

  // Whether requests are logged (at first they are); a long run turns the log off.
  void keep_log(bool keep);
  std::vector<Request> requests() const;
  size_t request_count() const;
  // True once at least n requests have arrived; false when timeout passes first.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout);

  // For handlers that stall: sleeps up to duration, returning early (false) when the server
  // is being stopped, so the destructor never waits out a long stall.
  bool sleep_unless_stopped(std::chrono::milliseconds duration);

  uint16_t port() const { return port_; }
  std::string base_url() const;

 private:
  struct Route {
    std::string method;
    std::string prefix;
    Handler handler;
  };

  void accept_loop();
  void serve(int fd);
  Response answer(const Request& request);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  Response default_{404, "not found", "text/plain", {}};
  bool keep_log_ = true;
  std::vector<Request> log_;
  std::map<int, std::thread> connections_;  // by socket descriptor
  std::vector<std::thread> finished_;
};

}  // namespace zorv::test
