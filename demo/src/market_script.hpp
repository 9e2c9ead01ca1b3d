// The script a sandbox run starts with: the market's cycle marks, the engine's cycle limit and
// pace, the stand-in's pause switch and the drill's attack fields. Plain values.
#pragma once
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::demo {

// A cycle mark that is never reached.
inline constexpr uint64_t kNeverCycle = std::numeric_limits<uint64_t>::max();

// What the stand-in market does to the engine in a run.
enum class DrillKind : uint8_t {
  None = 0,
  Stale = 1,
  Poison = 2,
  LostReply = 3,
  Outage = 4,
  KillFlag = 5,
  RefusedCancel = 6,
};

// "stale", "poison", "lost-reply", "outage", "kill-flag", "refused-cancel"; "none" for None.
std::string_view drill_kind_name(DrillKind kind);
// The kind of a code 0..6; none for any other code.
std::optional<DrillKind> drill_kind_from_code(uint8_t code);
// The kind named by one of the names above ("none" excluded); none for any other text.
std::optional<DrillKind> drill_kind_from_name(std::string_view name);

// One attack note of the stand-in: the market cycle it was made at and a text that continues
// a sentence beginning "the stand-in".
struct StandinNote {
  uint64_t cycle = 0;
  std::string text;
};

struct MarketScript {
  std::vector<StandinNote> notes;
  std::optional<std::filesystem::path> session_folder;  // set by the session start
  DrillKind drill = DrillKind::None;
  uint64_t attack_start = kNeverCycle;
  uint64_t attack_end = kNeverCycle;  // first cycle after the attack window
  uint64_t extra_cycle = kNeverCycle;
  uint32_t refusals = 0;
  bool reply_held = false;
  uint64_t dip_start = kNeverCycle;
  uint64_t dip_end = kNeverCycle;  // first cycle after the dip
  uint64_t turn = kNeverCycle;
  uint64_t total_cycles = 0;
  uint64_t pace_ms = 0;
  bool standin_pauses = false;
};

// True when cycle lies in [start, end).
inline bool cycle_in_window(uint64_t cycle, uint64_t start, uint64_t end) {
  return cycle >= start && cycle < end;
}

}  // namespace zorv::demo
