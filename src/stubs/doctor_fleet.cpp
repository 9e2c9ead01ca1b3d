// Placeholder until the fleet view is built; delete this file when it is.
#include "core/doctor_lines.hpp"

namespace zorv {
void doctor_fleet_checks(DoctorTally& tally) {
  doctor_warn_line(tally, "PELKAT Fleet",
                   "zorv_fleet.json is here, but the fleet view is not built yet in this "
                   "version of ZORV: its sites are not checked");
}
}  // namespace zorv
