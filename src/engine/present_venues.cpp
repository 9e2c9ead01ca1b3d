#include "engine/present_venues.hpp"

#include <algorithm>

#include "core/settings.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

// Trimmed and upper-cased; "PRL" when unset or empty.
std::string clore_coin_setting() {
  std::string coin(trim_ws(read_env_text_or("ZORV_CLORE_COIN", "")));
  for (char& c : coin)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return coin.empty() ? std::string("PRL") : coin;
}

}  // namespace

void lend_venue_settings(PresentView& v) {
  v.braiins_trading.has_key = setting_is_set("ZORV_BRAIINS_KEY");
  v.mrr.has_key = setting_is_set("ZORV_MRR_KEY");
  if (auto phs = read_env_number("ZORV_MRR_MIN_PHS"))
    v.mrr.min_rig_ths = std::max(*phs, 0.0) * 1000;
  if (auto pct = read_env_number("ZORV_MRR_FEE_PCT")) v.mrr.fee = std::min(*pct / 100, 0.5);
  v.gpu.clore.has_key = setting_is_set("ZORV_CLORE_KEY");
  v.gpu.clore.coin = clore_coin_setting();
  v.gpu.vast.has_key = setting_is_set("ZORV_VAST_KEY");
}

}  // namespace zorv
