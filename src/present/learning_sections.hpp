// The LEARNING ENGINE and QUANT DESK sections of the console screen: what the brain has learned
// and the quant layer's live models, as finished lines for emit_screen_line. Read only.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "nicehash/brain.hpp"
#include "present/present_view.hpp"

namespace zorv {

// The shared fill curve at a price offset, linear between its 13 points.
double fill_curve_at(double offset);
// The chance a level that has lasted `age` seconds lasts 300 more; none under 30 episodes.
std::optional<double> lock_hold_chance(const BrainState& brain, double age);

std::vector<std::string> learning_engine_lines(const PresentView& view);
std::vector<std::string> quant_desk_lines(const PresentView& view);

}  // namespace zorv
