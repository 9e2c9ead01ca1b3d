// The dashboard's owner key (one secret with the role full, carried by the operator's own phone
// link), its weak-key test, this PC's Tailscale name for the phone link, and the link itself.
// Runs on the start-up path and in the user command; tailscale_self_name blocks while the
// other program runs, so callers keep it off the runtime's threads.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelkat/pelkat_keys.hpp"

namespace zorv {

inline constexpr const char* kDashboardKeyFile = "zorv_pelkat_key.txt";
inline constexpr uint16_t kDefaultDashboardPort = 8787;

struct DashboardKey {
  std::string key;  // empty only when no key could be made
  std::optional<std::string> warning;
};

// ZORV_PELKAT_KEY when it is strong, else the key file when it is strong, else a new random key
// written to the key file. Never fails: a weak key is replaced and the warning says so.
DashboardKey load_dashboard_key(const RandomSource& random = os_random_source());

// Why the key would be easy to guess, or none.
std::optional<std::string> weak_key_reason(std::string_view key);

// The name (or first address) of this PC on its Tailscale network, from "tailscale status
// --json" found on PATH (never in the working folder), killed after the time-out.
std::optional<std::string> tailscale_self_name(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same from the program's output.
std::optional<std::string> tailscale_name_from_status(std::string_view status_json);

// ZORV_PELKAT_PORT trimmed, one leading "+" allowed, a decimal number 0 to 65535; else 8787.
uint16_t dashboard_port_setting();

// The phone link: "http://localhost:{port}{page}?k={key}" without a name,
// "http://{name}:{port}{page}..." for a name without a dot or made of digits and dots, else
// "https://{name}{page}?k={key}".
std::string dashboard_link(const std::optional<std::string>& tailscale_name, uint16_t port,
                           std::string_view key, std::string_view page = "/");

}  // namespace zorv
