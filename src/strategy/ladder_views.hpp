// Read-only renderings of the speed ladder and flywheel for the screen and the status snapshot:
// the LADDER line, the FLYWHEEL line and the snapshot's ladder block. Pure; they change nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "nicehash/ladder_record.hpp"
#include "platform/json.hpp"

namespace zorv {

// The day the ladder may next step up: today when it never stepped or its window has passed.
int64_t ladder_next_up_day(const LadderState& ladder, int64_t now);
// "%d %b" / "%Y-%m-%d" of a day number; none when it is no calendar date.
std::optional<std::string> day_month_text(int64_t day);
std::optional<std::string> day_date_text(int64_t day);

// The speed ladder in one screen line.
std::string ladder_status_line(const LadderState& ladder, int64_t now);
// The flywheel in one screen line (or the sentence shown before a principal exists).
std::string ladder_start_text(const LadderState& ladder, int64_t now);
// The snapshot's ladder block.
void write_ladder_view(JsonTextWriter& w, const LadderState& ladder, int64_t now);
Json ladder_view_json(const LadderState& ladder, int64_t now);

}  // namespace zorv
