// The live narration of the four-phase demonstration: the phase-1 reads line, the texts of
// phases 2 to 4, one line per market happening, what the engine's events log says about the
// kill switch and the user's order, the live status line with the engine's snapshot figures,
// and the note when the market's cycle count does not fit the script. Runs on the flow's
// thread; it takes the market's lock only for short reads and never while printing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "demo_console.hpp"
#include "standin.hpp"

namespace zorv::demo {

inline constexpr uint64_t kDemoCycles = 1320;
inline constexpr uint64_t kDemoTurnCycle = 1045;
inline constexpr uint64_t kDemoCapSats = 100;
inline constexpr double kOrderOpeningFeeSats = 1000;  // NiceHash's 0.00001 BTC

// What the engine's events log has shown so far. Only ever gains.
struct NarrationState {
  std::optional<int64_t> trip_time;  // ms since 1970, from the trip line's stamp
  std::optional<double> stated_max;  // BTC/EH/day, the newest stated
  bool trip_seen = false;
  bool own_cancel_seen = false;
  bool alert_handled = false;
};

// The last figures read from the engine's snapshot, in sats.
struct SnapshotPnl {
  std::optional<double> today_pnl;
  std::optional<double> loss_cap;
};

// "[cycle {:>4}]"
std::string cycle_prefix(uint64_t cycle);

// Whether it printed (the flow asks again next pass until it has).
bool first_reads_line(ConsoleStyle& style, SharedStandinMarket& market, uint64_t cycle,
                      bool took_events);
void narrate_phase_two(ConsoleStyle& style, const std::optional<StandinEvent::NewOrder>& order,
                       NarrationState& state);
void narrate_dip(ConsoleStyle& style, SharedStandinMarket& market, NarrationState& state);
void narrate_turn(ConsoleStyle& style, SharedStandinMarket& market, NarrationState& state);
// The status text before its kill-switch segments, at most 79 characters.
std::string status_text(const CurrentEngineOrder& current, uint64_t cycle, int phase,
                        const NarrationState& state, const SnapshotPnl& pnl);
void render_status_line(ConsoleStyle& style, const CurrentEngineOrder& current, uint64_t cycle,
                        int phase, const NarrationState& state, const SnapshotPnl& pnl);
void read_snapshot_pnl(const std::filesystem::path& folder, SnapshotPnl& pnl);
void follow_events_log(ConsoleStyle& style, const std::filesystem::path& folder,
                       SharedStandinMarket& market, uint64_t cycle, NarrationState& state);
void narrate_market_requests(ConsoleStyle& style, uint64_t cycle, const StandinEvent& event,
                             NarrationState& state);
std::string summarize_engine_end(uint64_t cycle, uint64_t failed_reads,
                                 uint64_t unreadable_connections);
// "{} ({}x)" for each row counted above 0, in order.
std::vector<std::string> count_request_kinds(
    const std::vector<std::pair<std::string, uint64_t>>& rows);

}  // namespace zorv::demo
