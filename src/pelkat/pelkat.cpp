#include "pelkat/pelkat.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/events_log.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

void server_event_line(std::string_view text) { append_events_line(text); }

// The connection permits, shared by every serving loop. Taking one and giving it back are one
// atomic step each; only a loop that finds none free takes the lock, to wait. A released permit
// wakes one waiting loop through a timer of that loop, posted to it, so that a connection's end
// puts nothing in front of a loop otherwise; a woken loop that finds the permit taken waits
// again. A loop is one thread, so the wake cannot run before the loop has started to wait.
class ConnectionPermits {
 public:
  explicit ConnectionPermits(size_t count) : free_(static_cast<ptrdiff_t>(count)) {}

  bool try_take() {
    ptrdiff_t free = free_.load();
    while (free > 0)
      if (free_.compare_exchange_weak(free, free - 1)) return true;
    return false;
  }

  Task<void> acquire(std::shared_ptr<asio::steady_timer> timer) {
    while (!try_take()) {
      {
        std::lock_guard lock(mutex_);
        waiting_.push_back(timer);
        waiters_.fetch_add(1);
      }
      // A permit given back before the loop was in the list is seen here; one given back after
      // it wakes the loop (or another waiting one).
      if (!try_take()) {
        timer->expires_after(std::chrono::hours(1));
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        forget(timer);
        continue;
      }
      forget(timer);
      co_return;
    }
  }

  void release() {
    free_.fetch_add(1);
    if (waiters_.load() == 0) return;
    std::shared_ptr<asio::steady_timer> wake;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) return;
      wake = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
      waiters_.fetch_sub(1);
    }
    auto executor = wake->get_executor();
    asio::post(executor, [wake = std::move(wake)] { wake->cancel(); });
  }

  // Every loop is stopped and joined: the waiting loops' timers are let go while their loops
  // still exist, and a permit given back as a loop's connections are destroyed wakes no one.
  void close() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    waiters_.store(0);
  }

 private:
  // The loop is out of the list (a wake that came for nothing finds the list without it).
  void forget(const std::shared_ptr<asio::steady_timer>& timer) {
    std::lock_guard lock(mutex_);
    if (auto it = std::find(waiting_.begin(), waiting_.end(), timer); it != waiting_.end()) {
      waiting_.erase(it);
      waiters_.fetch_sub(1);
    }
  }

  std::atomic<ptrdiff_t> free_;
  std::atomic<size_t> waiters_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
};

struct ConnectionPermit {
  std::shared_ptr<ConnectionPermits> permits;
  ConnectionPermit(std::shared_ptr<ConnectionPermits> p) : permits(std::move(p)) {}
  ConnectionPermit(ConnectionPermit&& o) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) = delete;
  ~ConnectionPermit() {
    if (permits) permits->release();
  }
};

// One accepted connection: its socket (closed before the slot and the permit are given back),
// the peer, the address slot and the permit.
struct Connection {
  int fd = -1;
  tcp protocol;
  IpAddress peer;
  AddressSlot slot;
  ConnectionPermit permit;

  Connection(int f, tcp p, IpAddress a, AddressSlot s, ConnectionPermit c)
      : fd(f), protocol(p), peer(a), slot(std::move(s)), permit(std::move(c)) {}
  Connection(Connection&& o) noexcept
      : fd(std::exchange(o.fd, -1)),
        protocol(o.protocol),
        peer(o.peer),
        slot(std::move(o.slot)),
        permit(std::move(o.permit)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

Task<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool would_wait(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The socket is read and written directly while the kernel takes the bytes at once; only a
// connection that has to wait is put on the loop's event queue (as a stream with its deadline),
// so an answer that needs no wait costs no registration and no timer.
Task<void> pelkat_connection(Connection conn, std::shared_ptr<ServerContext> ctx, bool trust,
                             BlockingJobs& jobs) {
  const PelkatLimits& limits = ctx->limiter->limits();
  const auto head_deadline = std::chrono::steady_clock::now() + limits.head_deadline;
  auto executor = co_await asio::this_coro::executor;
  std::optional<beast::tcp_stream> stream;
  auto fd = [&] { return stream ? stream->socket().native_handle() : conn.fd; };
  // The connection on the loop's event queue; false when it cannot be put there.
  auto queued = [&]() -> bool {
    if (stream) return true;
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(conn.protocol, conn.fd, ec);
    if (ec) return false;
    conn.fd = -1;
    stream.emplace(std::move(socket));
    return true;
  };
  ReadSome read = [&](std::span<char> buffer) -> Task<long> {
    const ssize_t n = ::recv(fd(), buffer.data(), buffer.size(), 0);
    if (n >= 0) co_return static_cast<long>(n);
    if (!would_wait(errno) || !queued()) co_return -1;
    stream->expires_at(head_deadline);
    boost::system::error_code ec;
    const size_t got = co_await stream->async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return -1;
    co_return static_cast<long>(got);
  };
  HeadRead got = co_await read_request_head(read);
  if (got.kind == HeadRead::Kind::kClosed) co_return;

  DashboardReply reply;
  if (got.kind == HeadRead::Kind::kTooLarge) {
    reply = too_large_reply();
  } else {
    const RequestHead head = parse_request(got.head);
    const ClientIdentity identity =
        client_identity(head, conn.peer, trust && is_loopback_peer(conn.peer));
    // A users file changed by the command is taken up before its key is checked, and read on
    // the blocking pool.
    if (const auto& keys = ctx->state->keys; keys && request_key(head) && keys->reload_due()) {
      auto refresh = [keys] { keys->reload(); };
      co_await jobs.run(refresh);
    }
    reply = handle_request(*ctx, head, identity);
    if (reply.pause) {
      if (auto permit = ctx->limiter->try_pause_permit()) {
        const auto pause = limits.bad_key_pause;
        co_await pause_for(pause);
      }
    }
  }

  const std::string head_text =
      reply_head_text(reply.status, reply.content_type, reply.body().size(), reply.extra);
  const std::string_view body = reply.body();
  std::array<iovec, 2> parts{iovec{const_cast<char*>(head_text.data()), head_text.size()},
                             iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  const ssize_t written = ::sendmsg(fd(), &message, MSG_NOSIGNAL);
  if (written < 0 && !would_wait(errno)) co_return;
  const size_t sent = written < 0 ? 0 : static_cast<size_t>(written);
  if (sent < head_text.size() + body.size()) {
    if (!queued()) co_return;
    const size_t head_sent = std::min(sent, head_text.size());
    const size_t body_sent = sent - head_sent;
    const std::array<asio::const_buffer, 2> rest{
        asio::buffer(head_text.data() + head_sent, head_text.size() - head_sent),
        asio::buffer(body.data() + body_sent, body.size() - body_sent)};
    stream->expires_after(limits.write_deadline);
    boost::system::error_code ec;
    co_await asio::async_write(*stream, rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  ::shutdown(fd(), SHUT_WR);
  // A close with unread bytes resets the connection under an answer the client may not have
  // read yet, so what the client still sends is read first. A read that ended the head short of
  // its piece took everything the client had sent, so a client that sent its head alone is
  // closed at once, without asking the kernel again: waiting for its own close would hold the
  // connection's permit a round trip longer for nothing.
  const bool unread = got.kind != HeadRead::Kind::kHead || got.more;
  if (!unread || !queued()) co_return;
  stream->expires_after(std::chrono::seconds(2));
  std::array<char, 4096> sink;
  for (size_t drained = 0; drained < 256 * 1024;) {
    boost::system::error_code ec;
    const size_t n = co_await stream->async_read_some(
        asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
}

// The peer of an accepted socket, as the limits see it.
std::optional<IpAddress> peer_address(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    return IpAddress(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
  }
  if (from.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    return plain_address(IpAddress(asio::ip::address_v6(bytes, in6.sin6_scope_id)));
  }
  return std::nullopt;
}

std::optional<IpAddress> parse_address(const std::string& text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

// A listener that shares its port with the other loops' listeners.
void share_port(tcp::acceptor& acceptor, boost::system::error_code& ec) {
  const int on = 1;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    ec.assign(errno, boost::system::system_category());
}

// Binds a listener to the first address of (host, port) that takes it.
std::optional<std::string> bind_listener(tcp::acceptor& acceptor, const std::string& host,
                                         uint16_t port) {
  tcp::resolver resolver(acceptor.get_executor());
  boost::system::error_code ec;
  const auto endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) return std::string("could not resolve to any address");
  std::string last = "could not resolve to any address";
  for (const auto& entry : endpoints) {
    boost::system::error_code e;
    if (acceptor.is_open()) acceptor.close(e);
    acceptor.open(entry.endpoint().protocol(), e);
    if (!e) acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) share_port(acceptor, e);
    if (!e) acceptor.bind(entry.endpoint(), e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) return std::nullopt;
    last = e.message();
  }
  if (acceptor.is_open()) acceptor.close(ec);
  return last;
}

// One serving loop's accepts. Its connections run on the same loop, so a connection is never
// handed to another thread between its accept, its reads and its answer. A loop with nothing
// queued holds no permit while it waits, so that the permits go to the loops whose listeners
// hold connections. The accept gives the peer and a non-blocking socket in one call.
Task<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ServerContext> ctx,
                       std::shared_ptr<ConnectionPermits> permits, bool trust, BlockingJobs& jobs) {
  auto executor = co_await asio::this_coro::executor;
  auto permit_timer = std::make_shared<asio::steady_timer>(executor);
  boost::system::error_code mode_error;
  acceptor.non_blocking(true, mode_error);
  boost::system::error_code local_error;
  const tcp protocol = acceptor.local_endpoint(local_error).protocol();
  const int listener = acceptor.native_handle();
  for (;;) {
    if (!permits->try_take()) co_await permits->acquire(permit_timer);
    ConnectionPermit permit(permits);
    boost::system::error_code wait_error;
    // A listener that would not take the non-blocking mode is waited on before each accept.
    if (mode_error)
      co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, wait_error));
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const int fd = wait_error ? -1
                              : ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_size,
                                          SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && !wait_error) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        { ConnectionPermit released(std::move(permit)); }
        // The wait re-arms the listener on the loop's event queue, so a connection that came
        // after the accept above is reported to it.
        co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, wait_error));
        if (!wait_error) continue;
      } else if (err == ECONNABORTED || err == EPROTO || err == EINTR) {
        continue;  // that connection is gone; the next one is taken as usual
      }
    }
    if (fd < 0) {
      const auto wait = std::chrono::milliseconds(100);
      co_await pause_for(wait);
      continue;
    }
    const auto peer = peer_address(from);
    auto slot = peer ? ctx->limiter->acquire_address_slot(*peer) : std::nullopt;
    if (!slot) {
      ::close(fd);
      continue;
    }
    auto task = pelkat_connection(
        Connection(fd, protocol, *peer, std::move(*slot), std::move(permit)), ctx, trust, jobs);
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
      if (e) report_task_failure(e, "pelkat-connection");
    });
    // The new connection's answer goes out before the next accept is tried.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// The serving loops: each one thread with its own event queue, each group of loops with its own
// listener on the port (the kernel spreads new connections over the listeners), as a
// multi-process server does. Stopped and joined when the server task ends, and destroyed only
// once none of them runs or can be woken: their blocking jobs have let go of them and no permit
// wait names one.
class ServingLoops {
 public:
  ServingLoops() = default;
  ServingLoops(const ServingLoops&) = delete;
  ServingLoops& operator=(const ServingLoops&) = delete;
  ~ServingLoops() {
    for (auto& loop : loops_) loop->io.stop();
    for (auto& loop : loops_)
      if (loop->thread.joinable()) loop->thread.join();
    jobs_.wait_idle();
    if (permits_) permits_->close();
    loops_.clear();
  }

  struct Loop {
    asio::io_context io{1};
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
  };

  Loop& add() { return *loops_.emplace_back(std::make_unique<Loop>()); }
  int first_listener() { return loops_.front()->acceptor->native_handle(); }
  void drop_last() { loops_.pop_back(); }
  // The blocking work of whatever runs on the loops.
  BlockingJobs& jobs() { return jobs_; }

  void start(const std::shared_ptr<ServerContext>& ctx, std::shared_ptr<ConnectionPermits> permits,
             bool trust) {
    permits_ = std::move(permits);
    for (auto& loop : loops_) {
      Loop* l = loop.get();
      auto accepting = accept_loop(*l->acceptor, ctx, permits_, trust, jobs_);
      asio::co_spawn(l->io, std::move(accepting), [](std::exception_ptr e) {
        if (e) report_task_failure(e, "pelkat-accept");
      });
      l->thread = std::thread([l] {
        // Named so that a profile or top tells the dashboard's threads from the engine's.
        ::pthread_setname_np(::pthread_self(), "pelkat-serve");
        l->io.run();
      });
    }
  }

 private:
  BlockingJobs jobs_;
  std::shared_ptr<ConnectionPermits> permits_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

// Loops that take their connections from one listener. A connection waits for whichever loop
// of its group is free first, so that a thread the machine has set aside for a moment does not
// hold the connections the kernel gave its listener. On a busy machine five answered more than
// three (fewer threads left waiting behind one that is set aside); more loops a listener would
// wake more loops for nothing at each connection.
constexpr size_t kLoopsPerListener = 5;

// Listeners for the other loops on the first one's address, each shared by its group of loops
// (the first group shares the first loop's); a loop whose listener cannot be made is left out
// (the first one serves in any case).
void add_sibling_listeners(ServingLoops& loops, const tcp::endpoint& local, size_t count) {
  int group_listener = loops.first_listener();
  for (size_t i = 1; i < count; ++i) {
    ServingLoops::Loop& loop = loops.add();
    tcp::acceptor& acceptor = loop.acceptor.emplace(loop.io);
    boost::system::error_code e;
    if (i % kLoopsPerListener != 0) {
      const int copy = ::fcntl(group_listener, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) e.assign(errno, boost::system::system_category());
      if (!e) acceptor.assign(local.protocol(), copy, e);
      if (e && copy >= 0) ::close(copy);
    } else {
      acceptor.open(local.protocol(), e);
      if (!e) acceptor.set_option(asio::socket_base::reuse_address(true), e);
      if (!e) share_port(acceptor, e);
      if (!e) acceptor.bind(local, e);
      if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
      if (!e) group_listener = acceptor.native_handle();
    }
    if (e) {
      loops.drop_last();
      return;
    }
  }
}

}  // namespace

// One loop for each thread the machine runs, as a multi-process server has one worker a core.
size_t serving_loop_count() { return std::max(2u, std::thread::hardware_concurrency()); }

bool bind_is_this_pc_only(const std::string& bind_host) {
  auto a = parse_address(bind_host);
  if (!a) return false;
  if (a->is_v4()) return (a->to_v4().to_uint() >> 24) == 127;
  return a->to_v6() == asio::ip::address_v6::loopback();
}

Task<void> watch_users_file(std::shared_ptr<const DashboardState> state,
                            std::chrono::milliseconds every, BlockingJobs& jobs) {
  std::optional<std::string> last;
  for (;;) {
    auto keys = state->keys;
    auto ask = [keys]() -> std::optional<std::string> {
      return keys ? keys->users_file_error() : std::nullopt;
    };
    std::optional<std::string> now = co_await jobs.run(ask);
    if (now != last) {
      if (!now) {
        server_event_line(fmt::format("PELKAT: {} reads cleanly again", kUsersFile));
      } else {
        server_event_line(fmt::format(
            "PELKAT: {} {} - no named key works until it is fixed (the shared key still works). "
            "Check it with zorv --pelkat-user list.",
            kUsersFile, *now));
        AccessLogEntry entry;
        entry.ev = "users_file_bad";
        entry.via = "direct";
        entry.peer = "127.0.0.1";
        entry.view = "-";
        entry.status = 0;
        send_access_entry(state->access_log, std::move(entry));
      }
      last = now;
    }
    co_await pause_for(every);
  }
}

Task<void> run_dashboard_server(std::string bind_host, uint16_t port,
                                std::shared_ptr<const DashboardState> state,
                                DashboardServerOptions options) {
  ServingLoops loops;
  ServingLoops::Loop& first = loops.add();
  tcp::acceptor& acceptor = first.acceptor.emplace(first.io);
  uint64_t retries = 0;
  for (;;) {
    auto error = bind_listener(acceptor, bind_host, port);
    if (!error) break;
    if (retries++ == 0)
      server_event_line(fmt::format(
          "PELKAT could not start on {}:{} yet ({}) - trying again every {} s", bind_host, port,
          *error,
          std::chrono::duration_cast<std::chrono::seconds>(options.limits.bind_retry).count()));
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.limits.bind_retry);
    co_await pause_for(wait);
  }
  if (retries != 0)
    server_event_line(
        fmt::format("PELKAT started on {}:{} after {} retries", bind_host, port, retries));
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  if (!ec && !is_loopback_peer(local.address()))
    server_event_line(fmt::format(
        "PELKAT listens on {} without encryption: keys and data cross the network as plain HTTP. "
        "Use ZORV_PELKAT_BIND=127.0.0.1 with tailscale serve.",
        bind_host));
  bool trust = state->trust_headers;
  if (trust && !bind_is_this_pc_only(bind_host)) {
    server_event_line(fmt::format(
        "PELKAT listens on {} (not this PC only), so it ignores Tailscale's identity headers: "
        "logins are not pinned or logged. Use ZORV_PELKAT_BIND=127.0.0.1 with tailscale serve.",
        bind_host));
    trust = false;
  }
  if (options.on_listening) options.on_listening(ec ? port : local.port());

  {
    // On the first loop, so that its checks end with the loops.
    auto watcher = watch_users_file(state, options.limits.users_file_check, loops.jobs());
    asio::co_spawn(first.io, std::move(watcher), [](std::exception_ptr e) {
      if (e) report_task_failure(e, "pelkat-users-watch");
    });
  }
  if (!ec) add_sibling_listeners(loops, local, serving_loop_count());
  auto ctx = std::make_shared<ServerContext>(
      ServerContext{state, std::make_shared<LimiterState>(options.limits, options.clock)});
  loops.start(ctx, std::make_shared<ConnectionPermits>(options.limits.connections), trust);
  // The loops serve for the life of the process; ending this task (its runtime destroyed) stops
  // and joins them, the users-file watcher with them.
  for (;;) {
    const auto wait = std::chrono::milliseconds(std::chrono::hours(24));
    co_await pause_for(wait);
  }
}

}  // namespace zorv
