#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace zorv::test {

namespace {

std::string fmt_chunk_head(size_t size) {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", size);
  return head;
}

}  // namespace

uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The sockets only need an io_context to exist; nothing runs it.
asio::io_context& sync_context() {
  static asio::io_context* context = new asio::io_context();
  return *context;
}

}  // namespace

std::optional<std::string> ScriptedServer::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

ScriptedServer::ScriptedServer() {
  tcp::acceptor acceptor(sync_context());
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen(64);
  port_ = acceptor.local_endpoint().port();
  listen_fd_ = acceptor.release();
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting a listening socket down wakes a blocked accept on Linux.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& [fd, thread] : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  accept_thread_.join();
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return connections_.empty(); });
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
  ::close(listen_fd_);
}

void ScriptedServer::route(std::string method, std::string path_prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  std::erase_if(routes_,
                [&](const Route& r) { return r.method == method && r.prefix == path_prefix; });
  routes_.push_back({std::move(method), std::move(path_prefix), std::move(handler)});
}

void ScriptedServer::set_default(Response response) {
  std::lock_guard lock(mutex_);
  default_ = std::move(response);
}

void ScriptedServer::keep_log(bool keep) {
  std::lock_guard lock(mutex_);
  keep_log_ = keep;
  if (!keep) log_.clear();
}

std::vector<ScriptedServer::Request> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

size_t ScriptedServer::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

bool ScriptedServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

bool ScriptedServer::sleep_unless_stopped(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

std::string ScriptedServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<std::thread> done;
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      done.swap(finished_);
      stop = stopping_;
      if (stop && fd >= 0) ::close(fd);
      if (!stop && fd >= 0) connections_.emplace(fd, std::thread([this, fd] { serve(fd); }));
    }
    for (auto& t : done) t.join();
    if (stop) break;
    if (fd < 0 && errno != EINTR && errno != ECONNABORTED && errno != EMFILE && errno != ENFILE)
      break;
  }
}

void ScriptedServer::serve(int fd) {
  {
    tcp::socket socket(sync_context(), tcp::v4(), fd);
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (!ec) {
      const auto& message = parser.get();
      Request request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      request.body = message.body();
      request.received = std::chrono::steady_clock::now();
      for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      {
        std::lock_guard lock(mutex_);
        if (keep_log_) log_.push_back(request);
      }
      changed_.notify_all();

      Response reply = answer(request);
      if (reply.close_without_answer) {
        // Shutting down both ways ends the connection without a status line.
        socket.shutdown(tcp::socket::shutdown_both, ec);
      } else {
        http::response<http::string_body> response;
        response.version(11);
        response.result(static_cast<unsigned>(reply.status));
        if (!reply.content_type.empty())
          response.set(http::field::content_type, reply.content_type);
        // "Transfer-Encoding: chunked" among the headers sends the body in chunks, without a
        // length.
        bool chunked = false;
        for (const auto& [name, value] : reply.headers) {
          if (beast::iequals(name, "Transfer-Encoding") && beast::iequals(value, "chunked"))
            chunked = true;
          else
            response.insert(name, value);
        }
        response.keep_alive(false);
        const std::string body = reply.cut_body_after ? reply.body : std::string();
        response.body() = std::move(reply.body);
        if (chunked)
          response.chunked(true);
        else
          response.prepare_payload();
        if (reply.cut_body_after) {
          http::response_serializer<http::string_body> head(response);
          http::write_header(socket, head, ec);
          std::string part = body.substr(0, std::min(*reply.cut_body_after, body.size()));
          // A chunk that never gets its end, nor the last chunk after it.
          if (chunked) part = fmt_chunk_head(body.size()) + part;
          boost::asio::write(socket, boost::asio::buffer(part), ec);
          socket.shutdown(tcp::socket::shutdown_both, ec);
        } else {
          http::write(socket, response, ec);
          socket.shutdown(tcp::socket::shutdown_send, ec);
        }
      }
    }
    // Close while registered, so the destructor never shuts down a reused descriptor.
    std::lock_guard lock(mutex_);
    socket.close(ec);
    auto it = connections_.find(fd);
    if (it != connections_.end()) {
      finished_.push_back(std::move(it->second));
      connections_.erase(it);
    }
  }
  changed_.notify_all();
}

ScriptedServer::Response ScriptedServer::answer(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    const Route* best = nullptr;
    for (const auto& r : routes_) {
      if (!r.method.empty() && r.method != request.method) continue;
      if (!request.path.starts_with(r.prefix)) continue;
      if (!best || r.prefix.size() >= best->prefix.size()) best = &r;
    }
    if (!best) return default_;
    handler = best->handler;
  }
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return Response{500, std::string("handler failed: ") + e.what(), "text/plain", {}};
  } catch (...) {
    return Response{500, "handler failed", "text/plain", {}};
  }
}

}  // namespace zorv::test
