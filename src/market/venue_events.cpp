#include "market/venue_events.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.hpp"

namespace zorv {

void push_venue_event(std::vector<VenueEventEntry>& list, uint64_t& counter, int64_t at,
                      std::string text, bool alert) {
  ++counter;
  list.push_back(VenueEventEntry{std::move(text), counter, alert, at});
  if (list.size() > kVenueEventsKept) list.erase(list.begin());
}

std::vector<VenueEventEntry> new_venue_events(const std::vector<VenueEventEntry>& list,
                                              uint64_t watermark) {
  std::vector<VenueEventEntry> out;
  for (const VenueEventEntry& e : list)
    if (e.stamp > watermark) out.push_back(e);
  return out;
}

std::vector<Notice> venue_event_notices(const std::vector<VenueEventEntry>& list,
                                        uint64_t& watermark, std::string_view kind_prefix,
                                        int64_t now) {
  std::vector<Notice> out;
  for (VenueEventEntry& e : new_venue_events(list, watermark)) {
    if (e.stamp > watermark) watermark = e.stamp;
    out.push_back(Notice{fmt::format("{}{}", kind_prefix, e.stamp), std::move(e.text), now,
                         e.urgent ? NoticeLevel::Urgent : NoticeLevel::Info});
  }
  return out;
}

bool kill_cancel_paced(int64_t failing_since, int64_t last_try, int64_t now) {
  return failing_since != 0 && now - failing_since >= kKillCancelFastRetrySecs &&
         now - last_try < kKillCancelSlowRetrySecs;
}

int64_t stop_sent_at(int64_t pass_now) { return std::max(pass_now, now_unix()); }

std::string stop_sent_waiting_text(std::string_view venue) {
  return fmt::format("stop sent, waiting for {} to end it", venue);
}

}  // namespace zorv
