// Placeholder until the MiningRigRentals and Vast settings loaders are built: reads the values
// the go-live report needs by those loaders' rules (the Braiins budget comes from its loader).
// Each loader takes its member over when it lands; delete this file with the last of them.
#include "app/golive_venues.hpp"

#include <algorithm>

#include "core/settings.hpp"
#include "platform/numbers.hpp"
#include "venues/braiins_state.hpp"

namespace zorv {

GoLiveVenueSettings golive_venue_settings() {
  GoLiveVenueSettings s;
  s.braiins_budget_sat = load_braiins_settings().budget_sat;
  s.mrr_autorent = env_flag_one("ZORV_MRR_AUTORENT");
  s.vast_autorent = env_flag_one("ZORV_VAST_AUTORENT");
  return s;
}

}  // namespace zorv
