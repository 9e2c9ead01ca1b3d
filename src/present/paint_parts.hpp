// The painter's sections, shared between its source files. Internal to the painter.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "present/present_view.hpp"

namespace zorv {

// Figures several sections share, worked out once per paint.
struct PaintFrame {
  PresentView& view;
  bool hot = false;
  std::string accent;     // the banner's rule colour
  std::string highlight;  // the hot highlight
  std::optional<double> surge_pct;
  bool surge = false;
  MarketSummary summary;
  std::vector<size_t> band;
};

void paint_banner(const PaintFrame& frame);
void paint_market_and_profit(const PaintFrame& frame);
void paint_planner_and_treasury(const PaintFrame& frame);
void paint_risk_and_protection(const PaintFrame& frame);
// LEARNING ENGINE and QUANT DESK.
void paint_learning_and_quant(const PaintFrame& frame);
void paint_level_chart(const PaintFrame& frame);
void paint_decision_to_footer(PaintFrame& frame);
void build_snapshot(const PaintFrame& frame);

// " value " in the hot highlight.
std::string highlighted(const PaintFrame& frame, std::string_view value);

}  // namespace zorv
