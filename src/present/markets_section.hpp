// The MARKETS section: every market the program can trade on or rent from, its mode, what it
// looks like now, what the program holds there and what its automation does. Shown only while
// Braiins, MRR, Clore or Vast is on. Pure functions over the view; thread-safe.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "present/present_view.hpp"

namespace zorv {

// "{card} {:.0}% of rating" per entry, in the table's order.
std::vector<std::string> realisation_text_items(const std::map<std::string, double>& factors);

// The section's lines (the title bar first), or none while the four markets are off.
std::vector<std::string> markets_section_lines(const PresentView& view);

// Sends the section's lines to the screen.
void paint_markets(const PresentView& view);

}  // namespace zorv
