// One sandbox run's session: a fresh owner-only folder in the temporary folder with the engine's
// settings, market modes and order-book history; the stand-in market serving it; and the engine
// as a child process with a cleared environment aimed at the stand-in, its console drained by a
// reader thread. Also the engine's own audit verifier, run in the folder after a run.
//
// Threads: the flow's thread owns a DemoSession; its console reader shares only the pipe and its
// own log file. engine_started is set just before the engine starts and cleared once it ends.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "market_script.hpp"
#include "platform/process.hpp"
#include "standin.hpp"
#include "standin_server.hpp"

namespace zorv::demo {

inline constexpr std::string_view kEngineFileName = "zorv-sandbox";
inline constexpr std::string_view kDashboardKeyAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
inline constexpr size_t kDashboardKeyLength = 24;
inline constexpr int64_t kSimStartMs = 1'800'000'000'000;
inline constexpr uint64_t kDemoLossCapSats = 100;
inline constexpr size_t kConsoleLogLineLimit = 500;
inline constexpr std::string_view kMarketsFileText =
    R"({"nicehash":"live","braiins":"off","mrr":"off","clore":"off","vast":"off"})";

// The engine's child process and its console reader. Destroying it stops the engine.
struct EngineProcess {
  std::unique_ptr<ChildProcess> child;
  std::thread reader;

  EngineProcess() = default;
  EngineProcess(EngineProcess&&) = default;
  EngineProcess& operator=(EngineProcess&& other) noexcept;
  ~EngineProcess();
};

// Kills the engine when it still runs, waits for it, joins its console reader and clears
// engine_started. Never fails; does nothing to an empty record.
void stop_engine(EngineProcess& engine);

struct DemoSession {
  std::filesystem::path folder;
  StandinMarketPtr market;
  StandinHandle standin;
  uint16_t dashboard_port = 0;
  EngineProcess engine;  // last, so the engine stops before the rest is released
};

struct VerifierResult {
  bool passed = false;
  std::string text;
};

// 24 characters of the alphabet above, from the system's random source.
std::string random_dashboard_key();

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path demo_temp_folder();

// "zorv-sandbox" beside this program, refused unless it is the sandbox build.
std::expected<std::filesystem::path, std::string> locate_sandbox_engine();
// The same check on a given folder.
std::expected<std::filesystem::path, std::string> locate_sandbox_engine_in(
    const std::filesystem::path& folder);

// The 17 lines of zorv.env.
std::string session_env_text(uint64_t loss_cap_sats, uint16_t dashboard_port,
                             std::string_view dashboard_key);

// The engine's environment: the copied system names when present, the proxy bypass and the
// four sandbox variables.
std::vector<std::string> engine_environment(std::string_view standin_base_url,
                                            const MarketScript& script);

// Makes the folder, writes its files, starts the stand-in and the engine. A failure after the
// folder exists leaves no folder, no stand-in and engine_started clear.
std::expected<DemoSession, std::string> start_sandbox_session(const std::filesystem::path& engine,
                                                              const MarketScript& script,
                                                              uint16_t dashboard_port,
                                                              std::string_view dashboard_key);

// The engine's "--verify-audit" in the folder, with only PATH and SystemRoot passed on.
VerifierResult run_audit_verifier(const std::filesystem::path& engine,
                                  const std::filesystem::path& folder);

// The environment entries named exactly PATH or SystemRoot.
std::vector<std::string> pass_system_env();

// Starts the reader of the engine's standard output (taking the descriptor).
std::thread start_console_capture(const std::filesystem::path& folder, int stdout_fd);
// Reads the pipe to its end; logs at most 500 lines that mention an error.
void capture_engine_console(const std::filesystem::path& log_path, int stdout_fd);

// Escape sequences and control characters dropped.
std::string strip_ansi_escapes(std::string_view text);

}  // namespace zorv::demo
