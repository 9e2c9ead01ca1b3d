// The Clore agent's memory across restarts: the orders it started, the rental requests still
// waiting to be listed, the request times, the claims that adopt orders whose id never came
// back, whether that memory can be trusted, and what it learned of the market and itself (the
// intel file, with the day books). Three files: the state file (rewritten when it changes), the
// create log (appended to by auto-rent, read at start to rebuild) and the intel file. Only the
// GPU-venue task touches them; no locking.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/clore/clore_client.hpp"
#include "gpu/clore/headroom.hpp"
#include "market/venue_events.hpp"
#include "platform/json.hpp"

namespace zorv {

inline constexpr std::string_view kCloreStateFile = "zorv_clore_state.json";
inline constexpr std::string_view kCloreIntelFile = "zorv_clore_intel.json";
inline constexpr std::string_view kCloreCreateLogFile = "zorv_clore_create_log.jsonl";

// A rental request sent (or about to be) that Clore has not yet listed among the orders.
struct PendingRental {
  int64_t at = 0;
  double price = 0;  // the spot price offered, BTC a day
  double margin = 0;
  uint32_t gpus = 0;
  std::string model;
  bool unclear = false;  // Clore gave no clear answer to it
  // How long it waits to be listed: an accepted request an hour, an unclear one (that Clore may
  // have made and list late) a day, so it is not taken as not made and rented beside.
  int64_t life() const { return unclear ? 86'400 : 3'600; }
};

// A request whose order id is not known; it adopts the order it matches.
struct CreateClaim {
  int64_t server = 0;
  int64_t at = 0;
  bool operator==(const CreateClaim&) const = default;
};

struct RivalSighting {
  double max_usd = 0;  // the highest rival spot bid seen, USD a day
  uint32_t wars = 0;
  int64_t last_ts = 0;
  std::optional<double> react_secs;
};

// One UTC day's Clore books, BTC.
struct CloreDayBooks {
  int64_t day = 0;  // 0 until first set
  double charged = 0;
  double credited = 0;
  uint32_t rentals = 0;
};

struct CloreMemory {
  // The state file's part.
  std::vector<int64_t> creates;  // request times
  std::set<int64_t> own;         // orders the program started
  std::map<int64_t, PendingRental> pending;
  std::vector<CreateClaim> claims;
  std::optional<std::string> distrust_reason;  // none: trusted
  // While distrusted: the create log could not be read (kept as .bad), and why the audit chain
  // could not be read for the rebuild (tried again when the rebuild would end).
  bool log_damaged = false;
  std::optional<std::string> chain_problem;
  std::optional<std::string> state_path;  // set once the start-up load is done
  std::string last_written_text;
  bool write_hold = false;
  int64_t last_write_warning_at = 0;
  bool reconciled_since_start = false;
  std::map<int64_t, int64_t> skip;  // server -> when it was put on the skip list
  // The intel file's part.
  std::map<int64_t, RivalSighting> rivals;
  std::map<std::string, double> delivery;  // card key -> realisation factor
  HeadroomBandit bandit = new_headroom_bandit(builtin_headroom_arms());
  std::map<std::string, RivalStats> rival_records;  // server id text -> learned marks
  CloreDayBooks books;
  bool worker_seen = false;
  std::map<int64_t, double> order_last_spend;  // order -> its spend counter as last charged
  int64_t last_credit_at = 0;
  bool intel_changed = false;
  int64_t last_intel_save_at = 0;
  // The recent events.
  std::vector<VenueEventEntry> events;
  uint64_t event_counter = 0;
};

void push_clore_event(CloreMemory& memory, int64_t at, std::string text, bool alert);

// The state file's object: claims, creates, own, pending (by server), "v" 1.
Json clore_state_json(const CloreMemory& memory);

// One line of the create log that reads: its entry, with its "ts" and "server" (0 when not a
// whole number).
struct CloreLogLine {
  Json entry;
  int64_t ts = 0;
  int64_t server = 0;
};

// The create log's text: the lines that read (the others are skipped, as a torn append leaves
// one), or why a log with text in which no line reads is damaged.
std::expected<std::vector<CloreLogLine>, std::string> read_clore_create_log(std::string_view text);
// A state file's text: its part of the memory (creates, own, pending, claims), or why it is
// damaged or from another version.
std::expected<CloreMemory, std::string> read_clore_state(std::string_view text, int64_t now);
// The intel file's text into the memory (rivals, deliveries, the headroom learner, the books);
// a text that is no JSON, or a part of it that does not read, leaves that part as it is.
void read_clore_intel(CloreMemory& memory, std::string_view text, int64_t now);
// The same two readers of a document already parsed.
std::expected<CloreMemory, std::string> clore_state_from(const Json& doc, int64_t now);
void clore_intel_from(CloreMemory& memory, const Json& intel, int64_t now);

// The memory from the three files in the working folder; never fails: what cannot be read
// leaves defaults, and a state file that cannot be read or is not valid leaves the memory
// distrusted (rebuilt from the create log) and its bytes on disk until the rebuild.
CloreMemory load_clore_memory(int64_t now);

// Writes the state file (through a temporary file) when its text changed or the write hold is
// set; nothing while distrusted or before the load finished. A failed write sets the hold.
void save_clore_state(CloreMemory& memory, int64_t now);

// The intel file's object as of now.
Json clore_intel_json(const CloreMemory& memory, int64_t now);
// Writes the intel file when it changed, at most once in 60 s; a failure retries next time.
void save_clore_intel(CloreMemory& memory, int64_t now);

// Reconciles the memory with a successful read of the account's orders: own keeps the listed
// ids, claims older than 30 days go, and claims adopt the orders they match.
void prune_server_entries(CloreMemory& memory, const std::vector<CloreOrderRow>& orders,
                          int64_t now);

// After the order guard's first successful read: the memory is trusted again, saved, and the
// rebuild is reported when there was one.
void end_clore_rebuild(CloreMemory& memory, int64_t now);

}  // namespace zorv
