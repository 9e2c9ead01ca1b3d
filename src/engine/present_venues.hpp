// Fills the venue records of the cycle's view with what the settings already tell before the
// venues' own passes run: which keys are set, the MRR rig floor and fee, the Clore coin.
#pragma once
#include "present/present_view.hpp"

namespace zorv {

void lend_venue_settings(PresentView& view);

}  // namespace zorv
