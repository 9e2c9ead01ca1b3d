#include "gpu/vast/vast_offer_board.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu/card_names.hpp"
#include "gpu/rental_margin.hpp"

namespace zorv {

namespace {

constexpr int64_t kDay = 86400;

double offer_price(const VastOffer& o) { return o.total_usd_day; }

GpuOfferVerdict unpriced(const VastOffer& offer, std::string coin, std::string verdict,
                         double performance) {
  GpuOfferVerdict v;
  v.offer = offer;
  v.coin = std::move(coin);
  v.verdict = std::move(verdict);
  v.net_revenue = 0;
  v.margin = -1;
  v.performance = performance;
  return v;
}

int64_t saturating_seconds(double seconds) {
  if (!(seconds < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(seconds);
}

}  // namespace

int64_t required_stay_seconds(double net_revenue, double price, double hold_hours) {
  const int64_t hold = saturating_seconds(std::max(hold_hours, 0.5) * 3600);
  const double m = net_revenue / price - 1;
  if (!std::isfinite(m) || !(m > 0)) return hold;
  const double t = std::min((1 / m + 1) * 480, static_cast<double>(hold));
  const int64_t rounded = saturating_seconds(std::round(t));
  return std::min(std::max<int64_t>(rounded, 1800), std::max<int64_t>(hold, 1800));
}

GpuOfferVerdict vast_offer_verdict(const VastOffer& offer,
                                   const std::optional<std::vector<KryptexAlgoRow>>& values,
                                   const GpuRentSettings& settings, double performance,
                                   std::optional<double> on_demand_median) {
  const double d = performance > 0 ? std::min(performance, 1.0) : 1.0;
  if (!values || values->empty()) return unpriced(offer, settings.coin, "no Kryptex data", d);
  const KryptexAlgoRow* row = pick_coin_row(*values, settings.coin);
  if (!row) return unpriced(offer, settings.coin, "coin not mined by this card", d);
  GpuOfferVerdict v;
  v.offer = offer;
  v.coin = row->ticker;
  v.performance = d;
  v.net_revenue = row->revenue_usd * d * kPoolFeeFactor * kMinerFeeFactor;
  const double price = offer_price(offer);
  v.margin =
      rental_margin(v.net_revenue, price, kVastStartupHours, settings.hold_hours).value_or(-1);
  if (offer.on_demand_usd_day)
    v.on_demand_margin = rental_margin(v.net_revenue, *offer.on_demand_usd_day, kVastStartupHours,
                                       settings.hold_hours)
                             .value_or(-1);
  if (settings.min_reliability > offer.reliability)
    v.verdict = "low reliability";
  else if (offer.no_floor)
    v.verdict = "no host floor: the real price is hidden rival bids";
  else if (d < kVastMinPerformance)
    v.verdict = "underperforming card";
  else if (on_demand_median && price < 0.4 * *on_demand_median)
    v.verdict =
        "shown price far below market: real bids are hidden, so this profit is likely out of "
        "reach";
  else if (v.margin >= settings.min_margin) {
    v.verdict = "profitable";
    v.profitable = true;
  } else {
    v.verdict = "too expensive";
  }
  return v;
}

std::vector<GpuOfferVerdict> judge_vast_offers(std::vector<VastOffer> offers,
                                               const JudgeInputs& in) {
  std::vector<GpuOfferVerdict> out;
  out.reserve(offers.size());
  for (VastOffer& offer : offers) {
    for (const OnDemandPrice& p : in.on_demand)
      if (p.id == offer.id) {
        offer.on_demand_usd_day = p.usd_day;
        break;
      }
    double factor = 1;
    if (in.dlperf_median && *in.dlperf_median > 0 && offer.dlperf_per_gpu > 0)
      factor = offer.dlperf_per_gpu / *in.dlperf_median;
    GpuOfferVerdict v =
        vast_offer_verdict(offer, in.values, in.settings, factor, in.on_demand_median);
    if (v.profitable)
      if (auto reason = vast_offer_rejection(v.offer, in.rating, in.filters)) {
        v.profitable = false;
        v.verdict = std::move(*reason);
      }
    if (in.filters.min_stay > 0 && in.stays) {
      const int64_t stay =
          required_stay_seconds(v.net_revenue, offer_price(v.offer), in.settings.hold_hours);
      if (auto record = host_stay_record(*in.stays, stay_keys(v.offer), true, stay, in.now))
        v.staying_power = record->score;
    }
    out.push_back(std::move(v));
  }
  return out;
}

void update_offer_board(GpuOfferBoard& board, std::string_view model,
                        std::vector<GpuOfferVerdict> verdicts, uint64_t on_demand_count,
                        std::optional<double> lowest_on_demand, int64_t now) {
  const std::string key = normalize_gpu_name(model);
  auto entry_it = std::find_if(board.entries.begin(), board.entries.end(),
                               [&](const auto& e) { return e.first == model; });
  if (entry_it == board.entries.end()) {
    board.entries.emplace_back(std::string(model), GpuOfferBoardEntry{});
    entry_it = board.entries.end() - 1;
  }
  GpuOfferBoardEntry& entry = entry_it->second;
  auto& previous = board.previous[key];
  for (const auto& [id, margin, gpus] : previous) {
    const bool still = std::any_of(verdicts.begin(), verdicts.end(),
                                   [&](const GpuOfferVerdict& v) { return v.offer.id == id; });
    if (!still) entry.taken.push_back({now, id, margin, gpus});
  }
  std::erase_if(entry.taken, [&](const TakenOffer& t) { return now - t.at > kDay; });
  previous.clear();
  for (const GpuOfferVerdict& v : verdicts)
    previous.emplace_back(v.offer.id, v.margin, v.offer.gpus);
  entry.offer_count = verdicts.size();
  if (verdicts.empty()) {
    entry.lowest_price.reset();
    entry.median_price.reset();
  } else {
    std::vector<double> prices;
    for (const GpuOfferVerdict& v : verdicts) prices.push_back(offer_price(v.offer));
    std::sort(prices.begin(), prices.end());
    entry.lowest_price = prices.front();
    entry.median_price = prices[prices.size() / 2];
    entry.price_history.emplace_back(now, prices.front());
  }
  entry.on_demand_count = on_demand_count;
  entry.lowest_on_demand = lowest_on_demand;
  std::erase_if(entry.price_history, [&](const auto& p) { return now - p.first > kDay; });
  std::erase_if(board.judged, [&](const GpuOfferVerdict& v) {
    return normalize_gpu_name(v.offer.gpu_name) == key;
  });
  for (GpuOfferVerdict& v : verdicts) board.judged.push_back(std::move(v));
}

std::map<std::string, double> full_performance_revenue(const std::vector<GpuOfferVerdict>& judged) {
  std::map<std::string, double> out;
  for (const GpuOfferVerdict& v : judged) {
    const double full = v.net_revenue / std::max(v.performance, 0.01);
    auto [at, added] = out.try_emplace(v.offer.gpu_name, full);
    if (!added && full > at->second) at->second = full;
  }
  return out;
}

bool margin_counts_for_model(const GpuOfferVerdict& v, const GpuRentSettings& settings) {
  return v.net_revenue > 0 && !v.offer.no_floor && v.performance >= kVastMinPerformance &&
         v.offer.reliability >= settings.min_reliability &&
         !v.verdict.starts_with("shown price far below") && std::isfinite(v.margin);
}

VastBoardCounts vast_board_counts(const GpuOfferBoard& board, const GpuRentSettings& settings,
                                  int64_t now) {
  VastBoardCounts out;
  for (const GpuOfferVerdict& v : board.judged)
    if (v.profitable) {
      ++out.qualifying;
      out.qualifying_gpus += v.offer.gpus;
    }
  for (const auto& [model, entry] : board.entries) {
    VastEntryCounts& c = out.entries.emplace_back();
    for (const TakenOffer& t : entry.taken) {
      const bool hour = now - t.at < 3601;
      const bool prof = t.margin >= settings.min_margin;
      c.taken_1h += hour;
      out.taken_1h += hour;
      out.taken_prof_1h += hour && prof;
      c.taken_prof_24h += prof;
    }
    for (const GpuOfferVerdict& v : board.judged)
      if (v.offer.gpu_name == model && margin_counts_for_model(v, settings) &&
          (!c.best_margin || v.margin > *c.best_margin))
        c.best_margin = v.margin;
  }
  return out;
}

double shadow_plan_usd_day(const std::vector<GpuOfferVerdict>& judged, uint32_t max_gpus) {
  std::vector<const GpuOfferVerdict*> best;
  for (const GpuOfferVerdict& v : judged)
    if (v.profitable) best.push_back(&v);
  std::stable_sort(best.begin(), best.end(),
                   [](const auto* a, const auto* b) { return a->margin > b->margin; });
  int64_t budget = max_gpus;
  double sum = 0;
  for (const GpuOfferVerdict* v : best) {
    if (budget < v->offer.gpus) continue;
    budget -= v->offer.gpus;
    sum += static_cast<double>(v->offer.gpus) * (v->net_revenue - offer_price(v->offer));
  }
  return sum;
}

}  // namespace zorv
