// The demonstration's flow: the four-phase run against the stand-in market (banner, live
// narration, the engine's end or the user's stop, the audit verifier, the debrief box), or the
// drills with --break. Runs on the main thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "demo_console.hpp"
#include "demo_dashboard.hpp"
#include "demo_entry.hpp"
#include "market_script.hpp"
#include "narration.hpp"
#include "standin.hpp"

namespace zorv::demo {

// The arguments after the program name. An exit code (0 every check held, 1 one failed, 130
// stopped by the user) or the text of why the demo could not run.
FlowOutcome demo_main(ConsoleStyle& style, const std::vector<std::string>& args);

// The four-phase script; `fast` runs the engine at 100 ms a cycle with no stand-in pauses.
MarketScript four_phase_script(bool fast);

// The ids of the market's orders that are not protected: the engine's own.
std::vector<std::string> own_order_ids(const StandinMarket& market);

// The lines of a text, each cut to its first 94 characters.
std::vector<std::string> last_log_lines(std::string_view text);

// "exit code: {n}" (hexadecimal with "0x" when the top bit is set) or "signal {n}".
std::string exit_status_text(const ChildExit& exit);

// The narration's side of one pass of the main loop.
struct FlowRun {
  bool fast = false;
  bool live = false;  // the console rewrites the status line in place
  std::filesystem::path folder;
  int phase = 0;
  uint64_t last_cycle = 0;
  std::chrono::milliseconds next_follow{0};
  std::chrono::milliseconds next_snapshot{0};
  bool first_reads_done = false;
  bool fast_forward_shown = false;
  NarrationState narration;
  SnapshotPnl pnl;
};

// Steps 5 to 13 of a pass: the market's cycle and events, the narration, the status line.
// `since` is the time since the narration started. Gives the cycle seen.
uint64_t narrate_pass(ConsoleStyle& style, FlowRun& run, SharedStandinMarket& market,
                      std::chrono::milliseconds since);

}  // namespace zorv::demo
