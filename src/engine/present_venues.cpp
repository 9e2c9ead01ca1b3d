#include "engine/present_venues.hpp"

#include <algorithm>

#include "core/settings.hpp"
#include "platform/text.hpp"

namespace zorv {

void lend_venue_settings(PresentView& v) {
  v.braiins_trading.has_key = setting_is_set("ZORV_BRAIINS_KEY");
  v.mrr.has_key = setting_is_set("ZORV_MRR_KEY");
  if (auto phs = read_env_number("ZORV_MRR_MIN_PHS"))
    v.mrr.min_rig_ths = std::max(*phs, 0.0) * 1000;
  if (auto pct = read_env_number("ZORV_MRR_FEE_PCT")) v.mrr.fee = std::min(*pct / 100, 0.5);
  v.gpu.vast.has_key = venue_key_is_set("ZORV_VAST_KEY");
}

}  // namespace zorv
