// The farm on the screen: the WHOLE FARM rows of RISK & PROTECTION (own rigs plus today's
// trading on every market) and the FARM · TRAVOSKA section, read afresh each paint from the rig
// agent's travoska_status.json. Pure pieces exposed for tests; main loop's task only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/own_rigs.hpp"
#include "platform/json.hpp"
#include "present/paint_parts.hpp"

namespace zorv {

// The rig agent's file, or none when it cannot be read or is not JSON.
// The section's lines for the agent's status (none: the file is absent) at the cycle time.
std::vector<std::string> travoska_lines(const std::optional<Json>& status, int64_t now);

// The two WHOLE FARM rows; none while the farm has no workers.
std::vector<std::string> whole_farm_rows(const PresentView& v, const FarmFigures& figures);

void paint_whole_farm(const PresentView& v);
void paint_farm_section(const PaintFrame& frame);

}  // namespace zorv
