// The go-live report's Braiins, MiningRigRentals and Vast values, each read by its venue's own
// settings loader (nothing is saved).
#include "app/golive_venues.hpp"

#include "gpu/vast/vast_state.hpp"
#include "venues/braiins/braiins_state.hpp"
#include "venues/mrr/mrr_state.hpp"

namespace zorv {

GoLiveVenueSettings golive_venue_settings() {
  GoLiveVenueSettings s;
  s.braiins_budget_sat = read_braiins_settings().budget_sat;
  s.mrr_autorent = mrr::read_mrr_agent_settings().autorent;
  VastState vast;  // settings only: the memory file is the running agent's
  load_vast_settings(vast);
  s.vast_autorent = vast.autorent;
  return s;
}

}  // namespace zorv
