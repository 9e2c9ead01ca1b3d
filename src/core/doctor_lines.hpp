// The verdict lines of the doctor report and their tally. Shared by the report itself and the
// sections other subsystems contribute (the fleet view).
#pragma once
#include <cstdint>
#include <string_view>

namespace zorv {

struct DoctorTally {
  uint64_t ok = 0;
  uint64_t warnings = 0;
  uint64_t to_fix = 0;
};

// Each prints "  [TAG ]  {group:<18} {text}" and a line end on standard output and counts one.
void doctor_ok_line(DoctorTally& tally, std::string_view group, std::string_view text);
void doctor_fix_line(DoctorTally& tally, std::string_view group, std::string_view text);
void doctor_warn_line(DoctorTally& tally, std::string_view group, std::string_view text);

inline constexpr std::string_view kFleetFile = "zorv_fleet.json";

// The fleet lines of the dashboard section, reached only when zorv_fleet.json is there and the
// fleet view is not turned off.
void doctor_fleet_checks(DoctorTally& tally);

}  // namespace zorv
