#include "engine/present_venues.hpp"

#include <algorithm>

#include "core/settings.hpp"
#include "core/venue_keys.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"

namespace zorv {

void lend_venue_settings(PresentView& v) {
  v.braiins_trading.has_key = missing_key_names(kBraiinsKeyNames, env_get).empty();
  // A GPU venue's key counts as its agent reads it: a sealed one is not set.
  v.gpu.vast.has_key = missing_key_names(kVastKeyNames, venue_key_setting).empty();
  v.gpu.octa.has_key = missing_key_names(kOctaKeyNames, venue_key_setting).empty();
  // Once the agent read its settings it knows whether all three hold; before, the settings say.
  if (!v.gpu.salad.loaded)
    v.gpu.salad.has_key = missing_key_names(kSaladKeyNames, venue_key_setting).empty();
}

void lend_mrr_record(PresentView& v, const mrr::MrrMarket& m, bool kryptex_pool) {
  const auto count32 = [](uint64_t n) {
    return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
  };
  const mrr::MrrAgentSettings& a = m.agent;
  MrrAgentSettings& out = v.mrr;
  out.has_key = a.key_set;
  out.fee = m.settings.fee;
  out.min_rig_ths = m.settings.min_ths;
  out.rigs.clear();
  out.rigs.reserve(m.rigs.size());
  for (const mrr::RankedMrrRig& r : m.rigs)
    out.rigs.push_back(MrrRig{.id = r.rig.id,
                              .name = r.rig.name,
                              .algo = r.rig.algo,
                              .ths = r.rig.advertised,
                              .price_btc_th_day = r.rig.price,
                              .hours = r.verdict.hours,
                              .delivery = r.rig.delivery,
                              .margin = r.verdict.margin,
                              .verdict = r.verdict.text,
                              .ok = r.worth,
                              .scored = true,
                              .available = r.rig.available,
                              .cost_btc = r.verdict.cost_btc,
                              .income_btc = r.verdict.revenue_btc});
  out.rigs_error = m.status;
  out.rigs_ok_at = m.rigs_time;
  out.cheapest = m.cheapest;
  out.shadow_count = count32(m.shadow_count);
  out.shadow_sats = m.shadow_sats;
  out.balance_btc = a.balance;
  out.rentals.clear();
  for (const mrr::MrrRental& r : a.rentals)
    out.rentals.push_back(MrrRental{.id = std::to_string(r.id),
                                    .rig_id = r.rig_id,
                                    .rig_name = r.rig_name,
                                    .ths = r.advertised,
                                    .avg_ths = r.average,
                                    .hours = r.hours,
                                    .paid_btc = r.paid,
                                    .ends_at = r.end});
  if (a.loaded && kryptex_pool && v.modes.mode_of("mrr") != MarketMode::Off)
    out.worker = KryptexWorker{a.worker, a.worker_hashrate};
  else
    out.worker.reset();
  out.day = a.day;
  out.charged = a.charged;
  out.credited = a.credited;
  out.used = a.used;
  out.day_rentals = a.rentals_today;
  out.worker_seen = a.worker_seen;
  out.autorent = a.autorent;
  out.auto_text = a.status;
  out.max_rentals = count32(a.max_rentals);
  out.sats_per_rental = a.max_sats_rental;
  out.sats_per_day = a.max_sats_day;
  out.rentals_per_day = count32(a.max_rents_day);
  v.autos[1] = m.auto_status;
}

}  // namespace zorv
