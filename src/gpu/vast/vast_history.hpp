// The Vast rental history: one record per rental the program started, open while it runs and
// kept 30 days after it ends, and the staying power it gives an offer (how likely a new rental
// there lasts long enough to pay back its start-up). Pure; the record belongs to the GPU task.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace zorv {

enum class RentalEndKind { kNeutral = 0, kOutbid = 1, kQueued = 2, kHost = 3 };

// "neutral", "outbid", "queued", "host"; any other word gives none.
std::optional<RentalEndKind> rental_end_kind(std::string_view word);
std::string_view rental_end_word(RentalEndKind kind);

struct VastRentalRecord {
  std::string model;    // the card name cleaned for matching
  std::string country;  // two letters, or empty
  int64_t start = 0;
  int64_t end = 0;  // 0 while open
  int64_t machine = 0;
  int64_t host = 0;
  int64_t ran = 0;   // seconds seen running
  int64_t seen = 0;  // last time seen running, 0 when last seen not running
  bool bid = false;
  std::optional<RentalEndKind> how;
};

struct VastHistory {
  std::vector<VastRentalRecord> done;        // oldest first
  std::map<int64_t, VastRentalRecord> open;  // by instance id
  bool unreadable = false;
};

inline constexpr size_t kVastHistoryDoneKept = 400;
inline constexpr size_t kVastHistoryOpenKept = 100;
inline constexpr int64_t kVastHistoryKeepSecs = 2'592'000;

void history_open_rental(VastHistory& history, int64_t instance_id, VastRentalRecord record);
void history_close_rental(VastHistory& history, int64_t instance_id, RentalEndKind how,
                          int64_t now);
void history_close_vanished(VastHistory& history, const std::vector<int64_t>& live_ids,
                            int64_t now);
void history_prune(VastHistory& history, int64_t now);

// The "stay" member of the state file, or none when it is absent. Anything malformed gives an
// empty history marked unreadable.
VastHistory history_from_json(const Json* stay, int64_t now);
Json history_to_json(const VastHistory& history);

// What staying power is weighed on: the offer's card, machine, host and country.
struct StayKeys {
  std::string gpu_name;  // as the venue gives it
  int64_t machine = 0;
  int64_t host = 0;
  std::string country;  // two letters, or empty
};

struct StayRecord {
  std::string label;
  double score = 0;      // 0..1
  double successes = 0;  // weighted
  double total = 0;      // weighted
};

// The most pessimistic of the card, machine, host and country scopes that have weight enough;
// none without one, and none while the history is unreadable.
std::optional<StayRecord> host_stay_record(const VastHistory& history, const StayKeys& offer,
                                           bool bid_mode, int64_t needed_secs, int64_t now);

}  // namespace zorv
