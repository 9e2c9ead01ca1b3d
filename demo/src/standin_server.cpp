#include "standin_server.hpp"

#include "platform/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/text.hpp"
#include "platform/files.hpp"

namespace zorv::demo {
namespace {

// The size check runs before a piece is appended, so a request buffer can reach
// kMaxStandinRequestBytes plus one piece: 1,048,576 + 8,192 = 1,056,768 bytes.
constexpr size_t kReadPiece = 8192;
// Limits each single wait in recv, not the request as a whole; the clock starts again with every
// piece.
constexpr int kReadTimeoutSeconds = 5;
// The accept loop also looks at the stop flag this often, so a lost wake-up cannot hang stop.
constexpr int kAcceptPollMs = 250;

// Narrows the view without copying, so the result points into the caller's text and must not
// outlive it. Text made of blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The first two whitespace-separated words of the request line.
std::pair<std::string, std::string> method_and_target(std::string_view head) {
  // A request without headers has no newline in its head, because the head is cut before the blank
  // line; find then gives npos and substr takes the whole text.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string words[2];
  size_t i = 0;
  // Missing words stay empty: "GET /x HTTP/1.1" gives "GET" and "/x", while "GET" alone gives
  // "GET" and an empty target.
  for (int w = 0; w < 2; ++w) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    words[w] = std::string(line.substr(start, i - start));
  }
  return {words[0], words[1]};
}

// Both callers hold the market lock, which keeps lines from different connections from mixing.
// Flushing after each line makes it visible in the file while the server still runs.
void write_log_line(StandinMarket& market, const std::string& line) {
  if (!market.request_log) return;
  std::FILE* file = market.request_log.get();
  // A failed write is ignored: the log is a record for the reader, not a condition of serving.
  if (std::fwrite(line.data(), 1, line.size(), file) == line.size()) std::fflush(file);
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; without it SIGPIPE would by default end the whole process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Takes the market lock itself, so call it without holding that lock.
void count_unreadable(const StandinMarketPtr& market, const std::string& reason) {
  auto locked = market->lock();
  ++locked->unreadable_connections;
  write_log_line(*locked, standin_unreadable_line(locked->cycle, reason));
}

}  // namespace

StandinHandle::~StandinHandle() {
  // A moved-from handle still has an engaged optional, but the thread in it is no longer joinable,
  // so both checks are needed to leave the server to its new owner.
  if (accept_thread && accept_thread->joinable()) stop_standin_market(*this);
}

bool is_loopback_peer(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

std::optional<std::string> find_header_value(std::string_view head, std::string_view name) {
  // Starting at the first newline skips the request line. pos moves to the next newline before the
  // line is examined, so the continue for a line without a colon still advances.
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string_view line =
        head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequals(trim(line.substr(0, colon)), name)) {
      return std::string(trim(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

uint64_t parse_content_length(std::optional<std::string> value) {
  if (!value) return 0;
  std::string_view text = *value;
  // from_chars does not accept a leading plus, so it is dropped first. "+12" gives 12, while "-5"
  // fails the digit check and gives 0, which the reader treats as a request without a body.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  uint64_t length = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return length;
}

std::optional<int64_t> parse_x_time(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The minus goes back on before parsing because the negative range reaches one further than the
  // positive: -9223372036854775808 fits, but its digits alone would overflow.
  const std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  int64_t number = 0;
  auto [ptr, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), number);
  if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return std::nullopt;
  return number;
}

uint64_t standin_pause_ms(bool pacing_on, uint64_t cycle, bool recent_action) {
  if (!pacing_on) return 0;
  // With pacing on and no recent action, cycles 0-30, 120-127 and 1045-1052 pause 1940 ms, cycles
  // 31-119 and 128-1044 do not pause, and from 1053 on the pause is 90 ms. A recent action gives
  // 1940 ms at any cycle.
  if (cycle < 31 || (cycle >= 120 && cycle <= 127) || recent_action ||
      (cycle >= 1045 && cycle <= 1052)) {
    return 1940;
  }
  return cycle < 1045 ? 0 : 90;
}

PauseRule standin_pause_rule(bool pacing_on) {
  return [pacing_on](uint64_t cycle, bool recent_action) {
    return standin_pause_ms(pacing_on, cycle, recent_action);
  };
}

// Must run under the same lock as the routing before it. A longer request list means this request
// was recorded and is the last entry; otherwise it is an unrecorded one, which is paced and uses
// up one step of the action countdown.
uint64_t settle_standin_request(StandinMarket& market, size_t records_before,
                                std::string_view method, const StandinAnswer& answer) {
  uint64_t pause = 0;
  if (market.requests.size() > records_before) {
    StandinRequest& record = market.requests.back();
    record.status = answer.status;
    if (method == "POST" && record.path.ends_with("/hashpower/order")) {
      if (auto id = json_text(answer.body, "id")) record.created_order_id = std::move(*id);
    }
    // A countdown of 8 makes the next eight unrecorded requests count as following an action: the
    // rule sees the value before it drops, so the eighth still sees 1 and the ninth sees 0. max
    // keeps a larger countdown from being shortened.
    if (method != "GET") market.action_countdown = std::max<uint64_t>(market.action_countdown, 8);
  } else {
    if (market.pause_rule) {
      pause = std::min(market.pause_rule(market.cycle, market.action_countdown > 0),
                       kMaxStandinPauseMs);
    }
    if (market.action_countdown > 0) --market.action_countdown;
  }
  // A held reply replaces the computed pause, for recorded requests too, and is not limited by
  // kMaxStandinPauseMs. Clearing it makes it apply to one request.
  if (market.held_reply_ms != 0) {
    pause = market.held_reply_ms;
    market.held_reply_ms = 0;
  }
  return pause;
}

std::string standin_log_line(uint64_t cycle, uint16_t status, std::string_view method,
                             std::string_view target, const Json& body) {
  const std::string body_part = body.is_null() ? std::string() : " " + write_json(body);
  return fmt::format("cycle {:>5}  {:>3}  {:<6} {}{}\n", cycle, status, method, target, body_part);
}

std::string standin_unreadable_line(uint64_t cycle, std::string_view reason) {
  return fmt::format("cycle {:>5}  ---  (a connection carried no readable request: {})\n", cycle,
                     reason);
}

std::string standin_reply_bytes(const StandinAnswer& answer) {
  // A string body that starts with '<' goes out raw as HTML. Any other body, plain strings
  // included, is written as JSON, so a plain string arrives in quotes.
  const bool html =
      answer.body.is_string() && answer.body.get_ref<const std::string&>().starts_with('<');
  const std::string body = html ? answer.body.get<std::string>() : write_json(answer.body);
  return fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      answer.status, html ? "text/html" : "application/json", body.size(), body);
}

std::expected<StandinHandle, std::string> start_standin_market(StandinMarketPtr market) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    return std::unexpected(fmt::format("could not open a local port for the stand-in market: {}",
                                       os_error_text(errno)));
  }
  sockaddr_in bind_address{};
  bind_address.sin_family = AF_INET;
  bind_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind_address.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&bind_address), sizeof bind_address) != 0 ||
      ::listen(listener, 128) != 0) {
    // errno is saved first because close may overwrite it before the message is built.
    const int err = errno;
    ::close(listener);
    return std::unexpected(
        fmt::format("could not open a local port for the stand-in market: {}", os_error_text(err)));
  }
  // The port was requested as 0, so the real one is known only after getsockname fills in the
  // address; base_url and the wake-up connection in stop_standin_market both depend on it.
  StandinHandle handle;
  socklen_t length = sizeof handle.address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&handle.address), &length) != 0) {
    const int err = errno;
    ::close(listener);
    return std::unexpected(
        fmt::format("the stand-in market has no address: {}", os_error_text(err)));
  }
  // The flag must exist before the thread starts, since the thread takes its own shared copy. That
  // copy also lets the handle be moved while the loop runs.
  handle.stop = std::make_shared<std::atomic<bool>>(false);
  handle.base_url = fmt::format("http://127.0.0.1:{}", handle.port());
  // A thread that cannot start throws std::system_error: an internal error of the demo.
  handle.accept_thread.emplace(accept_standin_connections, listener, handle.stop,
                               std::move(market));
  return handle;
}

void stop_standin_market(StandinHandle& handle) {
  // The flag is set before the wake-up connection; in the other order the loop could wake, still
  // read false and go back to waiting.
  if (handle.stop) handle.stop->store(true);
  // Wake the accept loop with one connection; a failed wake-up is ignored.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    // The socket does not block, so a connect in progress is waited for with poll, for one second
    // at most.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&handle.address), sizeof handle.address) !=
            0 &&
        errno == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      ::poll(&waiting, 1, 1000);
    }
    ::close(fd);
  }
  if (handle.accept_thread) {
    if (handle.accept_thread->joinable()) handle.accept_thread->join();
    // Emptying the optional lets a second call, or the destructor, find no thread left to join.
    handle.accept_thread.reset();
  }
}

// Owns the listener from here on and closes it on the way out, whichever way the loop ends.
void accept_standin_connections(int listener, std::shared_ptr<std::atomic<bool>> stop,
                                StandinMarketPtr market) {
  try {
    for (;;) {
      if (stop->load()) break;
      pollfd waiting{listener, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, kAcceptPollMs);
      if (ready <= 0) continue;
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      const int fd =
          ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
      if (fd < 0) {
        // These errors mean the listener itself can no longer be used, so trying again would spin.
        // Other failures concern a single connection and the loop carries on.
        if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) break;
        continue;
      }
      // The flag is read again because the connection just accepted may be the wake-up from
      // stop_standin_market.
      if (stop->load()) {
        ::close(fd);
        break;
      }
      if (!is_loopback_peer(reinterpret_cast<sockaddr*>(&peer), peer_length)) {
        ::close(fd);
        continue;
      }
      try {
        // Once the thread has started, it owns fd and closes it. If it cannot start, fd is closed
        // here and the server stops accepting.
        std::thread(serve_standin_connection, fd, market).detach();
      } catch (...) {
        ::close(fd);
        break;
      }
    }
  } catch (...) {
    // The accept thread must never take the program down; the session sees the stop.
  }
  ::close(listener);
}

void serve_standin_connection(int connection, StandinMarketPtr market) {
  try {
    timeval timeout{kReadTimeoutSeconds, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::string received;
    size_t head_end = std::string::npos;
    uint64_t content_length = 0;
    char piece[kReadPiece];
    for (;;) {
      const ssize_t n = ::recv(connection, piece, sizeof piece, 0);
      // A receive timeout also arrives here as an error, so a stalled request is counted as
      // unreadable.
      if (n < 0) {
        if (errno == EINTR) continue;
        const std::string error = os_error_text(errno);
        count_unreadable(market, fmt::format("{} after {} bytes", error, received.size()));
        ::close(connection);
        return;
      }
      // A peer that connects and leaves without sending a byte is not counted.
      if (n == 0) {
        if (!received.empty()) {
          count_unreadable(market, fmt::format("closed after {} bytes", received.size()));
        }
        ::close(connection);
        return;
      }
      if (received.size() > kMaxStandinRequestBytes) {
        count_unreadable(market, "larger than any request ZORV sends");
        ::close(connection);
        return;
      }
      // The blank line is four bytes long and can be split between pieces, so the search goes back
      // three bytes. If the buffer ends in "\r\n\r" and the next piece starts with "\n", the mark
      // is still found.
      const size_t search_from = received.size() >= 3 ? received.size() - 3 : 0;
      received.append(piece, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        head_end = received.find("\r\n\r\n", search_from);
        if (head_end != std::string::npos) {
          const std::string head = utf8_lossy(std::string_view(received).substr(0, head_end));
          content_length = parse_content_length(find_header_value(head, "Content-Length"));
        }
      }
      // Subtracting cannot wrap, as the mark lies inside the buffer, whereas adding a huge
      // content_length to the offset could.
      if (head_end != std::string::npos && received.size() - (head_end + 4) >= content_length) {
        break;
      }
    }

    const std::string head = utf8_lossy(std::string_view(received).substr(0, head_end));
    auto [method, target] = method_and_target(head);
    const std::optional<int64_t> x_time = parse_x_time(find_header_value(head, "x-time"));
    // The body is cut from the raw bytes, because head_end is an offset into them and the
    // cleaned-up head may differ in length. Bytes beyond content_length are dropped.
    const std::string_view body_bytes =
        std::string_view(received).substr(head_end + 4, static_cast<size_t>(content_length));
    Json body = nullptr;
    if (!body_bytes.empty()) {
      // A body that is not valid JSON stays null, and the request is routed all the same.
      if (auto parsed = parse_json(body_bytes)) body = std::move(*parsed);
    }

    StandinAnswer answer;
    uint64_t pause_ms = 0;
    {
      // Counting, routing and settling share one hold of the lock; otherwise a record added by
      // another connection in between could be taken for this request's.
      auto locked = market->lock();
      const size_t before = locked->requests.size();
      answer = route_standin_request(*locked, method, target, body, x_time);
      pause_ms = settle_standin_request(*locked, before, method, answer);
      write_log_line(*locked, standin_log_line(locked->cycle, answer.status, method, target, body));
    }
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    send_all(connection, standin_reply_bytes(answer));
  } catch (...) {
    // A connection thread that fails leaves the market as it was; the peer sees a closed socket.
  }
  ::close(connection);
}

}  // namespace zorv::demo
