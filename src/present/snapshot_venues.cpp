// The venue blocks of the snapshot. The venues' own records are not read yet in this build, so
// each block holds its keys with "never read" values: empty texts and lists, zero counts, null
// figures, the market mode and the hot window the engine knows.
#include <fmt/format.h>

#include <cmath>

#include "core/settings.hpp"
#include "present/markets_section.hpp"
#include "present/screen_text.hpp"
#include "present/snapshot_blocks.hpp"

namespace zorv {

namespace {

Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::string mode_text(const PresentView& v, std::string_view key) {
  return std::string(market_mode_word(v.modes.mode_of(key)));
}

Json hot_mins(const PresentView& v, size_t venue) {
  return v.hot[venue].open ? Json((v.now - v.hot[venue].opened_at) / 60) : Json(nullptr);
}

Json never_read_auto() { return auto_status_json(AutoStatus{}); }

Json clore_offer_row(const CloreOfferView& o) {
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
  r["bids"] = o.bids;
  r["top_bid_usd_gpu"] = o.top_bid_usd_gpu ? num(*o.top_bid_usd_gpu) : Json(nullptr);
  r["war"] = nullptr;
  r["checked"] = o.checked;
  r["ok"] = o.ok;
  r["why"] = clean_text(o.verdict);
  return r;
}

}  // namespace

Json braiins_json(const PresentView& v) {
  Json b = Json::object();
  b["mode"] = mode_text(v, "braiins");
  b["ok_age"] = nullptr;
  b["error"] = "";
  b["clear"] = nullptr;
  b["nh_clear"] = v.clearing ? num(*v.clearing) : Json(nullptr);
  const std::optional<double> max = braiins_profitable_max(v, 0.0);
  b["max_profitable"] = max ? num(*max) : Json(nullptr);
  b["park"] = nullptr;
  b["park_fill"] = 0.0;
  b["park_ev_sats_day_phs"] = 0.0;
  b["learn_hours"] = 0.0;
  b["fee"] = 0.0;
  b["nh_fee"] = 3.0;
  b["shadow_sats"] = 0.0;
  b["depth_ph"] = 0.0;
  b["shift"] = "";
  b["mkt"] = Json::object();
  b["park_basis"] = "";
  b["park_fill_trades"] = nullptr;
  b["trade_hours"] = 0.0;
  Json trading = Json::object();
  trading["auto"] = never_read_auto();
  trading["available_sat"] = 0;
  trading["bid"] = nullptr;
  trading["budget_sat"] = 0;
  trading["daily_cap_sat"] = 0;
  trading["fee_pct"] = nullptr;
  trading["halted"] = nullptr;
  trading["key"] = setting_is_set("ZORV_BRAIINS_KEY");
  trading["last"] = "";
  b["trading"] = std::move(trading);
  b["hot_mins"] = hot_mins(v, 1);
  return b;
}

Json mrr_json(const PresentView& v) {
  Json m = Json::object();
  m["mode"] = mode_text(v, "mrr");
  m["ok_age"] = nullptr;
  m["error"] = "";
  m["rigs"] = 0;
  m["rented_n"] = 0;
  m["live"] = v.modes.mode_of("mrr") == MarketMode::Live;
  m["autorent"] = v.mrr_autorent;
  m["has_key"] = setting_is_set("ZORV_MRR_KEY");
  m["rent_status"] = "";
  m["auto"] = never_read_auto();
  m["balance_sats"] = nullptr;
  m["worker"] = "";
  m["kx_phs"] = nullptr;
  m["books"] =
      Json{{"credited_sats", 0.0}, {"paid_sats", 0.0}, {"rentals", 0}, {"verified_sats", 0.0}};
  m["rentals"] = Json::array();
  double min_ths = 7000;
  if (auto phs = read_env_number("ZORV_MRR_MIN_PHS")) min_ths = std::max(*phs, 0.0) * 1000;
  m["min_rig_ph"] = num(min_ths / 1000);
  m["qualifying"] = 0;
  m["cheapest_effective"] = nullptr;
  m["shadow_taken"] = 0;
  m["shadow_sats"] = 0.0;
  double fee = 0;
  if (auto pct = read_env_number("ZORV_MRR_FEE_PCT")) fee = std::min(*pct / 100, 0.5);
  m["fee"] = num(fee * 100);
  m["hot_mins"] = hot_mins(v, 2);
  m["top"] = Json::array();
  return m;
}

Json clore_offer_rows_json(const std::vector<CloreOfferView>& offers) {
  Json rows = Json::array();
  for (const CloreOfferView& o : offers) {
    if (rows.size() >= 12) break;
    if (o.verdict == "no Kryptex data") continue;
    rows.push_back(clore_offer_row(o));
  }
  return rows;
}

Json clore_json(const PresentView& v) {
  Json c = Json::object();
  c["mode"] = mode_text(v, "clore");
  c["has_key"] = setting_is_set("ZORV_CLORE_KEY");
  c["ok_age"] = nullptr;
  c["error"] = "";
  c["coin"] = clean_text(read_env_text_or("ZORV_CLORE_COIN", ""));
  c["ticker"] = nullptr;
  c["servers"] = 0;
  c["btc_offers"] = 0;
  int64_t qualifying = 0;
  for (const CloreOfferView& o : v.clore_offers)
    if (o.ok) qualifying += o.gpus;
  c["qualifying_gpus"] = qualifying;
  c["min_margin"] = 0.0;
  c["min_rel"] = 0.0;
  c["hold_hours"] = 0.0;
  c["hot_mins"] = hot_mins(v, 3);
  c["shadow_usd"] = 0.0;
  c["shadow_rate"] = 0.0;
  c["shadow_gpus"] = 0;
  c["renter_fee"] = 2.5;
  c["creation_fee"] = 0.02;
  c["orders"] = Json::array();
  c["autobid"] = false;
  c["autostop"] = false;
  c["autorent"] = v.clore_autorent;
  c["rent_status"] = "";
  c["auto"] = never_read_auto();
  c["template"] = false;
  c["max_rentals"] = 0;
  c["budget_sats_day"] = 0.0;
  c["balance_sats"] = nullptr;
  c["worker"] = "";
  c["books"] =
      Json{{"charged_sats", 0.0}, {"credited_sats", 0.0}, {"rentals", 0}, {"verified_sats", 0.0}};
  // The built-in bandit: five arms that have seen nothing, so the last arm is the best.
  c["intel"] = Json{{"bots", 0},         {"bracketed", 0},        {"profiled", 0},
                    {"war_best_p", 0.5}, {"war_best_step", 0.15}, {"war_trials", 0.0}};
  c["kx_ths"] = nullptr;
  const std::optional<double> fp8 = read_env_number("ZORV_CLORE_FP8_READY");
  c["fp8_ready"] = fp8 && *fp8 == 1;
  c["delivery"] = Json::object();
  c["max_sats_day"] = 0.0;
  c["offers"] = clore_offer_rows_json(v.clore_offers);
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
  s["gpu"] = Json::array();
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
Json rental_section(const PresentView& v, std::string_view mode_key) {
  Json o = Json::object();
  o["has_key"] = false;
  o["autorent"] = false;
  o["status"] = "never read";
  o["auto"] = never_read_auto();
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

Json octa_json(const PresentView& v) { return rental_section(v, "octa"); }

Json salad_json(const PresentView& v) {
  Json s = rental_section(v, "salad");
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
  o["coin"] = clean_text(read_env_text_or("ZORV_CLORE_COIN", ""));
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
  live["has_key"] = setting_is_set("ZORV_VAST_KEY");
  live["autorent"] = false;
  live["status"] = "never read";
  live["auto"] = never_read_auto();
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

Json radar_json() { return Json{{"packet", nullptr}, {"sources", Json::array()}}; }

}  // namespace zorv
