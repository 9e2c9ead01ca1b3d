// The MiningRigRentals rental agent's record: its settings (read once, on its first tick), its
// working state and the day books it keeps in zorv_mrr_state.json, and the closing of a day's
// books into the audit log as a LEDGER_DAY record. Runs on the engine loop's task; nothing here
// is shared between threads.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "market/venue_events.hpp"
#include "market/venue_memory.hpp"
#include "platform/json.hpp"
#include "venues/mrr/mrr_readers.hpp"

namespace zorv::mrr {

inline constexpr const char* kMrrStateFile = "zorv_mrr_state.json";
inline constexpr size_t kMrrNoticesKept = 50;

struct MrrCredentials {
  std::string key;
  std::string secret;
};

// A notice of the agent: text, sequence number (the stamp) and urgent flag.
using MrrAgentNotice = VenueEventEntry;

// Rig id to the time it was put aside for six hours.
using MrrRentalSkipList = std::map<std::string, int64_t, std::less<>>;

// A rental MRR may have made that its rentals list does not show yet: it counts as running and
// as the day's money until the list shows it or its hours are over.
struct MrrUnlistedRental {
  std::string rig;
  int64_t rental = 0;  // the id its answer gave; 0 when the answer was unclear
  int64_t at = 0;      // when it was asked for
  int64_t hours = 0;
  double cost = 0;  // BTC
  int64_t until() const { return at + hours * 3600; }
};

// Times are Unix seconds; amounts BTC unless named otherwise.
struct MrrAgentSettings {
  // Settings.
  std::optional<MrrCredentials> credentials;
  bool key_set = false;  // ZORV_MRR_KEY, with or without its secret
  bool autorent = false;
  uint64_t max_rentals = 1;
  double max_sats_rental = 100000;
  double max_sats_day = 300000;
  uint64_t max_rents_day = 3;
  std::string worker = "mrr";
  std::optional<int64_t> profile;  // set, or looked up

  // Working state of this run.
  std::optional<double> balance;
  std::optional<double> worker_hashrate;  // H/s, 30-minute average
  std::vector<MrrRental> rentals;
  uint64_t unreadable_rentals = 0;
  bool rentals_read_failed = false;  // the last rentals read got no usable answer
  std::string status;
  std::vector<MrrAgentNotice> notices;
  uint64_t notice_seq = 0;
  std::set<int64_t> flagged;
  MrrRentalSkipList skip;
  int64_t last_profile_lookup = 0;
  int64_t last_rentals_read = 0;
  int64_t last_used_accrual = 0;
  int64_t worker_notice_day = 0;
  int64_t last_worker_check = 0;
  int64_t last_funds_notice = 0;
  int64_t last_balance_read = 0;
  // The nonces of the last rental request and of the last rentals read that succeeded: no new
  // rental until a read sent after the last request has succeeded.
  int64_t attempt_nonce = 0;
  int64_t rentals_ok_nonce = 0;

  // Kept in the state file.
  std::set<int64_t> booked;
  std::vector<int64_t> starts;  // rental attempts
  int64_t day = 0;              // UTC day number of the books; 0 = not set
  double charged = 0;
  double credited = 0;
  double used = 0;
  uint32_t rentals_today = 0;
  bool worker_seen = false;
  int64_t last_nonce = 0;  // ms; every signed request goes above it, in this run and the next
  std::vector<MrrUnlistedRental> unlisted;

  bool loaded = false;
  // Set while zorv_mrr_state.json exists but cannot be read: no new rentals, nothing saved over it.
  std::optional<VenueMemoryHold> memory_hold;
};

// ZORV_MRR_FEE_PCT, _MIN_PHS, _MIN_HOURS, _MAX_HOURS, _BUDGET_SATS, read now.
MrrMarketSettings read_mrr_market_settings();
// The settings alone, for reports that look without running anything.
MrrAgentSettings read_mrr_agent_settings();
// The settings and the state file (a damaged one held, see venue_memory.hpp); loaded stays false
// (the agent sets it).
MrrAgentSettings load_mrr_agent_settings();
// The state file's object, keys in byte order.
Json mrr_state_json(const MrrAgentSettings& agent);
// Reads a state file's document into the agent (one that is no object leaves it as it is).
void apply_mrr_state(MrrAgentSettings& agent, const Json& doc);
std::expected<void, std::string> save_mrr_state(const MrrAgentSettings& agent);

// The memory guard's view of the agent's state file.
VenueMemoryHooks mrr_memory_hooks(MrrAgentSettings& agent);
// While the state file is held: the operator's replacement or the chain's rebuild, each tick.
void recheck_mrr_memory(MrrAgentSettings& agent, int64_t now);

// Appends (text, next sequence number, urgent), keeping the newest 50.
void push_mrr_notice(MrrAgentSettings& agent, std::string text, bool urgent);

// The LEDGER_DAY fields of the agent's day.
Json mrr_ledger_day_fields(const MrrAgentSettings& agent);
// On a new UTC day: the previous day's LEDGER_DAY and notice when anything was charged,
// credited or rented, then the day's totals restart (and are saved).
void close_mrr_books(MrrAgentSettings& agent, int64_t now);

}  // namespace zorv::mrr
