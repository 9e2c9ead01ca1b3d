// The --upgrade command: installs the newest release only once its Ed25519-signed checksum list
// and the download's SHA-256 hold and the new program runs here, keeps the old program beside
// it, hands over to a running copy through the restart flag and puts the old program back when
// the new one does not report itself started. Runs alone on the main task.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"

namespace zorv {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// " V01.010.3 " reads as 1.10.3; anything but three unsigned 32-bit parts is unreadable.
std::optional<Version> parse_version(std::string_view text);
// 32 bytes from 64 hex digits (either case, white space around them allowed).
std::optional<std::string> parse_public_key_hex(std::string_view hex);
// The Ed25519 signature (128 hex digits) over the header line followed by the list's bytes.
bool verify_release_sums(std::string_view sums, std::string_view signature_text,
                         std::string_view key_hex, std::string_view header_line);
// The lower-case digest of the first valid line naming the file (or a path ending in it).
std::optional<std::string> find_sum_entry(std::string_view sums, std::string_view name);
// True when one of the last 400 lines of the events log, stamped at or after since_unix, is the
// start line of that version.
bool wait_for_started_line(std::string_view log, std::string_view tag, int64_t since_unix);

// Beside the program file: "{name}.new", "{stem}.previous{.ext}", "{name}.failed".
std::string new_copy_path(const std::string& program);
std::string kept_copy_path(const std::string& program);
std::string failed_copy_path(const std::string& program);

// Moves the program aside (kept) and the new copy into its place; the kept copy's path.
std::expected<std::string, std::string> swap_program(const std::string& program,
                                                     const std::string& new_copy);
// The new program to ".failed", the kept copy back in place.
std::expected<void, std::string> roll_back_program(const std::string& program,
                                                   const std::string& kept);
// Prints the step and appends "{time} upgrade: {step}" to zorv_events.log.
void log_upgrade_step(std::string_view text);

struct UpgradeOptions {
  std::string release_host;  // the release site's host
  std::string signing_key_hex;
  std::string sums_header_line;
  std::string program_path;  // empty: this program's own file is unknown
  std::string asset_name = "zorv-linux-x86_64";
  std::chrono::milliseconds request_timeout{300000};
  std::chrono::milliseconds flag_wait{90000};
  std::chrono::milliseconds start_wait{210000};
  std::chrono::milliseconds flag_poll{2000};
  std::chrono::milliseconds start_poll{3000};
};

// The whole command; the process exit code (0 done or nothing to do, 1 nothing changed,
// 2 installed but rolled back).
Task<int> run_upgrade(UpgradeOptions options);

}  // namespace zorv
