// Texts and event lists every GPU venue shares: a venue's answer text made safe to show, and the
// timed event list with its newest rows for the snapshot. Pure; thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "market/venue_events.hpp"
#include "platform/json.hpp"

namespace zorv {

// The text without control characters (U+0000..U+001F, U+007F..U+009F) and cut to at most
// max_chars characters, counted after the removal. Invalid UTF-8 becomes U+FFFD first.
std::string clean_error_text(std::string_view text, size_t max_chars);

struct VenueTimedEvent {
  int64_t at = 0;  // Unix seconds
  std::string text;
};

inline constexpr size_t kVenueTimedEventsKept = 20;

// Appends, dropping the oldest entries past kVenueTimedEventsKept.
void push_timed_event(std::vector<VenueTimedEvent>& list, int64_t at, std::string text);

// At most count objects {ts, msg}, newest first.
Json recent_event_rows(const std::vector<VenueTimedEvent>& list, size_t count);

// A venue's two event lists: the recent list the engine turns into notices, and the timed list
// its snapshot block shows. The counter starts at 0 each run.
struct VenueEventLists {
  std::vector<VenueEventEntry> recent;  // at most kVenueEventsKept, oldest first
  std::vector<VenueTimedEvent> timed;   // at most kVenueTimedEventsKept, oldest first
  uint64_t counter = 0;
};
// One event in both lists.
void note_venue_event(VenueEventLists& lists, int64_t at, std::string text, bool alert);

// A venue's answer as its client hands it on: every status is an answer, the caller judges it;
// the body is null when it was no JSON or too large.
struct VenueReply {
  uint16_t status = 0;
  Json body;
};

// A worker list may be asked for this coin and account: the coin 1 to 16 of a-z and 0-9 (as
// the request spells it), the account 1 to 64 of A-Z a-z 0-9 _ and -.
bool worker_list_allowed(std::string_view coin, std::string_view account);
// The account check alone.
bool pool_account_allowed(std::string_view account);

// True, and the time noted, when the key's last noted failure is at least 600 s before now (or
// none is noted); so a failure retried every pass is told at most once per 10 minutes.
bool failure_event_due(std::map<std::string, int64_t>& noted, const std::string& key, int64_t now);

}  // namespace zorv
