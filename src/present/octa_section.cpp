#include "present/octa_section.hpp"

#include <algorithm>

#include "gpu/octa/octa_pass.hpp"
#include "gpu/octa/octa_choice.hpp"
#include "present/screen_text.hpp"

namespace zorv {

namespace {

Json percent_or_null(const std::optional<double>& fraction) {
  return fraction ? finite_or_null(*fraction * 100) : Json(nullptr);
}

Json offer_row(const OctaNodeOffer& o) {
  return Json{{"gpus", o.gpus},
              {"machine", clean_text(o.node)},
              {"margin_pct", percent_or_null(o.margin)},
              {"model", clean_text(gpu_groups_text(o.models))},
              {"usd_hour", finite_or_null(o.usd_hour)}};
}

Json optional_number(const std::optional<double>& v) {
  return v ? finite_or_null(*v) : Json(nullptr);
}

// With a known margin above none; on equal ranks the later offer wins.
const OctaNodeOffer* best_shown(const std::vector<OctaNodeOffer>& offers,
                                const GpuVenueState& state, int64_t now) {
  const OctaNodeOffer* best = nullptr;
  for (const OctaNodeOffer& o : offers) {
    if (!octa_node_allowed(state, o, now)) continue;
    if (!best || !best->margin || (o.margin && *o.margin >= *best->margin)) best = &o;
  }
  return best;
}

}  // namespace

Json octa_offer_rows_json(const std::vector<OctaNodeOffer>& offers, const GpuVenueState& state,
                          int64_t now) {
  std::vector<const OctaNodeOffer*> ranked;
  for (const OctaNodeOffer& o : offers)
    if (o.margin) ranked.push_back(&o);
  std::stable_sort(
      ranked.begin(), ranked.end(),
      [](const OctaNodeOffer* a, const OctaNodeOffer* b) { return *a->margin > *b->margin; });
  Json rows = Json::array();
  for (size_t i = 0; i < ranked.size() && i < 8; ++i) {
    Json row = offer_row(*ranked[i]);
    row["min_rent_min"] = finite_or_null(ranked[i]->min_rent_minutes);
    row["rentable"] = octa_node_allowed(state, *ranked[i], now);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json octa_machine_rows_json(const std::vector<OctaSession>& sessions, int64_t now) {
  Json rows = Json::array();
  for (const OctaSession& s : sessions) {
    Json minutes = nullptr;
    if (s.ready_since) minutes = (now - *s.ready_since) / 60;
    rows.push_back(
        Json{{"charged_usd", finite_or_null(s.charged_usd)},
             {"cpu_hashrate", optional_number(s.xmr_hashrate)},
             {"cpu_usd_day", optional_number(s.xmr_usd_day)},
             {"credited_usd", finite_or_null(s.credited_usd)},
             {"gpus", s.gpus},
             {"hashrate", optional_number(s.gpu_hashrate)},
             {"machine", clean_text(s.node)},
             {"margin_pct", percent_or_null(s.expected_margin)},
             {"miner", clean_text(s.miner)},
             {"minutes", std::move(minutes)},
             {"model", clean_text(s.models.empty() ? s.model : gpu_groups_text(s.models))},
             {"pay_margin_pct", percent_or_null(s.real_margin)},
             {"state", clean_text(s.status)},
             {"usd_hour", finite_or_null(s.usd_hour)},
             {"worker", clean_text(s.worker)}});
  }
  return rows;
}

RentalSection octa_rental_section(const GpuVenueState& state, int64_t now) {
  const OctaState& o = state.octa_state;
  RentalSection r;
  r.autorent = o.autorent;
  r.balance_usd = o.balance_usd;
  if (const OctaNodeOffer* best = best_shown(o.offers, state, now)) r.best = offer_row(*best);
  r.events = recent_event_rows(o.events.timed, 8);
  r.free_total = static_cast<int64_t>(o.offers.size());
  r.max_gpus = o.max_gpus;
  r.max_rentals = o.max_rentals;
  r.min_margin_pct = o.min_margin * 100;
  r.pay_floor_pct = o.pay_floor * 100;
  r.machines = octa_machine_rows_json(o.sessions, now);
  r.offers = octa_offer_rows_json(o.offers, state, now);
  if (o.offers_at > 0) r.read_age = now - o.offers_at;
  r.cap_usd = o.max_usd_day;
  r.cost_usd = octa_today_spend(o, now);
  r.credit_usd = o.books.credit_usd;
  return r;
}

}  // namespace zorv
