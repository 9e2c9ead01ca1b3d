// The stand-in market's network side: a minimal HTTP/1.1 server on plain TCP sockets at
// 127.0.0.1 and a port the system chooses. One accept thread; one detached thread per
// connection, each carrying exactly one request, answered with "Connection: close". Every
// access to the market holds its mutex; pacing pauses and replies happen after it is released.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "standin.hpp"

namespace zorv::demo {

// Requests larger than this (plus one read piece) are refused unread.
inline constexpr size_t kMaxStandinRequestBytes = 1'048'576;
inline constexpr uint64_t kMaxStandinPauseMs = 5'000;

struct StandinHandle {
  std::string base_url;  // "http://127.0.0.1:{port}", handed to the engine as ZORV_SIM_API
  sockaddr_in address{};
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<std::thread> accept_thread;

  StandinHandle() = default;
  StandinHandle(StandinHandle&&) = default;
  StandinHandle& operator=(StandinHandle&&) = default;
  // Stops a server that is still running, so a forgotten stop never leaves a joinable thread.
  ~StandinHandle();

  uint16_t port() const { return ntohs(address.sin_port); }
};

// Binds 127.0.0.1:0 and starts the accept thread. Errors: "could not open a local port for the
// stand-in market: {}" and "the stand-in market has no address: {}".
std::expected<StandinHandle, std::string> start_standin_market(StandinMarketPtr market);

// Asks the accept loop to end, wakes it with one connection and waits for it. Connection
// threads still pausing or writing finish on their own.
void stop_standin_market(StandinHandle& handle);

void accept_standin_connections(int listener, std::shared_ptr<std::atomic<bool>> stop,
                                StandinMarketPtr market);
void serve_standin_connection(int connection, StandinMarketPtr market);

// True for 127.0.0.0/8 and ::1; false for anything else or an address that cannot be read.
bool is_loopback_peer(const sockaddr* address, socklen_t length);

// Value of the first header line (after the request line) named `name`, ignoring ASCII case.
std::optional<std::string> find_header_value(std::string_view head, std::string_view name);

// Content-Length as "+"? digits; anything else, an overflow or nothing gives 0.
uint64_t parse_content_length(std::optional<std::string> value);
// "x-time" as a signed decimal within 64 bits; none otherwise.
std::optional<int64_t> parse_x_time(std::optional<std::string> value);

// The pacing rule in ms: real speed for the first 30 cycles, around the dip and turn marks
// and after an engine action; fast otherwise.
uint64_t standin_pause_ms(bool pacing_on, uint64_t cycle, bool recent_action);
PauseRule standin_pause_rule(bool pacing_on);

// After routing (market locked): completes the newest request record when the request was
// recorded, keeps the action countdown and gives the pause before the reply in ms.
uint64_t settle_standin_request(StandinMarket& market, size_t records_before,
                                std::string_view method, const StandinAnswer& answer);

// "cycle {:>5}  {:>3}  {:<6} {}{}" with the body as compact JSON when it is not null.
std::string standin_log_line(uint64_t cycle, uint16_t status, std::string_view method,
                             std::string_view target, const Json& body);
// "cycle {:>5}  ---  (a connection carried no readable request: {})".
std::string standin_unreadable_line(uint64_t cycle, std::string_view reason);

// The whole HTTP reply for an answer.
std::string standin_reply_bytes(const StandinAnswer& answer);


}  // namespace zorv::demo
