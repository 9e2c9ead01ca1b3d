// The venue blocks of the snapshot, built from the venues' records the view carries (the same
// records the screen's MARKETS and PROFIT RADAR sections read). A record that was never read
// gives its keys with "never read" values: empty texts and lists, zero counts, null figures.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/settings.hpp"
#include "nicehash/park.hpp"
#include "present/markets_section.hpp"
#include "present/radar_section.hpp"
#include "present/screen_text.hpp"
#include "present/snapshot_blocks.hpp"

namespace zorv {

namespace {

Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json opt_num(const std::optional<double>& v) { return v ? num(*v) : Json(nullptr); }

std::string mode_text(const PresentView& v, std::string_view key) {
  return std::string(market_mode_word(v.modes.mode_of(key)));
}

Json hot_mins(const PresentView& v, size_t venue) {
  return v.hot[venue].open ? Json((v.now - v.hot[venue].opened_at) / 60) : Json(nullptr);
}

// Seconds since the last good read; null before the first.
Json read_age(int64_t now, int64_t at) { return at > 0 ? Json(now - at) : Json(nullptr); }

Json clore_offer_row(const CloreOffer& o) {
  Json r = Json::object();
  r["id"] = o.server;
  r["model"] = clean_text(o.model);
  r["gpus"] = o.gpus;
  r["country"] = clean_text(o.country);
  r["usd_day_gpu"] = num(o.usd_day_gpu);
  r["sats_day"] = num(o.btc_day * 1e8);
  r["rev_usd_gpu"] = num(o.rev_usd_gpu);
  r["margin"] = num(o.margin * 100);
  r["rel"] = num(o.reliability * 100);
  r["listed_usd_gpu"] = num(o.listed_usd_gpu);
  r["bids"] = o.bids_ahead;
  r["top_bid_usd_gpu"] = opt_num(o.best_bid_usd);
  // No rival prices are kept yet, so no offer has a known rival edge.
  r["war"] = nullptr;
  r["checked"] = o.checked;
  r["ok"] = o.ok;
  r["why"] = clean_text(o.verdict);
  return r;
}

Json braiins_trading_json(const BraiinsSettings& t, const AutoStatus& status) {
  Json trading = Json::object();
  trading["auto"] = auto_status_json(status);
  trading["available_sat"] = t.available_sat;
  Json bid = nullptr;
  if (t.bid)
    bid = Json{{"amount_sat", t.bid->amount_sat},  {"id", clean_text(t.bid->id)},
               {"price", num(t.bid->price)},       {"remaining_sat", t.bid->remaining_sat},
               {"speed_ph", num(t.bid->speed_ph)}, {"state", clean_text(t.bid->state)}};
  trading["bid"] = std::move(bid);
  trading["budget_sat"] = t.budget_sat;
  trading["daily_cap_sat"] = t.daily_cap_sat;
  trading["fee_pct"] = t.fee ? num(*t.fee * 100) : Json(nullptr);
  trading["halted"] = t.halted ? Json(clean_text(*t.halted)) : Json(nullptr);
  trading["key"] = t.has_key;
  trading["last"] = clean_text(t.last);
  return trading;
}

// MRR gives rental ids as numbers; one that is not a number is kept as its text.
Json rental_id(const std::string& id) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec == std::errc() && end == id.data() + id.size() && !id.empty()) return n;
  return clean_text(id);
}

}  // namespace

Json braiins_json(const PresentView& v) {
  const BraiinsMarket& m = v.braiins;
  Json b = Json::object();
  b["mode"] = mode_text(v, "braiins");
  b["ok_age"] = read_age(v.now, m.last_ok);
  b["error"] = clean_text(m.feed_error);
  b["clear"] = opt_num(m.clearing);
  b["nh_clear"] = opt_num(v.clearing);
  b["max_profitable"] = opt_num(braiins_profitable_max(v, m.fee));
  b["park"] = m.park ? num(m.park->price) : Json(nullptr);
  b["park_fill"] = num(m.park ? m.park->fill_share * 100 : 0.0);
  b["park_ev_sats_day_phs"] = num(m.park ? m.park->sats_day_ph : 0.0);
  b["learn_hours"] = num(std::max(covered_hours(m.history), 0.0));
  b["fee"] = num(m.fee * 100);
  b["nh_fee"] = 3.0;
  b["shadow_sats"] = num(m.shadow_sats);
  b["depth_ph"] = num(m.depth_phs);
  b["shift"] = clean_text(m.shift);
  // The market card needs the order book, candles and tape, which the record does not hold yet.
  b["mkt"] = Json::object();
  b["park_basis"] = clean_text(m.park_basis);
  b["park_fill_trades"] =
      m.park && m.park->fill_share_trades ? num(*m.park->fill_share_trades * 100) : Json(nullptr);
  b["trade_hours"] = num(covered_hours(m.trades));
  b["trading"] = braiins_trading_json(v.braiins_trading, v.autos[0]);
  b["hot_mins"] = hot_mins(v, 1);
  return b;
}

Json mrr_rental_rows_json(const std::vector<MrrRental>& rentals, int64_t now) {
  Json rows = Json::array();
  for (const MrrRental& r : rentals) {
    if (r.ends_at <= now) continue;
    Json row = Json::object();
    row["delivery"] = r.avg_ths && r.ths > 0 ? num(*r.avg_ths / r.ths * 100) : Json(nullptr);
    row["ends_min"] = std::max<int64_t>(r.ends_at - now, 0) / 60;
    row["hours"] = num(r.hours);
    row["id"] = rental_id(r.id);
    row["name"] = clean_text(r.rig_name);
    row["paid_sats"] = num(r.paid_btc * 1e8);
    row["ph"] = num(r.ths / 1000);
    row["rig"] = clean_text(r.rig_id);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<const MrrRig*> mrr_rig_order(const std::vector<MrrRig>& rigs) {
  std::vector<const MrrRig*> order;
  order.reserve(rigs.size());
  for (const MrrRig& r : rigs) order.push_back(&r);
  const auto before = [](const MrrRig* a, const MrrRig* b) { return a->margin > b->margin; };
  if (order.size() > 20) {
    std::stable_sort(order.begin(), order.end(), before);
  } else {
    // Insertion sort: a rig moves ahead only past rigs of a smaller margin.
    for (size_t i = 1; i < order.size(); ++i)
      for (size_t j = i; j > 0 && before(order[j], order[j - 1]); --j)
        std::swap(order[j], order[j - 1]);
  }
  return order;
}

Json mrr_rig_card_json(const MrrRig& r) {
  Json c = Json::object();
  c["id"] = clean_text(r.id);
  c["name"] = clean_text(r.name);
  c["market"] = std::string(mrr_algo_label(r.algo));
  c["ph"] = num(r.ths / 1000);
  c["price"] = num(r.price_btc_th_day * 1e6);
  c["hours"] = num(r.hours);
  c["delivery"] = r.delivery ? num(*r.delivery * 100) : Json(nullptr);
  c["margin"] = num(r.margin * 100);
  c["ok"] = r.ok;
  c["why"] = clean_text(r.verdict);
  c["available"] = r.available;
  c["cost_sats"] = num(r.cost_btc * 1e8);
  c["income_sats"] = num(r.income_btc * 1e8);
  return c;
}

Json mrr_json(const PresentView& v) {
  const MrrAgentSettings& a = v.mrr;
  Json m = Json::object();
  m["mode"] = mode_text(v, "mrr");
  m["ok_age"] = read_age(v.now, a.rigs_ok_at);
  m["error"] = clean_text(a.rigs_error);
  m["rigs"] = a.rigs.size();
  int64_t rented = 0;
  int64_t qualifying = 0;
  for (const MrrRig& r : a.rigs) {
    if (!r.available) ++rented;
    if (r.ok) ++qualifying;
  }
  m["rented_n"] = rented;
  m["live"] = v.modes.mode_of("mrr") == MarketMode::Live;
  m["autorent"] = a.autorent;
  m["has_key"] = a.has_key;
  m["rent_status"] = clean_text(a.auto_text);
  m["auto"] = auto_status_json(v.autos[1]);
  m["balance_sats"] = a.balance_btc ? num(*a.balance_btc * 1e8) : Json(nullptr);
  m["worker"] = a.worker ? clean_text(a.worker->name) : std::string();
  m["kx_phs"] =
      a.worker && a.worker->hashrate_30m ? num(*a.worker->hashrate_30m / 1e15) : Json(nullptr);
  m["books"] = Json{{"credited_sats", num(a.credited * 1e8)},
                    {"paid_sats", num(a.charged * 1e8)},
                    {"rentals", a.day_rentals},
                    {"verified_sats", num((a.credited - a.charged) * 1e8)}};
  m["rentals"] = mrr_rental_rows_json(a.rentals, v.now);
  m["min_rig_ph"] = num(a.min_rig_ths / 1000);
  m["qualifying"] = qualifying;
  m["cheapest_effective"] = opt_num(a.cheapest);
  m["shadow_taken"] = a.shadow_count;
  m["shadow_sats"] = num(a.shadow_sats);
  m["fee"] = num(a.fee * 100);
  m["hot_mins"] = hot_mins(v, 2);
  Json top = Json::array();
  for (const MrrRig* r : mrr_rig_order(a.rigs)) {
    if (top.size() >= 8) break;
    top.push_back(mrr_rig_card_json(*r));
  }
  m["top"] = std::move(top);
  return m;
}

Json clore_offer_rows_json(const std::vector<CloreOffer>& offers) {
  Json rows = Json::array();
  for (const CloreOffer& o : offers) {
    if (rows.size() >= 12) break;
    if (o.verdict == "no Kryptex data") continue;
    rows.push_back(clore_offer_row(o));
  }
  return rows;
}

Json clore_intel_json(const CloreVenue& c, const HeadroomBandit* bandit) {
  int64_t bots = 0;
  for (const CloreServerProfile& p : c.profiles)
    if (p.rival_fights != 0) ++bots;
  int64_t bracketed = 0;
  for (double figure : c.rival_brackets)
    if (figure > 0) ++bracketed;
  const HeadroomBandit& b = bandit ? *bandit : new_headroom_bandit(builtin_headroom_arms());
  const size_t arms = std::min({b.arms.size(), b.a.size(), b.b.size()});
  double trials = 0;
  size_t best = 0;
  double best_p = NAN;
  for (size_t i = 0; i < arms; ++i) {
    trials += b.a[i] + b.b[i] - 2;
    const double p = b.a[i] / (b.a[i] + b.b[i]);
    // A later arm wins ties and incomparable ratios.
    if (i == 0 || !(p < best_p)) {
      best = i;
      best_p = p;
    }
  }
  return Json{{"bots", bots},
              {"bracketed", bracketed},
              {"profiled", c.profiles.size()},
              {"war_best_p", arms > 0 ? num(best_p) : Json(nullptr)},
              {"war_best_step", arms > 0 ? num(b.arms[best]) : Json(nullptr)},
              {"war_trials", num(trials)}};
}

Json clore_order_rows_json(const std::vector<CloreOrder>& orders) {
  Json rows = Json::array();
  for (const CloreOrder& o : orders) {
    Json r = Json::object();
    r["id"] = o.id;
    r["server"] = o.server;
    r["gpus"] = o.gpus;
    r["model"] = clean_text(o.model);
    r["bid"] = num(o.bid_btc_day);
    r["paused"] = o.paused;
    r["spend_sats"] = num(o.spent_btc * 1e8);
    r["rival"] = opt_num(o.rival);
    r["ceiling"] = opt_num(o.ceiling);
    r["margin"] = o.margin ? num(*o.margin * 100) : Json(nullptr);
    // The venue's own text; the status word is what the dashboard colours by.
    r["status"] = clean_text(o.venue_state);
    r["state"] = clean_text(o.status);
    r["online"] = o.online;
    r["rivals"] = o.rivals;
    rows.push_back(std::move(r));
  }
  return rows;
}

Json clore_json(const PresentView& v) {
  const CloreVenue& cl = v.gpu.clore;
  Json intel = clore_intel_json(cl, v.bandit);
  Json c = Json::object();
  c["mode"] = mode_text(v, "clore");
  c["has_key"] = cl.has_key;
  c["ok_age"] = read_age(v.now, cl.read_at);
  c["error"] = clean_text(cl.error);
  c["coin"] = clean_text(cl.coin);
  c["ticker"] = cl.coin_usd
                    ? Json{{"chg", opt_num(cl.coin_change_pct)}, {"price", num(*cl.coin_usd)}}
                    : Json(nullptr);
  c["servers"] = cl.servers;
  c["btc_offers"] = cl.free_servers;
  int64_t qualifying = 0;
  for (const CloreOffer& o : cl.offers)
    if (o.ok) qualifying += o.gpus;
  c["qualifying_gpus"] = qualifying;
  c["min_margin"] = num(cl.min_margin * 100);
  c["min_rel"] = num(cl.min_reliability * 100);
  c["hold_hours"] = num(cl.hold_hours);
  c["hot_mins"] = hot_mins(v, 3);
  c["shadow_usd"] = num(cl.shadow_usd_total);
  c["shadow_rate"] = num(cl.shadow_usd_day);
  c["shadow_gpus"] =
      std::isfinite(cl.shadow_gpus) ? static_cast<int64_t>(std::llround(cl.shadow_gpus)) : 0;
  c["renter_fee"] = 2.5;
  c["creation_fee"] = 0.02;
  c["orders"] = clore_order_rows_json(cl.orders);
  c["autobid"] = cl.auto_bid;
  c["autostop"] = cl.auto_stop;
  c["autorent"] = cl.autorent;
  c["rent_status"] = clean_text(cl.rent_status);
  c["auto"] = auto_status_json(v.autos[2]);
  c["template"] = cl.has_template;
  c["max_rentals"] = cl.max_rentals;
  c["budget_sats_day"] = num(cl.sats_day_total);
  c["balance_sats"] = cl.balance_btc ? num(*cl.balance_btc * 1e8) : Json(nullptr);
  c["worker"] = clean_text(cl.worker);
  c["books"] = Json{{"charged_sats", num(cl.charged * 1e8)},
                    {"credited_sats", num(cl.credited * 1e8)},
                    {"rentals", cl.day_rentals},
                    {"verified_sats", num((cl.credited - cl.charged) * 1e8)}};
  c["intel"] = std::move(intel);
  c["kx_ths"] = cl.hashrate_30m ? num(*cl.hashrate_30m / 1e12) : Json(nullptr);
  const std::optional<double> fp8 = read_env_number("ZORV_CLORE_FP8_READY");
  c["fp8_ready"] = fp8 && *fp8 == 1;
  Json delivery = Json::object();
  for (const auto& [model, share] : cl.delivery) delivery[clean_text(model)] = num(share * 100);
  c["delivery"] = std::move(delivery);
  c["max_sats_day"] = num(cl.sats_day_each);
  c["offers"] = clore_offer_rows_json(cl.offers);
  return c;
}

Json sell_json(const PresentView& v) {
  Json s = Json::object();
  for (std::string_view key :
       {"since", "beat_pct_time", "extra_sats_ph_day", "extra_sats_ph_total", "best_pct",
        "best_ago_min", "best_venue", "now_pct", "now_pool", "now_nh", "now_mrr", "now_mrr_raw",
        "mrr_util", "mrr_conf", "avg_edge_pct"})
    s[std::string(key)] = nullptr;
  s["hours"] = 0.0;
  s["beat_hours"] = 0.0;
  s["beat_mins"] = 0;
  s["nh_hours"] = 0.0;
  s["mrr_hours"] = 0.0;
  s["mrr_n"] = 0;
  s["method"] = "";
  s["tiers"] = Json::array();
  s["pool_fee"] = num(v.limits.pool_fee * 100);
  s["pools"] =
      Json{{"as_of", nullptr}, {"live", false}, {"period", nullptr}, {"shares", Json::array()}};
  s["days_tracked"] = 0;
  s["days_since_start"] = 0;
  s["fees"] = Json{{"mrr", nullptr}, {"nh", 3.0}, {"switch", nullptr}};
  s["hist"] = Json::array();
  Json gpu = Json::array();
  for (Json& row : gpu_host_rows(v)) gpu.push_back(std::move(row));
  s["gpu"] = std::move(gpu);
  s["host_fee"] = 20.0;
  s["vast_fee"] = 25.0;
  if (v.network) {
    const double reward = v.network->avg_reward_btc;
    const double difficulty = v.network->difficulty;
    if (std::isfinite(reward) && reward > 0 && std::isfinite(difficulty) && difficulty > 0) {
      const double rate = reward * 1e8 * 86400 * 1e15 / (difficulty * 4294967296.0);
      if (std::isfinite(rate) && rate >= 1000 && rate <= 10000000)
        s["net"] = Json{{"blocks", 144},
                        {"difficulty", difficulty},
                        {"reward_btc", reward},
                        {"sats_ph_day", rate}};
    }
  }
  return s;
}

namespace {
std::string venue_status(const GpuVenue& venue) {
  return venue.status.empty() ? std::string("never read") : clean_text(venue.status);
}

Json rental_section(const PresentView& v, std::string_view mode_key, const GpuVenue& venue,
                    const AutoStatus& status) {
  Json o = Json::object();
  o["has_key"] = venue.has_key;
  o["autorent"] = false;
  o["status"] = venue_status(venue);
  o["auto"] = auto_status_json(status);
  o["balance_usd"] = nullptr;
  o["today"] = Json{{"cap_usd", nullptr}, {"cost_usd", 0.0}, {"credit_usd", 0.0}};
  o["limits"] = Json{
      {"max_gpus", 0}, {"max_rentals", 0}, {"min_margin_pct", nullptr}, {"pay_floor_pct", nullptr}};
  o["best"] = nullptr;
  o["offers"] = Json::array();
  o["free_total"] = 0;
  o["read_age"] = nullptr;
  o["machines"] = Json::array();
  o["events"] = Json::array();
  o["mode"] = mode_text(v, mode_key);
  return o;
}
}  // namespace

Json octa_json(const PresentView& v) { return rental_section(v, "octa", v.gpu.octa, v.autos[4]); }

Json salad_json(const PresentView& v) {
  Json s = rental_section(v, "salad", v.gpu.salad, v.autos[5]);
  s["learning"] = Json{{"days", 0},
                       {"ends_ts", nullptr},
                       {"min_margin", nullptr},
                       {"on", false},
                       {"pay_floor", nullptr},
                       {"pending", false},
                       {"started_ts", nullptr}};
  return s;
}

Json vast_json(const PresentView& v) {
  Json o = Json::object();
  o["trading"] = false;
  o["ok_age"] = nullptr;
  o["error"] = "";
  o["coin"] = clean_text(v.gpu.clore.coin);
  for (std::string_view key : {"min_margin", "min_reliability", "hold_hours", "startup_min"})
    o[std::string(key)] = nullptr;
  o["max_gpus"] = 0;
  o["offers_total"] = 0;
  o["qualifying"] = 0;
  o["qualifying_gpus"] = 0;
  o["taken_1h"] = 0;
  o["taken_prof_1h"] = 0;
  o["shadow_day"] = 0.0;
  o["shadow_usd"] = 0.0;
  o["models"] = Json::array();
  o["offers"] = Json::array();
  Json live = Json::object();
  live["has_key"] = v.gpu.vast.has_key;
  live["autorent"] = false;
  live["status"] = venue_status(v.gpu.vast);
  live["auto"] = auto_status_json(v.autos[3]);
  live["off_by_hand"] = false;
  live["balance_spent_today"] = 0.0;
  live["max_gpus"] = 0;
  live["max_rentals"] = 0;
  for (std::string_view key : {"max_usd_hour", "runway_hours", "min_credit", "credit"})
    live[std::string(key)] = nullptr;
  live["zorv_instances"] = 0;
  live["quality"] = Json{{"countries", Json::array()},
                         {"headroom", nullptr},
                         {"history_ok", false},
                         {"history_rentals", 0},
                         {"min_reliability", nullptr},
                         {"min_rental_ths", nullptr},
                         {"min_stay", nullptr},
                         {"ondemand", false},
                         {"skip_countries", Json::array()},
                         {"summary", ""},
                         {"verified_only", false}};
  live["books"] = Json{{"all_cost_usd", 0.0}, {"all_credit_usd", 0.0}, {"btc_usd", nullptr},
                       {"since_ts", nullptr}, {"today_cost_usd", 0.0}, {"today_credit_usd", 0.0}};
  live["war"] = Json{{"fights", 0}, {"losses", 0}, {"wins", 0}};
  live["measured"] = Json::array();
  live["insts"] = Json::array();
  live["events"] = Json::array();
  o["live"] = std::move(live);
  o["mode"] = mode_text(v, "vast");
  return o;
}

Json radar_source_rows_json(const std::vector<RadarSource>& sources) {
  Json rows = Json::array();
  for (const RadarSource& src : sources) {
    Json r = Json::object();
    r["name"] = std::string(radar_kind_name(src.kind));
    r["status"] = clean_text(src.status);
    r["read_at"] = src.read_at;
    r["data_at"] = src.data_at ? Json(*src.data_at) : Json(nullptr);
    r["seen"] = src.seen;
    r["available"] = src.available;
    r["note"] = clean_text(src.note);
    Json best = nullptr;
    if (const std::optional<RadarBest>& b = src.best) {
      best = Json::object();
      best["model"] = clean_text(b->card);
      best["name"] = clean_text(b->name);
      best["usd_hour"] = num(b->usd_hour);
      best["from_usd_hour"] = opt_num(b->from_price);
      best["cost_day"] = num(b->cost_usd_day);
      best["rev_day"] = num(b->earn_usd_day);
      best["profit_day"] = num(b->profit_usd_day);
      best["coin"] = clean_text(b->coin);
      best["free"] = b->free;
      best["machine"] = b->machine ? Json(clean_text(*b->machine)) : Json(nullptr);
    }
    r["best"] = std::move(best);
    r["profitable"] = src.profitable;
    rows.push_back(std::move(r));
  }
  return rows;
}

Json packet_offer_json(const PacketOffer& o) {
  Json p = Json::object();
  p["model"] = clean_text(o.model);
  p["name"] = clean_text(o.name);
  p["kind"] = o.shared ? "Dynamic" : "Dedicated";
  p["gpus"] = o.gpus;
  p["usd_hour"] = num(o.usd_hour);
  p["cost_day"] = num(o.cost_usd_day);
  p["rev_day"] = num(o.earn_usd_day);
  p["profit_day"] = num(o.net_usd_day);
  p["profit_btc_day"] = opt_num(o.net_btc_day);
  p["coin"] = clean_text(o.coin);
  p["free"] = o.free;
  p["note"] = o.shared ? "shared card, hash not guaranteed" : "";
  return p;
}

Json radar_json(const PriceWatch& watch) {
  Json packet = nullptr;
  if (const std::optional<PacketResult>& p = watch.packet) {
    const auto product = [](const PacketProduct& offer) {
      return offer ? packet_offer_json(*offer) : Json(nullptr);
    };
    packet = Json{{"available", p->available},      {"dedicated", product(p->dedicated)},
                  {"dynamic", product(p->dynamic)}, {"has_key", p->has_key},
                  {"read_at", p->read_at},          {"seen", p->seen},
                  {"status", clean_text(p->status)}};
  }
  return Json{{"packet", std::move(packet)}, {"sources", radar_source_rows_json(watch.sources)}};
}

}  // namespace zorv
