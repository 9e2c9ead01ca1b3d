// The Vast agent's whole record: its settings (read once a run from ZORV_VAST_*), the offer
// filters, the held instances, the two event lists, and the memory kept in zorv_vast_state.json.
// Plain functions; the record belongs to the GPU-venue task alone (the go-live check loads its own
// copy and never saves it).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_pass.hpp"
#include "gpu/vast/vast_history.hpp"
#include "gpu/venue_books.hpp"
#include "gpu/venue_text.hpp"
#include "market/auto_status.hpp"
#include "market/venue_events.hpp"
#include "market/venue_memory.hpp"
#include "platform/json.hpp"

namespace zorv {

inline constexpr const char* kVastStateFile = "zorv_vast_state.json";

enum class VastOnDemandMode { kDefault, kPrefer, kOff, kOnly, kIdle };

struct VastFilters {
  bool verified_only = true;
  double min_reliability = 0.98;  // fraction
  double min_rental_hs = 350e12;  // H/s
  std::vector<std::string> countries;
  std::vector<std::string> skip_countries;
  double min_stay = 0.50;      // fraction
  double bid_headroom = 0.15;  // fraction
  VastOnDemandMode ondemand = VastOnDemandMode::kDefault;
};

// One instance the program holds, rebuilt from every good instance-list read; the fields after
// `actual_status`'s group marked carried keep their value from the previous list's entry.
struct VastInstance {
  int64_t id = 0;  // 0 when the answer's id is no whole number
  int64_t machine_id = 0;
  uint32_t num_gpus = 1;
  std::string gpu_name;
  double cost_usd = 0;    // carried: what it has cost so far
  double credit_usd = 0;  // carried: what the pool credited for it so far
  std::string worker;
  bool peakminer = false;
  std::string actual_status = "starting";
  std::string intended_status;
  std::optional<std::string> host_error;
  double dph_total = 0;      // USD an hour while it runs
  double dph_base = 0;       // USD an hour; a bid's own bid
  double disk_usd_hour = 0;  // USD an hour while it does not run
  double min_bid = 0;        // USD an hour
  int64_t start = 0;
  bool waiting = false;  // a bid outbid, or queued behind an on-demand renter
  // Carried.
  std::optional<double> pool_hashrate;
  bool ever_hashed = false;
  std::optional<double> margin;
  std::optional<double> delivery;
  std::optional<int64_t> queued_since;
  std::optional<int64_t> running_since;
  std::optional<int64_t> stopped_since;
  std::optional<int64_t> below_break_even_since;
  std::optional<int64_t> loading_since;
  int64_t last_bid_at = 0;
  bool start_requested = false;
};

// A create whose answer was unclear: Vast may have made it, and its label tells.
struct VastUnclearCreate {
  std::string label;
  int64_t offer = 0;
  int64_t at = 0;
  std::string why;
};

struct VastState {
  // Settings.
  std::optional<std::string> api_key;
  bool autorent = false;
  uint32_t max_gpus = 1;
  uint64_t max_rentals = 1;
  double max_usd_hour = 0.3;
  std::optional<uint64_t> max_rentals_day = 3;  // none: no daily limit
  double min_credit_usd = 5;
  double runway_hours = 24;
  VastFilters filters;
  // Memory, saved.
  std::vector<int64_t> creates;
  std::vector<int64_t> fought;
  std::map<int64_t, int64_t> blocked;       // machine id -> blocked at
  std::map<int64_t, int64_t> queued_since;  // instance id -> since
  uint32_t war_fights = 0;
  uint32_t war_wins = 0;
  uint32_t war_losses = 0;
  VenueDayBooks books;  // Vast has no daily-cap stop: cap_stop_day is neither set nor saved
  // Saved in the books member: the totals since the first booked day.
  double all_cost_usd = 0;
  double all_credit_usd = 0;
  int64_t books_since_day = 0;
  VastHistory history;
  // In memory only.
  std::vector<VastInstance> instances;
  int64_t instances_read_at = 0;
  int64_t instances_good_at = 0;
  std::optional<double> credit;
  int64_t credit_at = 0;
  int64_t credit_day = 0;
  double credit_basis = 0;  // the day's first credit plus every rise since
  double credit_last = 0;
  int64_t workers_at = 0;
  bool credit_due = false;        // the list was read since the credit last was
  std::set<int64_t> ever_listed;  // instance ids a listing showed this run
  GpuStopMarks stops;
  std::string status;
  AutoStatus auto_status;
  bool acting = false;
  std::vector<VastUnclearCreate> unclear_creates;  // kept until listed, a day at most
  std::map<std::string, int64_t> destroy_noted;    // instance id -> last destroy-failure event
  std::vector<VenueEventEntry> events;             // at most 40, oldest first
  std::vector<VenueTimedEvent> timed_events;
  uint64_t event_counter = 0;
  bool loaded = false;
  // An unreadable memory file is kept aside as a damaged copy before the first save replaces it.
  bool bad_copy_due = false;
  bool bad_id_noted = false;
  std::string file = kVastStateFile;
  // Set while the memory file exists but cannot be read: no new rentals, nothing saved over it.
  std::optional<VenueMemoryHold> memory_hold;
};

VastFilters vast_filter_settings();
// "us, de  fr" gives US, DE, FR; pieces that are not two letters are dropped.
std::vector<std::string> vast_country_list(std::string_view value);
// Settings and filters alone, for reports that look without running anything.
void load_vast_settings(VastState& state);
// Settings, filters and the memory file (a damaged one held, see venue_memory.hpp); sets the
// loaded flag.
void load_vast_state(VastState& state, int64_t now);
VenueMemoryHooks vast_memory_hooks(VastState& state, int64_t now);
// Each pass while the memory file is held: the operator's replacement or the chain's rebuild.
void recheck_vast_memory(VastState& state, int64_t now);
// The memory file's compact text.
std::string vast_state_text(const VastState& state);
// Writes the file (a failed write is ignored).
void vast_state_save(VastState& state);
// ZORV_VAST_PAUSED is "1", read afresh.
bool vast_paused();
// Credit spent today by the tick's day book of the credit.
double vast_balance_spent_today(const VastState& vast, int64_t now);
// The hourly spend ceiling in force: min(runway budget, ZORV_VAST_MAX_USD_HOUR).
double vast_max_usd_hour(const VastState& vast);

}  // namespace zorv
