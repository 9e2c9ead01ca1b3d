// The memory files of the venues that hold a day's count or a rental not yet confirmed (MRR,
// Braiins, Clore, Vast, Salad, OctaSpace): one reader and one guard for all of them. A missing
// file starts afresh; a file that exists but cannot be read is never taken as empty: it is kept
// as a damaged copy ("{name}.bad-{UTC time}", platform/damaged_copies), named in a WARNING and an
// urgent venue event, and the venue's new rentals are held until its records of the last 24 h in
// the audit chain rebuild the day's attempts, or the operator replaces or deletes the file. Guards
// and stops never wait on it.
//
// Plain functions and a plain record that belongs to the venue's own task; no locks.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"

namespace zorv {

// The most a memory file may hold; a larger one is damaged, never read on.
inline constexpr uint64_t kVenueMemoryMaxBytes = kStateFileMaxBytes;
// How far back the audit chain rebuilds a venue's day.
inline constexpr int64_t kVenueMemoryRebuildSecs = 86'400;
// How often a held venue looks at the chain and the file again.
inline constexpr int64_t kVenueMemoryRetrySecs = 60;

// What lies at a memory file's name.
struct VenueMemoryFile {
  bool exists = false;                 // something is at the name (a dangling link too)
  std::optional<std::string> text;     // the bytes, when it read
  std::optional<std::string> problem;  // why something that exists could not be read
  std::optional<FileStamp> stamp;      // what was there, to notice the operator replacing it
};

// Reads a memory file whole: only a regular file of ours (no link, no folder, no FIFO) of at
// most kVenueMemoryMaxBytes.
VenueMemoryFile read_venue_memory_file(const std::string& name);

// Keeps a damaged file as a damaged copy and names it in a WARNING; gives the text of the urgent
// venue event. A copy of a regular file's bytes is kept and the file itself stays, so a restart
// before the rebuild finds it damaged again; with move set (a log only ever appended to) the
// file itself becomes the copy. With told_as_event set the caller notes the text as an urgent
// venue event, which reaches the events log: the WARNING then goes to the console only.
std::string report_venue_memory_damage(const std::string& name, const VenueMemoryFile& file,
                                       const std::string& problem, std::string_view label,
                                       bool move = false, bool told_as_event = false);

// A JSON object document, or why the text is not one (NaN and 1e999 are not JSON).
std::expected<Json, std::string> venue_memory_document(const std::string& name,
                                                       std::string_view text);

// Whether zorv_audit.jsonl holds what came before this run: it is there, was begun before this
// run and verifies to its end, as far as the last record ZORV wrote to it. Error: why not, as a
// finished sentence naming the chain.
std::expected<void, std::string> audit_chain_read_whole();

// One attempt of the venue found in the audit chain: an ORDER_INTENT with the outcome record
// that followed it (ORDER_CREATE, ORDER_REFUSED, ORDER_UNKNOWN), or an outcome written without
// an intent before it.
struct VenueChainAttempt {
  int64_t at = 0;                      // Unix seconds of the first record of the attempt
  Json intent;                         // the ORDER_INTENT record, null when none was written
  std::optional<std::string> outcome;  // the outcome's event type; none while it is open
  Json outcome_record;                 // the outcome record, null while open
};

// The venue's attempts (records whose "venue" is venue) of the window before now, oldest first.
// Only the intents of new rentals count (action "create", "rent" or "bid", or none); a price
// change, start, stop, delete or cancel is left out. Records still in the pending backlog count as
// well. Only a chain that is there, was begun before this run and verifies to its end (the last
// record ZORV wrote included), with a backlog that reads whole, rebuilds anything. Error: why
// not, as a finished sentence.
std::expected<std::vector<VenueChainAttempt>, std::string> read_venue_chain_attempts(
    std::string_view venue, int64_t now);

// The ids the venue's stop, cancel, delete and destroy intents of the same window name, read
// under the same rules.
std::expected<std::set<std::string>, std::string> read_venue_chain_ended_ids(std::string_view venue,
                                                                             int64_t now);

// The times of the attempts that may have spent: every attempt but the refused ones.
std::vector<int64_t> venue_attempt_times(const std::vector<VenueChainAttempt>& attempts);

// A damaged memory file and the venue's hold that goes with it.
struct VenueMemoryHold {
  std::string file;
  std::string problem;                         // the finished sentence that names the file
  std::optional<FileStamp> stamp;              // what lay at the name when it was found damaged
  std::optional<std::string> rebuild_problem;  // why the last rebuild failed
  int64_t tried_at = 0;
};

struct VenueMemoryOutcome {
  std::vector<std::string> events;  // urgent events for the venue's recent-events list
  bool save_due = false;            // the memory was rebuilt or changed: write it now
};

// What a venue lends the guard: how to take a good document, and how to rebuild from the chain.
struct VenueMemoryHooks {
  std::string file;   // "zorv_mrr_state.json"
  std::string venue;  // the venue's name in the audit chain and the markets file, "mrr"
  std::string label;  // how the operator reads it, "MRR"
  std::function<void(const Json&)> take;  // a good document; the memory was reset before
  std::function<void()> reset;            // back to a fresh memory
  // Rebuilds from the chain's attempts; an error keeps the hold (a placement it cannot redo).
  std::function<std::expected<void, std::string>(const std::vector<VenueChainAttempt>&)> rebuild;
};

// A memory file's text taken into the venue's memory through the hooks' take, or why it is no
// memory file (the problem the venue is then held on). The memory is the one the venue starts
// with; nothing is reset, read or written beside it.
std::expected<void, std::string> read_venue_memory_text(const VenueMemoryHooks& hooks,
                                                        std::string_view text);

// The hooks of a memory whose day is its list of request times: the rebuild takes the chain's.
VenueMemoryHooks request_times_hooks(std::string file, std::string venue, std::string label,
                                     std::vector<int64_t>& creates,
                                     std::function<void(const Json&)> take,
                                     std::function<void()> reset);

// Hands an outcome's events to the venue's recent events (urgent) and saves when it is due.
void apply_venue_memory_outcome(const VenueMemoryOutcome& outcome,
                                const std::function<void(std::string)>& note,
                                const std::function<void()>& save);

// Start-up: a missing file is fresh; a good one is taken; a damaged one is kept as a copy,
// warned about and rebuilt from the chain at once when the chain reads (hold cleared), else
// held.
VenueMemoryOutcome load_venue_memory(std::optional<VenueMemoryHold>& hold,
                                     const VenueMemoryHooks& hooks, int64_t now);

// Each pass while held: the file replaced or deleted by the operator is read again; otherwise the
// chain is tried again every kVenueMemoryRetrySecs.
VenueMemoryOutcome recheck_venue_memory(std::optional<VenueMemoryHold>& hold,
                                        const VenueMemoryHooks& hooks, int64_t now);

// The status of a held venue: "paused: {problem} - no new {label} rentals until ...".
std::string venue_memory_hold_status(const VenueMemoryHold& hold, std::string_view label);

// Before the first save over a damaged file: moves aside what a save cannot replace (a folder,
// a link, a FIFO, a file too large) as a damaged copy.
void clear_damaged_memory_path(const std::string& name);

}  // namespace zorv
