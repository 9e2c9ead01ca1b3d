// The Pelkat dashboard server: binds (retrying every 5 s), accepts while one of its connection
// permits is free and the peer has a free address slot, and runs one task per connection that
// reads one request head under a deadline, routes it, pauses before a rejected-key answer and
// writes the answer with "Connection: close". A small task re-checks the users file every 5 s.
// It serves on loops of its own, one thread each, every three loops sharing a listener on the
// port, so that a connection stays on one thread from its accept to its close; the task itself
// runs on the program's runtime and, when it ends, stops and joins the loops, waits for their
// blocking jobs still out and only then destroys them. Every table it shares has its own lock.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/shared_cells.hpp"
#include "pelkat/pelkat_fleet_cell.hpp"
#include "pelkat/pelkat_router.hpp"
#include "platform/runtime.hpp"

namespace zorv {

inline constexpr const char* kUsersFile = "zorv_pelkat_users.json";

struct DashboardServerOptions {
  PelkatLimits limits;
  MonoClock clock;  // none: the steady clock
  // Called once the listener is bound, with its port (tests bind port 0).
  std::function<void(uint16_t port)> on_listening;
};

// The threads the server answers on, one for each the machine runs (a benchmark gives another
// server as many).
size_t serving_loop_count();

// The server task; it runs for the life of the process.
Task<void> run_dashboard_server(std::string bind_host, uint16_t port,
                                std::shared_ptr<const DashboardState> state,
                                DashboardServerOptions options = {});

// The users-file watcher: one events line (and one access entry) per change of the error text.
// Its checks run on the blocking pool through jobs.
Task<void> watch_users_file(std::shared_ptr<const DashboardState> state,
                            std::chrono::milliseconds every, BlockingJobs& jobs);

// True when the bind host is an IPv4 address 127.x.x.x or ::1 (so identity headers can come
// only from a proxy on this PC).
bool bind_is_this_pc_only(const std::string& bind_host);

}  // namespace zorv
