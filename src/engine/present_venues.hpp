// Fills the venue records of the cycle's view with what the settings already tell before the
// venues' own passes run (which keys are set), and copies the MRR record in.
#pragma once
#include "present/present_view.hpp"
#include "venues/mrr/mrr_market.hpp"

namespace zorv {

void lend_venue_settings(PresentView& view);
// The screen's MRR record and AUTO row from the engine's (modes already in the view); the
// Kryptex row only at a Kryptex pool while MRR is on.
void lend_mrr_record(PresentView& view, const mrr::MrrMarket& market, bool kryptex_pool);

}  // namespace zorv
