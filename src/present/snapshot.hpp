// The status snapshot: one JSON object of the program's whole state with exactly 34 top-level
// keys, written compactly (keys in byte order, NaN and infinity as null) straight into a text,
// which goes into the snapshot cell every cycle and into zorv_pelkat_snapshot.json in seconds 0
// to 14 of each minute. Runs on the engine loop's task inside the paint; only the cell is shared.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hosts.hpp"  // kSupportEmail
#include "platform/json.hpp"
#include "present/present_view.hpp"

namespace zorv {

inline constexpr std::string_view kSnapshotFile = "zorv_pelkat_snapshot.json";

// The 34 top-level keys.
extern const std::vector<std::string_view> kSnapshotKeys;

// The whole snapshot text of this cycle. Takes today's profit sample into the view's history.
std::string snapshot_text(const PresentView& view, const MarketSummary& summary);
// Swaps the text into the cell, and writes the file when ts mod 60 <= 14.
void publish_snapshot(std::string text, int64_t ts, SnapshotCell& cell);

// ---- Pieces ----

// "nicehash live · braiins off · ..." in the fixed market order.
std::string market_modes_line(const MarketModes& modes);
// "{os} {arch}" of this build.
std::string build_system_text();

}  // namespace zorv
