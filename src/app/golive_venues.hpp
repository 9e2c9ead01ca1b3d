// What the go-live report reads of the Braiins, MiningRigRentals and Vast settings, read from the
// environment (zorv.env already loaded into it) by each venue's own rules. Reads only settings;
// thread-safe.
#pragma once
#include <cstdint>

namespace zorv {

struct GoLiveVenueSettings {
  int64_t braiins_budget_sat = 0;  // ZORV_BRAIINS_BUDGET_SAT
  bool mrr_autorent = false;       // ZORV_MRR_AUTORENT
  bool vast_autorent = false;      // ZORV_VAST_AUTORENT
};

GoLiveVenueSettings golive_venue_settings();

}  // namespace zorv
