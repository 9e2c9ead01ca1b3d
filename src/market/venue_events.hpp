// The recent-events lists every venue keeps (the Braiins bid manager, the MRR agent, the GPU
// venues' orders) and their turning into notices: each entry carries a running stamp, and a
// watermark held by the engine remembers the highest stamp already noticed; and what a stop says
// while it waits. Pure; thread-safe.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/notify.hpp"

namespace zorv {

struct VenueEventEntry {
  std::string text;
  uint64_t stamp = 0;  // grows with every new event of its list
  bool urgent = false;
  int64_t at = 0;  // Unix seconds; kept by the Clore list only
};

// Cancels that keep failing, on every venue: tried every cycle for the first minute, then at most
// every 30 s; their urgent notice at most every ten minutes.
inline constexpr int64_t kKillCancelFastRetrySecs = 60;
inline constexpr int64_t kKillCancelSlowRetrySecs = 30;
inline constexpr int64_t kCancelFailNoticeGapSecs = 600;
// True while the next try of a failing cancel waits.
bool kill_cancel_paced(int64_t failing_since, int64_t last_try, int64_t now);

// When a stop the venue took was sent, for the spacing of the next one: a pass reads its clock
// before the list read and the request, seconds before the stop may go out, so the clock is read
// again once the venue has answered. Never earlier than the pass's own reading.
int64_t stop_sent_at(int64_t pass_now);

// Longest a venue's recent-events list grows; the oldest entry goes first.
inline constexpr size_t kVenueEventsKept = 40;

// Counts the event (the counter is its stamp, so the first of a run is 1), appends it and drops
// the oldest entry beyond kVenueEventsKept.
void push_venue_event(std::vector<VenueEventEntry>& list, uint64_t& counter, int64_t at,
                      std::string text, bool alert);

// The entries whose stamp is above the watermark, in list order.
std::vector<VenueEventEntry> new_venue_events(const std::vector<VenueEventEntry>& list,
                                              uint64_t watermark);

// One notice per new entry, kind "{kind_prefix}{stamp}", Urgent for an urgent entry, else Info.
// The watermark passes each entry before its notice, so a notice that is dropped later is not
// made again.
std::vector<Notice> venue_event_notices(const std::vector<VenueEventEntry>& list,
                                        uint64_t& watermark, std::string_view kind_prefix,
                                        int64_t now);

// What a venue's rental or bid says between a stop sent and the venue's list no longer showing
// it: "stop sent, waiting for {venue} to end it".
std::string stop_sent_waiting_text(std::string_view venue);

}  // namespace zorv
