// The fleet lines of the doctor's dashboard section.
#include <fmt/format.h>

#include "core/doctor_lines.hpp"
#include "core/envfile.hpp"
#include "fleet/fleet_sites.hpp"

namespace zorv {

void doctor_fleet_checks(DoctorTally& tally) {
  constexpr std::string_view kGroup = "PELKAT Fleet";
  const auto read = read_fleet_file(".");
  if (!read || !*read) {
    doctor_fix_line(tally, kGroup,
                    read ? fmt::format("{} can't be read", kFleetFileName) : read.error());
    return;
  }
  const auto& file = *read;
  for (const auto& message : file->messages) doctor_fix_line(tally, kGroup, message);
  const auto missing = fleet_sites_without_key(file->sites, std::string(kEnvFileName));
  for (const auto& text : missing)
    doctor_fix_line(tally, kGroup, fmt::format("{} (add it with zorv --fleet add)", text));
  if (file->messages.empty() && missing.empty())
    doctor_ok_line(tally, kGroup,
                   fmt::format("{} site(s) configured, every key set", file->sites.size()));
}

}  // namespace zorv
