// Placeholder until the Braiins, MiningRigRentals and Vast settings loaders are built: reads the
// three values the go-live report needs by those loaders' rules. Each loader takes its member
// over when it lands; delete this file with the last of them.
#include "app/golive_venues.hpp"

#include <algorithm>

#include "core/settings.hpp"
#include "platform/numbers.hpp"

namespace zorv {

GoLiveVenueSettings golive_venue_settings() {
  GoLiveVenueSettings s;
  // A number setting: negative raised to 0, whole part, saturating.
  if (const auto budget = read_env_number("ZORV_BRAIINS_BUDGET_SAT"))
    s.braiins_budget_sat = saturating_i64(std::max(*budget, 0.0));
  s.mrr_autorent = env_flag_one("ZORV_MRR_AUTORENT");
  s.vast_autorent = env_flag_one("ZORV_VAST_AUTORENT");
  return s;
}

}  // namespace zorv
