// The engine's dashboard during a demo run: the port offered to it (8787 unless another demo
// holds the claim file or the port is taken), the start wait that moves the session to another
// port when a different program answers there, the probe, and opening the page (or printing
// its address for scripts). Also the free-port finder and the retrying file reader that the
// flow and the drills share. All on the flow's thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "demo_console.hpp"
#include "demo_session.hpp"
#include "market_script.hpp"

namespace zorv::demo {

inline constexpr uint16_t kPreferredDashboardPort = 8787;
inline constexpr std::chrono::seconds kClaimFreshFor{900};

enum class ProbeResult : uint8_t { Up = 0, Foreign = 1, NotYet = 2 };

// The demo's hold on the preferred port: the claim file while held. Dropping it deletes the file.
class PortClaim {
 public:
  PortClaim() = default;
  explicit PortClaim(std::filesystem::path path) : path_(std::move(path)) {}
  PortClaim(PortClaim&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  PortClaim& operator=(PortClaim&& other) noexcept;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim() { release(); }

  bool held() const { return path_.has_value(); }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  void release();

 private:
  std::optional<std::filesystem::path> path_;
};

struct ClaimedPort {
  uint16_t port = 0;
  PortClaim claim;
};

struct DashboardWatch {
  bool up_at_start = false;
  bool done = false;
  bool warned = false;
  std::chrono::milliseconds next_probe{0};
};

struct DashboardStart {
  DemoSession session;
  uint16_t port = 0;
  bool up = false;
};

// "zorv-demo-pelkat-8787.claim"
std::string claim_file_name();

// A port the system chooses on 127.0.0.1. Error: "no free local port for PELKAT: {}".
std::expected<uint16_t, std::string> pick_free_local_port();

// The claim in the temporary folder for port 8787.
ClaimedPort claim_dashboard_port();
// The same with the folder, the preferred port and the present time given.
ClaimedPort claim_dashboard_port_in(const std::filesystem::path& folder, uint16_t preferred,
                                    std::chrono::system_clock::time_point now);

ProbeResult probe_demo_dashboard(uint16_t port, std::string_view key);

// The whole file as text (invalid UTF-8 replaced), retried while it cannot be read; none when
// it does not exist or stays unreadable.
std::optional<std::string> read_text_retrying(const std::filesystem::path& path);

std::string dashboard_url(uint16_t port, std::string_view key);

// Starts the session and waits up to 15 s for its dashboard; a foreign program on the port (or
// the engine's own bind-failure line) moves the session to a new port, at most three starts.
std::expected<DashboardStart, std::string> start_with_dashboard(const std::filesystem::path& engine,
                                                                const MarketScript& script,
                                                                uint16_t port, std::string_view key,
                                                                PortClaim& claim);

// Stops the engine and the stand-in and deletes the session folder.
void discard_session(DemoSession session);

// One step of the flow's dashboard watch.
void watch_dashboard(ConsoleStyle& style, DashboardWatch& watch, uint16_t port,
                     std::string_view key, std::string_view address, bool no_browser,
                     std::chrono::steady_clock::time_point narration_start);

void show_dashboard(ConsoleStyle& style, std::string_view address, bool no_browser);

}  // namespace zorv::demo
