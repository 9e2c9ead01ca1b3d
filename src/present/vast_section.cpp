#include "present/vast_section.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "gpu/vast_income.hpp"
#include "gpu/vast_tick.hpp"
#include "present/screen_text.hpp"

namespace zorv {

namespace {

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json finite_or_null(const std::optional<double>& v) {
  return v ? finite_or_null(*v) : Json(nullptr);
}

std::string_view ondemand_word(VastOnDemandMode m) {
  switch (m) {
    case VastOnDemandMode::kPrefer:
      return "prefer";
    case VastOnDemandMode::kOff:
      return "off";
    case VastOnDemandMode::kOnly:
      return "only";
    case VastOnDemandMode::kIdle:
      return "idle";
    case VastOnDemandMode::kDefault:
      break;
  }
  return "auto";
}

std::string_view ondemand_text(VastOnDemandMode m) {
  switch (m) {
    case VastOnDemandMode::kPrefer:
      return "on-demand first";
    case VastOnDemandMode::kOff:
      return "bids only";
    case VastOnDemandMode::kOnly:
      return "on-demand only (no bids)";
    case VastOnDemandMode::kIdle:
      return "bids only on idle cards";
    case VastOnDemandMode::kDefault:
      break;
  }
  return "on-demand when it pays more";
}

std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& c : codes) out += (out.empty() ? "" : " ") + clean_text(c);
  return out;
}

Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& t : list) out.push_back(clean_text(t));
  return out;
}

Json minutes_since(const std::optional<int64_t>& since, int64_t now) {
  if (!since) return nullptr;
  return std::max<int64_t>(0, (now - *since) / 60);
}

}  // namespace

std::string vast_filter_summary(const VastFilters& f) {
  std::vector<std::string> parts;
  if (f.verified_only) parts.push_back("verified hosts only");
  if (f.min_reliability > 0)
    parts.push_back(fmt::format("reliability {}%+", f.min_reliability * 100));
  if (f.min_rental_hs > 0)
    parts.push_back(fmt::format("{} TH/s+ per rental", f.min_rental_hs / 1e12));
  if (!f.countries.empty()) parts.push_back("only " + joined(f.countries));
  if (!f.skip_countries.empty()) parts.push_back("never " + joined(f.skip_countries));
  if (f.min_stay > 0) parts.push_back(fmt::format("staying power {}%+", f.min_stay * 100));
  if (f.bid_headroom > 0) parts.push_back(fmt::format("bid headroom {}%", f.bid_headroom * 100));
  parts.emplace_back(ondemand_text(f.ondemand));
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " · ") + p;
  return out;
}

double vast_balance_spent_today(const VastState& v, int64_t now) {
  if (v.credit_day != now / 86'400) return 0;
  return std::max(0.0, v.credit_basis - v.credit_last);
}

double vast_max_usd_hour(const VastState& v) {
  const double runway =
      v.credit ? std::max(0.0, (*v.credit - v.min_credit_usd) / v.runway_hours) : 0.0;
  return std::min(runway, v.max_usd_hour);
}

Json vast_instance_rows_json(const std::vector<VastInstance>& list, const GpuVenueState& s,
                             int64_t now) {
  const CardValueInputs in{s.card_rates, s.clore.delivery, s.clore.coin, now};
  Json rows = Json::array();
  for (const VastInstance& i : list) {
    const std::optional<double> rev =
        vast_card_usd_day(in, PearlForkState{}, i.gpu_name, std::max<uint32_t>(i.num_gpus, 1));
    Json row = Json::object();
    row["id"] = i.id;
    row["gpus"] = i.num_gpus;
    row["model"] = clean_text(i.gpu_name);
    row["worker"] = clean_text(i.worker);
    row["miner"] = i.peakminer ? kPeakMinerLabel : kSrbMinerVastLabel;
    row["status"] =
        i.waiting ? (vast_queued(i) ? "queued" : "outbid") : clean_text(i.actual_status);
    row["dph"] = finite_or_null(i.dph_total);
    row["bid"] = finite_or_null(i.dph_base);
    row["kx_hash"] = finite_or_null(i.pool_hashrate);
    row["rated"] =
        finite_or_null(expected_rental_hashrate(in, PearlForkState{}, i.gpu_name, i.num_gpus));
    row["margin"] = i.margin ? finite_or_null(*i.margin * 100) : Json(nullptr);
    row["delivery"] = i.delivery ? finite_or_null(*i.delivery * 100) : Json(nullptr);
    row["rev_day"] = finite_or_null(rev);
    row["cost_day"] = finite_or_null(i.dph_total * 24);
    row["ceiling"] = rev ? finite_or_null(vast_bid_ceiling(rev, s.clore.min_margin,
                                                           s.clore.hold_hours, i.disk_usd_hour))
                         : Json(nullptr);
    row["fork_hold"] = nullptr;
    row["running_min"] = minutes_since(i.running_since, now);
    row["queued_min"] = minutes_since(i.queued_since, now);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json vast_status_json(const GpuVenueState& s, int64_t now) {
  const VastState& v = s.vast_state;
  const VastFilters& f = v.filters;
  const VastBooks& b = v.books;
  const bool today = b.day == now / 86'400;
  Json out = Json::object();
  out["has_key"] = s.vast.has_key;
  out["autorent"] = v.autorent;
  out["status"] = s.vast.status.empty() ? std::string("never read") : clean_text(s.vast.status);
  out["auto"] = auto_status_json(v.auto_status);
  out["off_by_hand"] = vast_paused();
  out["balance_spent_today"] = finite_or_null(vast_balance_spent_today(v, now));
  out["max_gpus"] = v.max_gpus;
  out["max_rentals"] = v.max_rentals;
  out["max_usd_hour"] = finite_or_null(vast_max_usd_hour(v));
  out["runway_hours"] = finite_or_null(v.runway_hours);
  out["min_credit"] = finite_or_null(v.min_credit_usd);
  out["credit"] = finite_or_null(v.credit);
  out["zorv_instances"] = v.instances.size();
  out["quality"] = Json{{"verified_only", f.verified_only},
                        {"min_reliability", finite_or_null(f.min_reliability * 100)},
                        {"min_rental_ths", finite_or_null(f.min_rental_hs / 1e12)},
                        {"countries", texts(f.countries)},
                        {"skip_countries", texts(f.skip_countries)},
                        {"min_stay", finite_or_null(f.min_stay * 100)},
                        {"headroom", finite_or_null(f.bid_headroom * 100)},
                        {"ondemand", ondemand_word(f.ondemand)},
                        {"summary", vast_filter_summary(f)},
                        {"history_ok", !v.history.unreadable},
                        {"history_rentals", v.history.done.size()}};
  out["books"] = Json{{"btc_usd", s.btc_usd > 0 ? finite_or_null(s.btc_usd) : Json(nullptr)},
                      {"today_cost_usd", today ? finite_or_null(b.cost_usd) : Json(0.0)},
                      {"today_credit_usd", today ? finite_or_null(b.credit_usd) : Json(0.0)},
                      {"all_cost_usd", finite_or_null(b.all_cost_usd)},
                      {"all_credit_usd", finite_or_null(b.all_credit_usd)},
                      {"since_ts", b.since_day * 86'400}};
  out["war"] = Json{{"fights", v.war_fights}, {"wins", v.war_wins}, {"losses", v.war_losses}};
  out["measured"] = measure_source_json(s.measured);
  out["insts"] = vast_instance_rows_json(v.instances, s, now);
  out["events"] = recent_event_rows(v.timed_events, 6);
  return out;
}

Json gpu_offers_json(const GpuVenueState& s, int64_t) {
  Json out = Json::object();
  out["mode"] = "watch";
  out["trading"] = false;
  out["ok_age"] = nullptr;
  out["error"] = "";
  out["coin"] = clean_text(s.clore.coin);
  out["min_margin"] = finite_or_null(s.clore.min_margin * 100);
  out["min_reliability"] = finite_or_null(s.clore.min_reliability * 100);
  out["max_gpus"] = 0;
  out["hold_hours"] = finite_or_null(s.clore.hold_hours);
  out["startup_min"] = 8.0;
  out["offers_total"] = 0;
  out["qualifying"] = 0;
  out["qualifying_gpus"] = 0;
  out["taken_1h"] = 0;
  out["taken_prof_1h"] = 0;
  out["shadow_day"] = 0.0;
  out["shadow_usd"] = 0.0;
  out["models"] = Json::array();
  out["offers"] = Json::array();
  return out;
}

}  // namespace zorv
