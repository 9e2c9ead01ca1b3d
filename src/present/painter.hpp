// The console status screen and the status snapshot, painted once per engine cycle from a
// PresentView. paint_screen_and_snapshot clears the terminal, paints every section through
// emit_screen_line, refreshes zorv_screen.txt and, when the view asks for it, builds the
// snapshot into its cell and file. Runs on the engine loop's task; the pieces below are pure
// and exposed for tests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nicehash/email_status.hpp"
#include "present/present_view.hpp"

namespace zorv {

PaintResult paint_screen_and_snapshot(PresentView& view);

// ---- Pieces ----

// (venue name, minutes open) of each open window, in the order NiceHash, Braiins, MRR, Clore.
std::vector<std::pair<std::string, int64_t>> hot_venues(int64_t now,
                                                        const std::array<HotWindowView, 4>& hot);
// "{} PROFIT WINDOW {}m{}".
std::string profit_window_text(std::string_view venue, int64_t minutes, bool may_act);

// Indexes of the book levels between the market floor and the hard ceiling, in book order.
std::vector<size_t> band_levels(const std::vector<BookLevel>& levels, const TradingLimits& limits);

std::string change_arrow_cell(double value, double dead_band, std::string_view text, size_t width);

// The banner's hot strip: three lines; texts cut with "…" to keep it inside 120 columns.
std::string hot_strip(const std::vector<std::string>& texts, uint64_t cycle);

}  // namespace zorv
