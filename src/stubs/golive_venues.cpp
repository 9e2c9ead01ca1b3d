// Placeholder until the MiningRigRentals settings loader is built: reads the values the go-live
// report needs by its rules (the Braiins and Vast values come from their loaders).
// Each loader takes its member over when it lands; delete this file with the last of them.
#include "app/golive_venues.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "gpu/vast_state.hpp"
#include "platform/numbers.hpp"
#include "venues/braiins_state.hpp"

namespace zorv {

GoLiveVenueSettings golive_venue_settings() {
  GoLiveVenueSettings s;
  s.braiins_budget_sat = load_braiins_settings().budget_sat;
  s.mrr_autorent = env_flag_one("ZORV_MRR_AUTORENT");
  VastState vast;  // loaded only, never saved
  load_vast_state(vast, now_unix());
  s.vast_autorent = vast.autorent;
  return s;
}

}  // namespace zorv
