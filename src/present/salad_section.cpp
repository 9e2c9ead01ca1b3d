#include "present/salad_section.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "gpu/salad/salad_pass.hpp"
#include "gpu/venue_text.hpp"
#include "market/auto_status.hpp"
#include "present/screen_text.hpp"

namespace zorv {

namespace {

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json number(const std::optional<double>& v) { return v ? number(*v) : Json(nullptr); }
Json percent(const std::optional<double>& fraction) {
  return fraction ? number(salad_pct(*fraction)) : Json(nullptr);
}

Json learning_json(const SaladState& s, int64_t now) {
  const bool started = s.learn_days > 0 && s.learning_start > 0;
  const int64_t end = salad_learning_end(s);
  return Json{
      {"on", started && now < end},
      {"pending", s.learn_days > 0 && s.learning_start == 0},
      {"started_ts", s.learning_start >= 1 ? Json(s.learning_start) : Json(nullptr)},
      {"ends_ts", started ? Json(end) : Json(nullptr)},
      {"days", number(s.learn_days)},
      {"min_margin", number(salad_pct(s.learn_min_margin))},
      {"pay_floor", number(salad_pct(salad_floor_below(s.learn_pay_floor, s.learn_min_margin)))}};
}

}  // namespace

Json salad_rows_json(const GpuVenueState& gpu, int64_t now) {
  const SaladState& s = gpu.salad_state;
  std::vector<const SaladGpuClass*> order;
  for (const SaladGpuClass& c : s.classes) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const SaladGpuClass* a, const SaladGpuClass* b) {
    if (a->margin.has_value() != b->margin.has_value()) return a->margin.has_value();
    return a->margin && *a->margin > *b->margin;
  });
  Json rows = Json::array();
  for (const SaladGpuClass* c : order)
    rows.push_back(Json{{"machine", nullptr},
                        {"model", clean_text(c->name)},
                        {"gpus", c->gpus},
                        {"usd_hour", number(c->usd_hour)},
                        {"priority", c->priority},
                        {"margin_pct", percent(c->margin)},
                        {"rentable", salad_class_rentable(gpu, s, *c, now)},
                        {"min_rent_min", nullptr},
                        {"high_demand", c->high_demand ? Json(*c->high_demand) : Json(nullptr)}});
  return rows;
}

Json salad_machine_rows(const SaladState& s, int64_t now) {
  Json rows = Json::array();
  for (const SaladGroup& g : s.groups)
    rows.push_back(
        Json{{"machine", g.machine_id.empty() ? Json(nullptr) : Json(clean_text(g.machine_id))},
             {"model", clean_text(g.model)},
             {"gpus", g.gpus},
             {"status", g.status},
             {"usd_hour", number(g.usd_hour)},
             {"charged_usd", number(g.charged_usd)},
             {"credited_usd", number(g.credited_usd)},
             {"worker", clean_text(g.worker)},
             {"miner", clean_text(g.miner)},
             {"hashrate", number(g.hashrate)},
             {"cpu_hashrate", number(g.xmr_hashrate)},
             {"cpu_usd_day", number(g.xmr_usd_day)},
             {"pay_margin_pct", percent(g.real_pay)},
             {"margin_pct", percent(g.margin)},
             {"minutes", g.ready_since ? Json((now - *g.ready_since) / 60) : Json(nullptr)}});
  return rows;
}

RentalSection salad_rental_section(const GpuVenueState& gpu, std::optional<size_t> best_class,
                                   int64_t now) {
  const SaladState& s = gpu.salad_state;
  RentalSection r;
  if (!s.loaded) return r;
  const SaladLimits limits = salad_limits(s, now);
  const SaladGpuClass* best =
      best_class && *best_class < s.classes.size() ? &s.classes[*best_class] : nullptr;
  r.autorent = s.autorent;
  if (best)
    r.best = Json{{"machine", nullptr},
                  {"model", clean_text(best->name)},
                  {"gpus", best->gpus},
                  {"usd_hour", number(best->usd_hour)},
                  {"margin_pct", percent(best->margin)}};
  r.events = recent_event_rows(s.events.timed, 8);
  for (Json& e : r.events) e["msg"] = clean_text(e["msg"].get<std::string>());
  r.free_total = static_cast<int64_t>(s.classes.size());
  r.max_gpus = 1;
  r.max_rentals = limits.max_gpus;
  r.min_margin_pct = salad_pct(limits.min_margin);
  r.pay_floor_pct = salad_pct(limits.pay_floor);
  r.machines = salad_machine_rows(s, now);
  r.offers = salad_rows_json(gpu, now);
  if (s.price_list_at >= 1) r.read_age = now - s.price_list_at;
  r.cap_usd = limits.max_usd_day;
  r.cost_usd = s.books.day == now / 86'400 ? s.books.cost_usd : 0.0;
  r.credit_usd = s.books.credit_usd;
  r.learning = learning_json(s, now);
  return r;
}

}  // namespace zorv
