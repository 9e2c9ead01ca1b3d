// Bytes a dashboard client sends: read as the connection reads them (in pieces, within the head
// cap), parsed, and answered by the router with a key store holding the owner key. The first
// byte sets the size of the pieces the "socket" hands over.
#include <algorithm>
#include <utility>
// Boost 1.74's awaitable header needs <utility> before it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>

#include "fuzz_support.hpp"
#include "pelkat/pelkat_http.hpp"
#include "pelkat/pelkat_keycheck.hpp"
#include "pelkat/pelkat_router.hpp"
#include "pelkat/pelkat_users.hpp"

namespace {

using namespace zorv;

class DroppedEntries : public AccessLogSink {
 public:
  void send(AccessLogEntry) override {}
};

HeadRead read_head(std::string_view bytes, size_t piece) {
  ReadSome read = [&bytes, piece](std::span<char> buffer) -> Task<long> {
    const size_t n = std::min({bytes.size(), buffer.size(), piece});
    std::copy_n(bytes.data(), n, buffer.data());
    bytes.remove_prefix(n);
    co_return static_cast<long>(n);
  };
  // One context for the run: each input's read is spawned on it and runs until it is done, so
  // no input finds work another left.
  static asio::io_context io;
  io.restart();
  HeadRead got;
  std::exception_ptr error;
  asio::co_spawn(io, read_request_head(read), [&](std::exception_ptr e, HeadRead head) {
    error = e;
    got = std::move(head);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Read-only once built, as the server's is; an owner key's answers change none of it.
  static const std::shared_ptr<const DashboardState> state = [] {
    fuzz::work_folder();
    auto made = std::make_shared<DashboardState>();
    made->keys = open_dashboard_key_store(std::string(kUsersFileName),
                                          std::string("owner-key-0123456789abcdef"));
    made->access_log = std::make_shared<DroppedEntries>();
    made->snapshot = std::make_shared<SnapshotCell>("{\"ts\":1}");
    return made;
  }();
  const size_t piece = 1 + data[0] % 64 * 64;
  const HeadRead got = read_head(fuzz::bytes_of(data + 1, size - 1), piece);
  if (got.kind != HeadRead::Kind::kHead) return 0;

  // The limits' counts start empty for every input, so an input answers the same whatever ran
  // before it.
  int64_t tick = 0;
  ServerContext ctx{state, std::make_shared<LimiterState>(PelkatLimits{}, [&tick] {
                      return MonoTime(std::chrono::seconds(++tick));
                    })};
  const RequestHead head = parse_request(got.head);
  static const IpAddress kLoopback = boost::asio::ip::make_address("127.0.0.1");
  static const IpAddress kRemote = boost::asio::ip::make_address("10.0.0.1");
  const IpAddress& peer = data[0] % 2 == 0 ? kLoopback : kRemote;
  const ClientIdentity identity =
      client_identity(head, peer, (data[0] & 2) != 0 && is_loopback_peer(peer));
  const DashboardReply reply = handle_request(ctx, head, identity);
  (void)reply_head_text(reply.status, reply.content_type, reply.body().size(), reply.extra);
  return 0;
}
