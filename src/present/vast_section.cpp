/*
 * Renders the Vast market and the agent's rentals as JSON for the view. Two builders sit on top:
 * vast_status_json nests the instance rows and the filter summary, while gpu_offers_json ranks the
 * judged offers through sort_vast_rows and turns the leading ones into rows. On the way out,
 * fractions are multiplied by 100 to become percents, display texts go through clean_text, and
 * missing numbers become null. The pause flag and the fork-ready setting are asked for by call, so
 * they are not part of the state passed in.
 */
#include "present/vast_section.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/settings.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/vast/vast_income.hpp"
#include "gpu/vast/vast_pass.hpp"
#include "gpu/venue_books.hpp"
#include "present/screen_text.hpp"

namespace zorv {

namespace {

using zorv::finite_or_null;
// An empty optional becomes null, and a held value goes on to the overload for plain numbers. The
// qualified name in the body picks the version declared directly in zorv; an unqualified call
// could consider this overload too.
Json finite_or_null(const std::optional<double>& v) {
  return v ? zorv::finite_or_null(*v) : Json(nullptr);
}

// The short word for the mode, for the JSON. kDefault leaves the switch and shares the final
// return, so a value outside the listed modes also reads as "auto".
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

// The same choice as ondemand_word, worded for the summary line. A new mode needs a case in both,
// or it shows as the default here.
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

// The separator depends on whether anything has been written yet, so there is no leading space: DE
// and NL give "DE NL", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& c : codes) out += (out.empty() ? "" : " ") + clean_text(c);
  return out;
}

Json texts(const std::vector<std::string>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const std::string& t : list) out.push_back(clean_text(t));
  return out;
}

Json minutes_since(const std::optional<int64_t>& since, int64_t now) {
  if (!since) return nullptr;
  // Whole minutes, rounded down: 119 seconds give 1. A start later than now is held at 0, so no
  // negative age is shown.
  return std::max<int64_t>(0, (now - *since) / 60);
}

}  // namespace

// A numeric filter at 0 sets no limit and is left out, as are empty country lists. The on-demand
// part is added without a condition, so the summary is never empty even when nothing else is set.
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

Json vast_instance_rows_json(const std::vector<VastInstance>& list,
                             const std::vector<VastInstanceFigures>& figures, int64_t now) {
  Json rows = Json::array();
  for (size_t n = 0; n < list.size(); ++n) {
    const VastInstance& i = list[n];
    // Figures are matched to instances by position alone, so neither list may be reordered or
    // filtered without the other. A default-built entry stands in past the end of a shorter
    // figures list.
    const VastInstanceFigures f = n < figures.size() ? figures[n] : VastInstanceFigures{};
    Json row = Json::object();
    row["id"] = i.id;
    row["gpus"] = i.num_gpus;
    row["model"] = clean_text(i.gpu_name);
    row["worker"] = clean_text(i.worker);
    row["miner"] = i.peakminer ? kPeakMinerLabel : kSrbMinerLabel;
    // A waiting instance shows which kind of waiting it is, as vast_queued decides, in place of
    // its actual_status.
    row["status"] =
        i.waiting ? (vast_queued(i) ? "queued" : "outbid") : clean_text(i.actual_status);
    row["dph"] = finite_or_null(i.dph_total);
    row["bid"] = finite_or_null(i.dph_base);
    row["kx_hash"] = finite_or_null(i.pool_hashrate);
    row["rated"] = finite_or_null(f.rated);
    // The test is on presence, not on value: a margin of 0 shows as 0, and only an absent one as
    // null. 0.25 shows as 25.
    row["margin"] = i.margin ? finite_or_null(*i.margin * 100) : Json(nullptr);
    row["delivery"] = i.delivery ? finite_or_null(*i.delivery * 100) : Json(nullptr);
    row["rev_day"] = finite_or_null(f.rev_day);
    row["cost_day"] = finite_or_null(f.cost_day);
    row["ceiling"] = finite_or_null(f.ceiling);
    row["fork_hold"] = f.fork_hold ? Json(clean_text(*f.fork_hold)) : Json(nullptr);
    row["running_min"] = minutes_since(i.running_since, now);
    row["queued_min"] = minutes_since(i.queued_since, now);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json vast_status_json(const GpuVenueState& s, const std::vector<VastInstanceFigures>& figures,
                      int64_t now) {
  const VastState& v = s.vast_state;
  const VastFilters& f = v.filters;
  const VenueDayBooks& b = v.books;
  // The books hold the counters of a single day, numbered in days since the Unix epoch: a now of
  // 1,000,000 is day 11. If they have not moved on to the current day, today's cost and credit
  // below show 0.0 instead of an earlier day's amounts.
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
  // A Bitcoin price of 0 or less is shown as null, so it can't be taken for a quote. since_ts
  // turns the day number back into Unix seconds, the midnight that opens that UTC day.
  out["books"] = Json{{"btc_usd", s.btc_usd > 0 ? finite_or_null(s.btc_usd) : Json(nullptr)},
                      {"today_cost_usd", today ? finite_or_null(b.cost_usd) : Json(0.0)},
                      {"today_credit_usd", today ? finite_or_null(b.credit_usd) : Json(0.0)},
                      {"all_cost_usd", finite_or_null(v.all_cost_usd)},
                      {"all_credit_usd", finite_or_null(v.all_credit_usd)},
                      {"since_ts", v.books_since_day * 86'400}};
  out["war"] = Json{{"fights", v.war_fights}, {"wins", v.war_wins}, {"losses", v.war_losses}};
  out["measured"] = measure_source_json(s.measured);
  out["insts"] = vast_instance_rows_json(v.instances, figures, now);
  out["events"] = recent_event_rows(v.timed_events, 6);
  return out;
}

// Only the pointers move; the verdicts stay where they are. Rank outweighs margin: among
// unprofitable offers, one with a host floor, positive revenue and a margin of -0.05 comes before
// one without a floor at 0.4.
void sort_vast_rows(std::vector<const GpuOfferVerdict*>& rows) {
  const auto rank = [](const GpuOfferVerdict* v) {
    if (v->profitable) return 0;
    return !v->offer.no_floor && v->net_revenue > 0 ? 1 : 2;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const auto* a, const auto* b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a->margin > b->margin;
  });
}

std::vector<double> vast_spark(const std::vector<std::pair<int64_t, double>>& history) {
  std::vector<double> out;
  const size_t n = history.size();
  // Must come before the subtraction below, since n - 1 on an unsigned 0 would wrap to a huge
  // index.
  if (n == 0) return out;
  const size_t thirds = (n - 1) / 3;
  // The newest point plus 47 steps back makes the 48 allowed, so surplus steps are dropped from
  // the old end. With 200 prices there are 66 steps, 19 too many, and skip is 57.
  const size_t skip = (thirds > 47 ? thirds - 47 : 0) * 3;
  // The remainder shifts the start so that the walk ends exactly on the newest price. With 200
  // prices it runs 58, 61 and so on to 199; with 5 it takes 1 and 4.
  for (size_t k = skip + (n - 1) % 3; k < n; k += 3) out.push_back(history[k].second);
  return out;
}

Json vast_offer_row_json(const GpuOfferVerdict& v, bool ready_only, std::string_view coin) {
  const VastOffer& o = v.offer;
  // The gate is asked about the coin passed in, while the row shows the verdict's own coin. A skip
  // text overrules the verdict: ok turns false even for a profitable offer, and the text replaces
  // the verdict as the reason.
  const std::optional<std::string> skip = fork_skip_text(ready_only, coin, o.gpu_name);
  Json row = Json::object();
  row["id"] = o.id;
  row["machine"] = o.machine_id;
  row["model"] = clean_text(o.gpu_name);
  row["gpus"] = o.gpus;
  row["bid"] = finite_or_null(o.bid_usd_day);
  row["total"] = finite_or_null(o.total_usd_day);
  row["demand"] = finite_or_null(o.on_demand_usd_day);
  row["rev"] = finite_or_null(v.net_revenue);
  row["coin"] = clean_text(v.coin);
  row["margin"] = finite_or_null(v.margin * 100);
  row["perf"] = finite_or_null(v.performance * 100);
  row["no_floor"] = o.no_floor;
  row["demand_margin"] =
      v.on_demand_margin ? finite_or_null(*v.on_demand_margin * 100) : Json(nullptr);
  row["ok"] = v.profitable && !skip;
  row["why"] = clean_text(skip ? *skip : v.verdict);
  row["rel"] = finite_or_null(o.reliability * 100);
  row["geo"] = clean_text(o.location);
  row["verified"] = o.verified;
  row["stay"] = v.staying_power ? finite_or_null(*v.staying_power * 100) : Json(nullptr);
  return row;
}

Json gpu_offers_json(const GpuOfferBoard& board, const std::map<std::string, double>& full_revenue,
                     const VastBoardCounts& counts, const GpuRentSettings& clore, int64_t now) {
  const bool ready_only = fork_ready_only_setting();
  const std::vector<GpuOfferVerdict>& judged = board.judged;
  // Indices are sorted instead of the entries because counts.entries lines up with board.entries
  // by position. Each index still finds its own counts after the sort by model name.
  std::vector<size_t> entries;
  for (size_t i = 0; i < board.entries.size(); ++i) entries.push_back(i);
  std::stable_sort(entries.begin(), entries.end(), [&](size_t a, size_t b) {
    return board.entries[a].first < board.entries[b].first;
  });
  Json models = Json::array();
  for (size_t i : entries) {
    const std::string& model = board.entries[i].first;
    const GpuOfferBoardEntry& m = board.entries[i].second;
    // Static so that the reference below can bind to it without a copy when the counts list is
    // shorter than the board.
    static const VastEntryCounts kUncounted;
    const VastEntryCounts& c = i < counts.entries.size() ? counts.entries[i] : kUncounted;
    if (m.offer_count == 0) continue;
    std::optional<double> rev;
    // Looked up by the raw model name; clean_text is applied only to the name shown.
    if (auto r = full_revenue.find(model); r != full_revenue.end()) rev = r->second;
    const std::optional<double>& best = c.best_margin;
    // Both stay empty, and so null, when there is no price history. The range covers the whole
    // history held, while the spark takes only a sample of it.
    std::optional<double> lo;
    std::optional<double> hi;
    for (const auto& [at, price] : m.price_history) {
      lo = lo ? std::min(*lo, price) : price;
      hi = hi ? std::max(*hi, price) : price;
    }
    Json spark = Json::array();
    for (double price : vast_spark(m.price_history)) spark.push_back(finite_or_null(price));
    models.push_back(Json{{"model", clean_text(model)},
                          {"n_bid", m.offer_count},
                          {"n_demand", m.on_demand_count},
                          {"floor", finite_or_null(m.lowest_price)},
                          {"median", finite_or_null(m.median_price)},
                          {"floor_demand", finite_or_null(m.lowest_on_demand)},
                          {"rev", rev && *rev > 0 ? finite_or_null(*rev) : Json(nullptr)},
                          {"best_margin", best ? finite_or_null(*best * 100) : Json(nullptr)},
                          {"floor_lo24", finite_or_null(lo)},
                          {"floor_hi24", finite_or_null(hi)},
                          {"spark", spark},
                          {"taken_1h", c.taken_1h},
                          {"taken_prof_24h", c.taken_prof_24h}});
  }
  std::vector<const GpuOfferVerdict*> ranked;
  for (const GpuOfferVerdict& v : judged) ranked.push_back(&v);
  sort_vast_rows(ranked);
  Json offers = Json::array();
  // The cap applies after ranking, so it cuts the lowest-ranked offers. offers_total and the
  // shadow plan still work from the full judged list.
  for (size_t k = 0; k < ranked.size() && k < 40; ++k)
    offers.push_back(vast_offer_row_json(*ranked[k], ready_only, clore.coin));
  Json out = Json::object();
  out["mode"] = "watch";
  out["trading"] = false;
  // Age in seconds since the last good sweep, or null while no sweep time of at least 1 is
  // recorded.
  out["ok_age"] = board.last_good_sweep >= 1 ? Json(now - board.last_good_sweep) : Json(nullptr);
  out["error"] = clean_text(board.status);
  out["coin"] = clean_text(clore.coin);
  out["min_margin"] = finite_or_null(clore.min_margin * 100);
  out["min_reliability"] = finite_or_null(clore.min_reliability * 100);
  out["max_gpus"] = clore.max_gpus;
  out["hold_hours"] = finite_or_null(clore.hold_hours);
  out["startup_min"] = 8.0;
  out["offers_total"] = judged.size();
  out["qualifying"] = counts.qualifying;
  out["qualifying_gpus"] = counts.qualifying_gpus;
  out["taken_1h"] = counts.taken_1h;
  out["taken_prof_1h"] = counts.taken_prof_1h;
  out["shadow_day"] = finite_or_null(shadow_plan_usd_day(judged, clore.max_gpus));
  out["shadow_usd"] = finite_or_null(board.shadow_accrued);
  out["models"] = std::move(models);
  out["offers"] = std::move(offers);
  return out;
}

}  // namespace zorv
