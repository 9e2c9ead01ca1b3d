#include "pelkat/pelkat.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/events_log.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

void server_event_line(std::string_view text) { append_events_line(text); }

// The connection permits, shared by every serving loop: a loop's accept waits while none is
// free; a released permit wakes the loops that wait through a timer of each, posted to that
// loop, so that a connection's end puts nothing in front of a loop otherwise. A loop is one
// thread, so the wake cannot run before the loop has started to wait.
class ConnectionPermits {
 public:
  explicit ConnectionPermits(size_t count) : free_(count) {}

  Task<void> acquire(std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (free_ > 0) {
          --free_;
          co_return;
        }
        waiting_.push_back(timer);
      }
      timer->expires_after(std::chrono::hours(1));
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void release() {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      std::lock_guard lock(mutex_);
      ++free_;
      if (waiting_.empty()) return;
      wake.swap(waiting_);
    }
    for (auto& timer : wake) {
      auto executor = timer->get_executor();
      asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
    }
  }

 private:
  std::mutex mutex_;
  size_t free_;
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

struct Connection {
  beast::tcp_stream stream;
  IpAddress peer;
  AddressSlot slot;
  ConnectionPermit permit;
};

Task<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> pelkat_connection(std::shared_ptr<Connection> conn, std::shared_ptr<ServerContext> ctx,
                             bool trust) {
  beast::tcp_stream& stream = conn->stream;
  const PelkatLimits& limits = ctx->limiter->limits();
  stream.expires_after(limits.head_deadline);
  boost::system::error_code mode_error;
  stream.socket().non_blocking(true, mode_error);
  // Bytes the kernel already holds are taken (and an answer written) without a trip through
  // the runtime's queue; only a read or write that would wait goes through it.
  const bool direct = !mode_error;
  ReadSome read = [&stream, direct](std::span<char> buffer) -> Task<long> {
    boost::system::error_code ec;
    size_t n = 0;
    if (direct) n = stream.socket().read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (!direct || ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                          asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return -1;
    co_return static_cast<long>(n);
  };
  HeadRead got = co_await read_request_head(read);
  if (got.kind == HeadRead::Kind::kClosed) co_return;

  DashboardReply reply;
  if (got.kind == HeadRead::Kind::kTooLarge) {
    reply = too_large_reply();
  } else {
    const RequestHead head = parse_request(got.head);
    const ClientIdentity identity =
        client_identity(head, conn->peer, trust && is_loopback_peer(conn->peer));
    // A users file changed by the command is taken up before its key is checked, and read on
    // the blocking pool.
    if (const auto& keys = ctx->state->keys; keys && request_key(head) && keys->reload_due()) {
      auto refresh = [keys] { keys->reload(); };
      co_await run_blocking(refresh);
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
  boost::system::error_code ec;
  size_t sent = 0;
  if (direct) {
    const std::array<asio::const_buffer, 2> all{asio::buffer(head_text.data(), head_text.size()),
                                                asio::buffer(body.data(), body.size())};
    sent = stream.socket().write_some(all, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) co_return;
  }
  if (sent < head_text.size() + body.size()) {
    const size_t head_sent = std::min(sent, head_text.size());
    const size_t body_sent = sent - head_sent;
    const std::array<asio::const_buffer, 2> rest{
        asio::buffer(head_text.data() + head_sent, head_text.size() - head_sent),
        asio::buffer(body.data() + body_sent, body.size() - body_sent)};
    stream.expires_after(limits.write_deadline);
    co_await asio::async_write(stream, rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // A close with unread bytes resets the connection under an answer the client may not have
  // read yet, so what the client still sends is read first. A client that sent its head alone
  // is closed at once: waiting for its own close would hold the connection's permit a round
  // trip longer for nothing.
  const bool unread =
      got.kind != HeadRead::Kind::kHead || got.more || stream.socket().available(ec) > 0 || ec;
  if (!unread) co_return;
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 4096> sink;
  for (size_t drained = 0; drained < 256 * 1024;) {
    const size_t n = co_await stream.async_read_some(asio::buffer(sink),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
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

// A connection waits in the listener's queue.
bool listener_ready(tcp::acceptor& acceptor) {
  pollfd p{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// One serving loop's accepts. Its connections run on the same loop, so a connection is never
// handed to another thread between its accept, its reads and its answer. A loop with nothing
// queued holds no permit while it waits, so that the permits go to the loops whose listeners
// hold connections.
Task<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ServerContext> ctx,
                       std::shared_ptr<ConnectionPermits> permits, bool trust) {
  auto executor = co_await asio::this_coro::executor;
  auto permit_timer = std::make_shared<asio::steady_timer>(executor);
  boost::system::error_code mode_error;
  acceptor.non_blocking(true, mode_error);
  for (;;) {
    co_await permits->acquire(permit_timer);
    ConnectionPermit permit(permits);
    boost::system::error_code accept_error;
    tcp::socket socket(executor);
    if (mode_error) {
      socket = co_await acceptor.async_accept(
          executor, asio::redirect_error(asio::use_awaitable, accept_error));
    } else {
      acceptor.accept(socket, accept_error);
    }
    if (accept_error == asio::error::would_block || accept_error == asio::error::try_again) {
      { ConnectionPermit released(std::move(permit)); }
      // The loop is one thread: a connection that arrives between the look and the wait is
      // still reported to the wait.
      boost::system::error_code wait_error;
      while (!wait_error && !listener_ready(acceptor))
        co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, wait_error));
      if (!wait_error) continue;
      accept_error = wait_error;
    }
    if (accept_error) {
      const auto wait = std::chrono::milliseconds(100);
      co_await pause_for(wait);
      continue;
    }
    boost::system::error_code peer_error;
    const auto remote = socket.remote_endpoint(peer_error);
    if (peer_error) continue;
    const IpAddress peer = plain_address(remote.address());
    auto slot = ctx->limiter->acquire_address_slot(peer);
    if (!slot) {
      socket.close(peer_error);
      continue;
    }
    auto conn = std::make_shared<Connection>(Connection{beast::tcp_stream(std::move(socket)), peer,
                                                        std::move(*slot), std::move(permit)});
    auto task = pelkat_connection(conn, ctx, trust);
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
      if (e) report_task_failure(e, "pelkat-connection");
    });
  }
}

// The serving loops: each one thread with its own event queue and its own listener on the
// port (the kernel spreads new connections over the listeners), as a multi-process server
// does. Stopped and joined when the server task ends.
class ServingLoops {
 public:
  ServingLoops() = default;
  ServingLoops(const ServingLoops&) = delete;
  ServingLoops& operator=(const ServingLoops&) = delete;
  ~ServingLoops() {
    for (auto& loop : loops_) loop->io.stop();
    for (auto& loop : loops_)
      if (loop->thread.joinable()) loop->thread.join();
  }

  struct Loop {
    asio::io_context io{1};
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
  };

  Loop& add() { return *loops_.emplace_back(std::make_unique<Loop>()); }
  void drop_last() { loops_.pop_back(); }

  void start(const std::shared_ptr<ServerContext>& ctx,
             const std::shared_ptr<ConnectionPermits>& permits, bool trust) {
    for (auto& loop : loops_) {
      Loop* l = loop.get();
      auto accepting = accept_loop(*l->acceptor, ctx, permits, trust);
      asio::co_spawn(l->io, std::move(accepting), [](std::exception_ptr e) {
        if (e) report_task_failure(e, "pelkat-accept");
      });
      l->thread = std::thread([l] { l->io.run(); });
    }
  }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
};

// One loop for each thread the machine runs, as a multi-process server has one worker a core.
size_t serving_loop_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// Listeners for the other loops on the first one's address; a loop whose listener cannot be
// made is left out (the first one serves in any case).
void add_sibling_listeners(ServingLoops& loops, const tcp::endpoint& local, size_t count) {
  for (size_t i = 1; i < count; ++i) {
    ServingLoops::Loop& loop = loops.add();
    tcp::acceptor& acceptor = loop.acceptor.emplace(loop.io);
    boost::system::error_code e;
    acceptor.open(local.protocol(), e);
    if (!e) acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) share_port(acceptor, e);
    if (!e) acceptor.bind(local, e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      loops.drop_last();
      return;
    }
  }
}

}  // namespace

bool bind_is_this_pc_only(const std::string& bind_host) {
  auto a = parse_address(bind_host);
  if (!a) return false;
  if (a->is_v4()) return (a->to_v4().to_uint() >> 24) == 127;
  return a->to_v6() == asio::ip::address_v6::loopback();
}

Task<void> watch_users_file(std::shared_ptr<const DashboardState> state,
                            std::chrono::milliseconds every) {
  std::optional<std::string> last;
  for (;;) {
    auto keys = state->keys;
    auto ask = [keys]() -> std::optional<std::string> {
      return keys ? keys->users_file_error() : std::nullopt;
    };
    std::optional<std::string> now = co_await run_blocking(ask);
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
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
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
    auto watcher = watch_users_file(state, options.limits.users_file_check);
    asio::co_spawn(strand, std::move(watcher), [](std::exception_ptr e) {
      if (e) report_task_failure(e, "pelkat-users-watch");
    });
  }
  if (!ec) add_sibling_listeners(loops, local, serving_loop_count());
  auto ctx = std::make_shared<ServerContext>(
      ServerContext{state, std::make_shared<LimiterState>(options.limits, options.clock)});
  loops.start(ctx, std::make_shared<ConnectionPermits>(options.limits.connections), trust);
  // The loops serve for the life of the process; ending this task (its runtime destroyed) stops
  // and joins them.
  for (;;) {
    const auto wait = std::chrono::milliseconds(std::chrono::hours(24));
    co_await pause_for(wait);
  }
}

}  // namespace zorv
