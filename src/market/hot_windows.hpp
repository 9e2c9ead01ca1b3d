// Hot windows: stretches of time in which a market offers hashrate below what it earns. Each
// venue's window opens after 60 s of its condition and is announced once, and closes (announced
// once more) after more than 599 s without it. The engine keeps one HotWindowState per venue
// (NiceHash, Braiins, MRR, Clore) and calls advance_hot_window once per cycle while the venue's
// gate is open; a shut gate freezes the window. Pure; thread-safe.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/notify.hpp"

namespace zorv {

inline constexpr std::string_view kHotTitleActing = "HOT WINDOW - ZORV IS ON IT";
inline constexpr std::string_view kHotTitleAct = "HOT WINDOW - ACT NOW";

struct HotWindowState {
  bool candidate = false;       // the condition is being timed
  int64_t candidate_start = 0;  // when the condition was first seen in this run
  bool open = false;            // the window has been announced
  int64_t begin = 0;            // start of the announced window
  int64_t end = 0;              // last cycle in which the condition held
  bool operator==(const HotWindowState&) const = default;
};

// NiceHash, Braiins, MRR, Clore.
using HotWindows = std::array<HotWindowState, 4>;

// The opening notice a venue's condition gives while it holds.
struct HotWindowOpening {
  std::string text;
  NoticeLevel level = NoticeLevel::Urgent;
};

// A venue's names: "NiceHash" and "nicehash" give kinds "hot-nicehash" and "hot-nicehash-end".
struct HotWindowVenue {
  std::string_view name;
  std::string_view key;
};
inline constexpr std::array<HotWindowVenue, 4> kHotWindowVenues = {
    {{"NiceHash", "nicehash"}, {"Braiins", "braiins"}, {"MRR", "mrr"}, {"Clore", "clore"}}};

// One cycle of the shared rule. `opening` is present while the condition holds. Gives the
// opening notice when the window opens and the closing one ("{venue} hot window closed after {}
// min", Info) when it closes; at most one notice a call.
std::optional<Notice> advance_hot_window(HotWindowState& window, const HotWindowVenue& venue,
                                         std::optional<HotWindowOpening> opening, int64_t now);

// What the NiceHash window looks at.
struct NiceHashWindowInputs {
  std::optional<double> clearing;        // BTC per EH per day
  std::optional<double> profitable_max;  // BTC per EH per day
  bool watch_only = true;
  bool own_order_running = false;
  double own_order_price = 0;
};

// The opening notice while the profitable maximum is at least the clearing price: Urgent in
// watch-only, else Email.
std::optional<HotWindowOpening> nicehash_hot_window(const NiceHashWindowInputs& in);

}  // namespace zorv
