// The Salad agent's whole record: its settings (read once a run from SALAD_*), the memory kept
// in zorv_salad_state.json, the pass's working lists and times, and the two event lists. Plain
// functions; the record belongs to the GPU-venue task alone.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_pass.hpp"
#include "gpu/salad/salad_readers.hpp"
#include "gpu/venue_books.hpp"
#include "gpu/venue_text.hpp"
#include "market/auto_status.hpp"
#include "market/venue_memory.hpp"

namespace zorv {

inline constexpr const char* kSaladStateFile = "zorv_salad_state.json";

struct SaladMark {
  int64_t at = 0;  // charge booked up to here
  bool billing = false;
  friend bool operator==(const SaladMark&, const SaladMark&) = default;
};

// A group a create asked for and the list has not shown yet.
struct SaladPending {
  std::string name;
  int64_t asked_at = 0;
};

struct SaladState {
  // Settings: the three account settings are all set or all none.
  std::optional<std::string> api_key;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::optional<std::string> setup_problem;
  bool autorent = false;
  uint64_t max_rentals = 5;
  uint64_t max_rentals_day = 20;
  uint64_t learn_max_rentals = 2;
  double max_usd_day = 30;
  double learn_max_usd_day = 10;
  double min_margin = 0.10;  // fractions
  double pay_floor = 0.03;
  double learn_min_margin = 0.015;
  double learn_pay_floor = 0.01;
  double learn_days = 7;
  bool loaded = false;
  // Memory, saved.
  int64_t learning_start = 0;
  bool learning_end_noted = false;
  std::vector<int64_t> creates;
  std::map<std::string, int64_t> blocked;  // GPU class id -> blocked at
  std::map<std::string, SaladMark> marks;  // group name -> booking mark
  VenueDayBooks books;
  std::vector<SaladPending> pending;
  // The pass's working state, not saved.
  AutoStatus auto_status;
  std::vector<SaladGpuClass> classes;
  std::vector<SaladGroup> groups;
  std::vector<std::string> stopped_names;
  std::string status;
  std::optional<std::string> stuck_reason;
  std::map<std::string, int64_t> seen;
  int64_t price_list_at = 0;
  int64_t classes_tried_at = 0;
  int64_t groups_read_at = 0;
  int64_t read_at = 0;
  int64_t measured_at = 0;
  int64_t no_rent_before = 0;
  GpuStopMarks stops;
  bool coin_is_prl = false;
  // The pool user is a Kryptex account and the coin PRL: the day's credit counts in the loss cap.
  bool credit_countable = false;
  // Groups stopped and taken off the list, charged while their instances still run.
  std::vector<SaladGroup> stopping;
  // Stop failures told, by group name: at most once per 10 minutes each.
  std::map<std::string, int64_t> stop_failures_told;
  VenueEventLists events;
  std::string file = kSaladStateFile;
  // Set while the memory file exists but cannot be read: no new rentals, nothing saved over it.
  std::optional<VenueMemoryHold> memory_hold;
};

inline constexpr const char* kSaladNotSetUp =
    "not set up · add SALAD_API_KEY, SALAD_ORGANIZATION and SALAD_PROJECT to zorv.env to see "
    "Salad's GPU prices";

// The settings, then the memory file (a missing or unreadable one keeps what the record holds);
// sets loaded.
void load_salad_settings(SaladState& state, int64_t now);
// The members of a parsed memory file, entry by entry; an absent learning or books member keeps
// what the record holds.
void read_salad_memory(SaladState& state, const Json& file, int64_t now);
VenueMemoryHooks salad_memory_hooks(SaladState& state, int64_t now);
// Each pass while the memory file is held: the operator's replacement or the chain's rebuild.
void recheck_salad_memory(SaladState& state, int64_t now);
// The memory file's compact text.
std::string salad_state_text(const SaladState& state);
// Writes the file; a failed write is ignored (the record stays, the next save tries again).
void save_salad_state(const SaladState& state);
// SALAD_PAUSED is "1", read afresh.
bool salad_paused();
void salad_note_event(SaladState& state, int64_t now, std::string text, bool alert);

}  // namespace zorv
