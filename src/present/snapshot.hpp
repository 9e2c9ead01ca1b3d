// The status snapshot: one JSON object of the program's whole state with exactly 34 top-level
// keys, serialised compactly (keys in byte order, NaN and infinity as null) into the snapshot
// cell every cycle and into zorv_pelkat_snapshot.json in seconds 0 to 14 of each minute. Runs
// on the engine loop's task inside the paint; only the cell is shared.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "core/hosts.hpp"  // kSupportEmail
#include "present/present_view.hpp"

namespace zorv {

inline constexpr std::string_view kSnapshotFile = "zorv_pelkat_snapshot.json";

// The 34 top-level keys in the order the builders insert them.
extern const std::vector<std::string_view> kSnapshotKeys;

// The whole snapshot object of this cycle.
Json snapshot_object(const PresentView& view, const MarketSummary& summary);
// Serialises the object, swaps it into the cell, and writes the file when ts mod 60 <= 14.
void publish_snapshot(const Json& snapshot, int64_t ts, SnapshotCell& cell);

// ---- Pieces ----

// BTC a day of spending at the hard ceiling with fees, for the running orders or the most
// orders the engine may run, whichever is larger.
double funds_target_btc(const std::vector<NhOwnOrder>& running, const TradingLimits& limits);
// "nicehash live · braiins off · ..." in the fixed market order.
std::string market_modes_line(const MarketModes& modes);
// "{os} {arch}" of this build.
std::string build_system_text();

}  // namespace zorv
