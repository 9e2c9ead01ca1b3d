// The OctaSpace agent's whole record: its settings (read once a run from ZORV_OCTA_*), the memory
// kept in zorv_octa_state.json (the pending rentals with it), the account and market view, the XMR
// side-income figure and the two event lists. Plain functions; the record belongs to the GPU-venue
// task alone.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gpu/gpu_pass.hpp"
#include "gpu/octa/octa_readers.hpp"
#include "gpu/venue_books.hpp"
#include "gpu/venue_text.hpp"
#include "gpu/xmr_income.hpp"
#include "market/auto_status.hpp"
#include "market/venue_memory.hpp"

namespace zorv {

inline constexpr const char* kOctaStateFile = "zorv_octa_state.json";
// How long a rental asked for may take to be listed; an unclear answer holds new rentals as long.
inline constexpr int64_t kOctaConfirmSecs = 120;

// A rental asked for and not yet listed, by the session id its answer gave.
struct OctaPending {
  std::string id;
  int64_t at = 0;                  // when asked, then when its stop last failed
  std::optional<OctaTerms> terms;  // the rented offer's, kept for this run only
};

// A rental whose answer was unclear: OctaSpace may have made it, on that node. It holds new
// rentals until a session on the node is listed, for a day at most.
struct OctaUnclear {
  std::string node;
  int64_t at = 0;  // when asked
};

// The XMR side income both CPU-renting passes read is kept with the OctaSpace record.
struct OctaState : XmrSideIncome {
  // Settings.
  std::optional<std::string> api_key;
  bool autorent = false;
  uint64_t max_rentals = 5;
  uint32_t max_gpus = 2;
  double max_usd_day = 30;
  uint64_t max_rentals_day = 20;
  double min_credit_usd = 2;
  double min_margin = 0.10;  // fractions
  double pay_floor = 0.03;
  bool loaded = false;
  // Memory, saved.
  std::vector<int64_t> creates;
  std::map<std::string, int64_t> blocked;  // node id -> blocked at
  std::map<std::string, double> charges;   // session id -> last charge seen, USD
  VenueDayBooks books;
  std::vector<OctaPending> pending;  // saved without their terms
  int64_t next_rental_at = 0;        // set by an unclear answer
  std::vector<OctaUnclear> unclear;
  // Account and market view.
  std::optional<double> balance_usd;
  int64_t balance_at = 0;
  std::vector<OctaNodeOffer> offers;
  int64_t offers_at = 0;
  std::vector<OctaSession> sessions;
  int64_t sessions_read_at = 0;
  int64_t sessions_tried_at = 0;
  // Saved with the rest: the spend they tell of counts toward the day's cap after a restart too.
  int64_t balance_day = 0;
  double balance_day_total = 0;  // the day's first balance plus every rise since
  std::optional<double> balance_latest;
  AutoStatus auto_status;
  // Events.
  std::string status;
  VenueEventLists events;
  std::string file = kOctaStateFile;
  // Set while the memory file exists but cannot be read: no new rentals, nothing saved over it.
  std::optional<VenueMemoryHold> memory_hold;
  // The pass's working fields, not saved.
  std::map<std::string, int64_t> first_seen;  // session id -> first listed
  std::optional<std::string> run_pause;       // once set, nothing more is rented this run
  int64_t workers_at = 0;
  bool account_due = false;  // the sessions were read since the balance and offers last were
  GpuStopMarks stops;
  bool had_sessions = false;
  int64_t listed_at = 0;                               // the last good session read, never reset
  std::map<std::string, int64_t> stop_failures_noted;  // session id -> last told
};

// The settings, then the memory file (a missing or unreadable one keeps what the record holds);
// sets loaded.
void load_octa_settings(OctaState& state, int64_t now);
// The members of a parsed memory file, entry by entry; an absent books member keeps the books.
void read_octa_memory(OctaState& state, const Json& file, int64_t now);
// The rebuild from the chain takes the day's requests and the sessions still pending.
VenueMemoryHooks octa_memory_hooks(OctaState& state, int64_t now);
// The sessions the chain's accepted rentals name (ORDER_CREATE "session"), but those a stop
// intent names.
std::vector<OctaPending> octa_pending_from_chain(const std::vector<VenueChainAttempt>& attempts,
                                                 const std::set<std::string>& ended);
// Each pass while the memory file is held: the operator's replacement or the chain's rebuild.
void recheck_octa_memory(OctaState& state, int64_t now);
// The memory file's compact text.
std::string octa_state_text(const OctaState& state);
// Writes the file; callers that only keep the memory current ignore a failure.
std::expected<void, std::string> save_octa_state(const OctaState& state);
void octa_note_event(OctaState& state, int64_t now, std::string text, bool alert);

}  // namespace zorv
