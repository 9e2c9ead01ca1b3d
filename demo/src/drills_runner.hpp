// The try-to-break-it drills: each chosen drill runs the sandbox engine in a fresh session
// against a stand-in market that misbehaves on cue, narrates the attack, then judges from the
// stand-in's records, the engine's events log and its audit chain whether the engine kept the
// drill's rule. Runs on the main thread; takes the market lock only to copy and drain.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo_console.hpp"
#include "demo_entry.hpp"
#include "market_script.hpp"
#include "run_records.hpp"
#include "standin.hpp"
#include "verdicts.hpp"

namespace zorv::demo {

// One row of the drill table. Cycle marks that are never reached are kNeverCycle.
struct DrillPlan {
  std::string_view name;
  std::string_view title;
  std::string_view attack;
  std::string_view rule;
  uint64_t attack_start = 0;
  uint64_t attack_end = kNeverCycle;
  uint64_t extra_cycle = kNeverCycle;
  uint64_t turn_cycle = kNeverCycle;
  uint64_t total_cycles = 0;
  DrillKind kind = DrillKind::None;
};

// The six drills in menu order.
const std::array<DrillPlan, 6>& drill_table();

// One finished drill, for the summary.
struct DrillOutcome {
  std::string name;
  bool passed = false;
  double seconds = 0;
};

// The chosen rows (indexes into the drill table) and whether the summary follows.
struct DrillChoice {
  std::vector<size_t> rows;
  bool summary = false;
};

// A selection as typed (trimmed here): "a"/"all", 1 to 6 with an optional "+" and leading
// zeros, or a name. Error: "there is no drill called "{}". The drills are: ..., or all."
std::expected<DrillChoice, std::string> choose_drills(std::string_view selection);

// The market script of a drill; `fast` runs the engine at 5 ms a cycle, else 50 ms.
MarketScript drill_market_script(const DrillPlan& plan, bool fast);

// The kind's verdict lines followed by the five shared lines.
std::vector<VerdictLine> judge_drill(DrillKind kind, const DrillEvidence& evidence);

// One line per note ("⚡ [cycle   60] Attack: the stand-in ..."), then one per event.
void narrate_drill_events(ConsoleStyle& style, const std::vector<StandinEvent>& events,
                          const std::vector<StandinNote>& notes);

// The drill named by `choice` (a name, 1 to 6, "a" or "all"; none shows the menu and reads the
// answer from standard input). 0 every rule held, 1 a rule broke, 130 stopped; or why the
// drills could not run.
FlowOutcome run_drills(ConsoleStyle& style, const std::filesystem::path& engine,
                       std::optional<std::string> choice, bool fast);

}  // namespace zorv::demo
