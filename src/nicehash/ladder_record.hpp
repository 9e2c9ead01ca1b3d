// The speed ladder and flywheel record kept inside the learned values, with its conversions to
// and from the "ladder" object of zorv_brain.json. The rules that change it live with the ladder
// in strategy/; the record sits here because the learned values hold it. Plain data owned by the
// main loop's task; nothing here locks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace zorv {

// Limits the record keeps.
inline constexpr double kLadderMaxPhs = 10000.0;
inline constexpr double kLadderMaxPrincipalSats = 2.1e15;
inline constexpr size_t kLadderHourSamples = 120;
inline constexpr size_t kLadderMaxDays = 31;

// One closed hour of market observation. Speeds in EH/s.
struct LadderHour {
  std::optional<double> median_supply;
  int64_t hour_start = 0;
  double observed_secs = 0;
  double served_secs = 0;
  double samples = 0;
  friend bool operator==(const LadderHour&, const LadderHour&) = default;
};

// One closed UTC day as the ledger reported it.
struct LadderDay {
  int64_t day = 0;
  double net_sats = 0;
  uint32_t kills = 0;
  double ph_days = 0;
  friend bool operator==(const LadderDay&, const LadderDay&) = default;
};

// A day number (or deposit marker) with sats.
struct DaySats {
  int64_t day = 0;
  double sats = 0;
  friend bool operator==(const DaySats&, const DaySats&) = default;
};

// The flywheel: money in, best value, drawdown brake, compounding. Sats.
struct Flywheel {
  std::optional<double> principal;
  double net_at_start = 0;
  double peak = 0;
  double book = 0;  // not stored
  bool braked = false;
  double reinvested = 0;
  DaySats compounded;
  DaySats credit_at_deposit;  // the deposit marker and the pool credit at it
  int64_t alert_day = 0;
  std::optional<std::string> move_note;  // not stored
  int64_t day_mark = 0;                  // not stored
  double day_start_net = 0;              // not stored
  int64_t next_compound_try = 0;         // not stored
};

struct LadderState {
  // Speed ladder, PH/s.
  std::optional<double> phs;
  int64_t step_day = 0;
  int64_t down_day = 0;
  std::optional<double> ceiling;  // not stored
  std::string why;                // not stored

  Flywheel fly;

  // Market statistics.
  std::vector<LadderHour> hours;  // closed hours, oldest first
  int64_t hour_start = 0;         // not stored from here on
  double hour_observed = 0;
  double hour_served = 0;
  std::vector<double> hour_samples;
  int64_t last_observation = 0;
  std::vector<LadderDay> days;  // oldest first; stored
};

// Median of the values (mean of the middle two for an even count); none when empty.
std::optional<double> median_of(std::vector<double> values);
// The closed hours followed by the current one when it has observed seconds.
std::vector<LadderHour> ladder_hours(const LadderState& ladder);

// Profit above the principal not yet compounded (sats); 0 without a principal.
double reinvestable_sats(const LadderState& ladder);

// The record from the value stored under "ladder"; anything malformed takes its default, field
// by field; a value that is not an object gives the default record. Never fails.
LadderState ladder_from_json(const Json& value);
// The object stored under "ladder".
Json ladder_to_json(const LadderState& ladder);

}  // namespace zorv
