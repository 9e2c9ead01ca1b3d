#include "pelkat/pelkat.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdio>
#include <mutex>

#include "core/events_log.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

void server_event_line(std::string_view text) { append_events_line(text); }

// The connection permits: the accept loop waits while none is free; a released permit wakes it
// through a timer on the loop's strand, and only while it waits, so that a connection's end
// puts nothing in front of the loop otherwise.
class ConnectionPermits : public std::enable_shared_from_this<ConnectionPermits> {
 public:
  ConnectionPermits(asio::any_io_executor strand, size_t count)
      : strand_(strand), timer_(strand), free_(count) {}

  Task<void> acquire() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (free_ > 0) {
          --free_;
          co_return;
        }
        waiting_ = true;
      }
      timer_.expires_after(std::chrono::hours(1));
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
      if (!std::exchange(waiting_, false)) return;
    }
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::mutex mutex_;
  size_t free_;
  bool waiting_ = false;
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
    if (!e) acceptor.bind(entry.endpoint(), e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) return std::nullopt;
    last = e.message();
  }
  if (acceptor.is_open()) acceptor.close(ec);
  return last;
}

Task<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const DashboardState> state,
                       DashboardServerOptions options, bool trust, asio::any_io_executor executor) {
  auto strand = co_await asio::this_coro::executor;
  auto ctx = std::make_shared<ServerContext>(
      ServerContext{state, std::make_shared<LimiterState>(options.limits, options.clock)});
  auto permits = std::make_shared<ConnectionPermits>(strand, options.limits.connections);

  // Connections already waiting are taken one after another without a trip through the
  // runtime's queue for each; only an empty queue is waited on.
  boost::system::error_code mode_error;
  acceptor.non_blocking(true, mode_error);
  for (;;) {
    co_await permits->acquire();
    ConnectionPermit permit(permits);
    auto conn_strand = asio::make_strand(executor);
    boost::system::error_code accept_error = asio::error::would_block;
    tcp::socket socket(conn_strand);
    if (!mode_error) acceptor.accept(socket, accept_error);
    if (accept_error == asio::error::would_block || accept_error == asio::error::try_again) {
      accept_error = {};
      socket = co_await acceptor.async_accept(
          conn_strand, asio::redirect_error(asio::use_awaitable, accept_error));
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
    asio::co_spawn(conn_strand, std::move(task), [](std::exception_ptr e) {
      if (e) report_task_failure(e, "pelkat-connection");
    });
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
  tcp::acceptor acceptor(strand);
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
  // The accept loop runs on the strand its permit timer lives on, so a released permit cannot
  // wake it before it waits.
  auto accepting = accept_loop(std::move(acceptor), state, options, trust, executor);
  co_await asio::co_spawn(strand, std::move(accepting), asio::use_awaitable);
}

}  // namespace zorv
