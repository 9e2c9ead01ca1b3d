#include "gpu/vast/vast_choice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "gpu/fork_gate.hpp"
#include "gpu/rental_margin.hpp"

namespace zorv {

namespace {

struct Plan {
  double hours;   // u
  double factor;  // N: 8 minutes of start-up spread over the rental
};

Plan plan_of(double hold_hours) {
  const double u = std::max(hold_hours, 0.5);
  return Plan{u, startup_factor(kVastStartupHours, u)};
}

struct Candidate {
  size_t offer = 0;
  double value = 0;
  double bid = 0;
};

void keep_better(std::optional<Candidate>& best, Candidate c) {
  if (!best || c.value > best->value) best = c;
}

// The staying factor, or none for a weak skip.
std::optional<double> stay_factor(const VastChoiceInputs& in, const VastChoiceOffer& offer,
                                  bool bid, double price, double prior, VastSkipSummary& skipped) {
  if (in.filters.min_stay <= 0) return prior;
  auto stay =
      host_stay_record(in.history, offer.keys, bid,
                       vast_needed_secs(offer.revenue_usd_day, price, in.hold_hours), in.now);
  if (!stay) return prior;
  if (stay->score < in.filters.min_stay) {
    ++skipped.weak_stay;
    if (stay->score < skipped.weakest_score) {
      skipped.weakest_score = stay->score;
      skipped.weakest = fmt::format("{} held {} of {} recent tries (~{}% chance)", stay->label,
                                    stay->successes, stay->total, 100 * stay->score);
    }
    return std::nullopt;
  }
  return std::min(stay->score, prior);
}

}  // namespace

int64_t vast_needed_secs(double revenue, double price, double hold_hours) {
  const Plan plan = plan_of(hold_hours);
  const auto g = static_cast<int64_t>(plan.hours * 3600);
  const int64_t window = std::max<int64_t>(g, 1800);
  const double x = revenue / price - 1;
  if (!std::isfinite(x) || x <= 0) return g;
  const auto rounded =
      static_cast<int64_t>(std::round(std::min(static_cast<double>(g), 480 * (1 + 1 / x))));
  return std::min(window, std::max<int64_t>(1800, rounded));
}

VastChoice choose_vast_offer(const VastChoiceInputs& in) {
  const Plan plan = plan_of(in.hold_hours);
  const double v = in.min_margin;
  const VastOnDemandMode mode = in.filters.ondemand;
  VastChoice choice;
  std::optional<Candidate> best_od;
  std::optional<Candidate> best_bid;
  for (size_t i = 0; i < in.offers.size(); ++i) {
    const VastChoiceOffer& o = in.offers[i];
    if (!o.profitable || o.no_floor || o.gpus > in.max_gpus ||
        in.excluded_machines.contains(o.keys.machine))
      continue;
    if (o.rejection) {
      ++choice.skipped.quality;
      continue;
    }
    const double n = o.gpus;
    const double r = o.revenue_usd_day;
    if (mode != VastOnDemandMode::kOff && o.ondemand_usd_day && *o.ondemand_usd_day > 0) {
      const double p = *o.ondemand_usd_day;
      if (p * n / 24 <= in.budget_usd_hour && r / (plan.factor * p) - 1 >= v)
        if (auto f = stay_factor(in, o, false, p, 1.0, choice.skipped))
          keep_better(best_od, Candidate{i, (r - plan.factor * p) * n * *f, 0});
    }
    const bool bid_side = mode != VastOnDemandMode::kOnly &&
                          (mode != VastOnDemandMode::kIdle || o.ondemand_usd_day.has_value());
    if (!bid_side) continue;
    const double q = std::ceil(o.bid_usd_day * n / 24 * 1.02 * 10000) / 10000;
    const double e = std::max(0.0, o.total_usd_day - o.bid_usd_day);
    const double price = q * 24 / n + e;
    if (!(price > 0) || price * n / 24 > in.budget_usd_hour) continue;
    if (r / (plan.factor * price) - 1 < v) continue;
    if (in.filters.bid_headroom > 0) {
      const double ceiling = std::max(0.0, r * n / ((1 + v) * plan.factor) / 24 - e * n / 24);
      if ((1 + in.filters.bid_headroom) * q > ceiling) {
        ++choice.skipped.headroom;
        continue;
      }
    }
    const double prior = o.ondemand_usd_day ? 0.8 : 0.25;
    if (auto f = stay_factor(in, o, true, price, prior, choice.skipped))
      keep_better(best_bid, Candidate{i, (r - plan.factor * price) * n * *f, q});
  }
  std::optional<Candidate> pick;
  bool ondemand = false;
  switch (mode) {
    case VastOnDemandMode::kPrefer:
      ondemand = best_od.has_value();
      pick = best_od ? best_od : best_bid;
      break;
    case VastOnDemandMode::kOff:
      pick = best_bid;
      break;
    case VastOnDemandMode::kOnly:
      ondemand = best_od.has_value();
      pick = best_od;
      break;
    case VastOnDemandMode::kDefault:
    case VastOnDemandMode::kIdle:
      ondemand = best_od && !(best_bid && best_bid->value > best_od->value);
      pick = ondemand ? best_od : best_bid;
      break;
  }
  if (pick) {
    choice.offer = pick->offer;
    choice.ondemand = ondemand;
    choice.value_usd_day = pick->value;
  }
  if (best_bid) choice.bid_usd_hour = best_bid->bid;
  return choice;
}

std::string vast_skip_summary(const VastSkipSummary& skipped) {
  std::vector<std::string> parts;
  if (skipped.quality > 0)
    parts.push_back(fmt::format("{} under your quality floor", skipped.quality));
  if (skipped.weak_stay > 0)
    parts.push_back(fmt::format("{} with weak staying power{}", skipped.weak_stay,
                                skipped.weakest ? fmt::format(" ({})", *skipped.weakest) : ""));
  if (skipped.headroom > 0)
    parts.push_back(fmt::format("{} bid(s) without enough headroom", skipped.headroom));
  if (parts.empty()) return {};
  return fmt::format(" · skipped: {}", fmt::join(parts, ", "));
}

double vast_queued_worth(const VastInstance& r) {
  return (r.dph_base + r.disk_usd_hour) * r.margin.value_or(0) * 24;
}

std::optional<std::pair<size_t, const VastInstance*>> weakest_queued_vast_rental(
    const std::vector<VastInstance>& rentals) {
  std::optional<std::pair<size_t, const VastInstance*>> choice;
  for (size_t i = 0; i < rentals.size(); ++i) {
    const VastInstance& r = rentals[i];
    if (!r.waiting || !(r.min_bid <= r.dph_base + 0.000001) || r.running_since) continue;
    if (!choice || vast_queued_worth(*choice->second) > vast_queued_worth(r))
      choice = std::pair{i, &r};
  }
  return choice;
}

std::optional<std::string> first_fork_skip_reason(const std::vector<GpuOfferVerdict>& judged,
                                                  const GpuCommon& gpu, int64_t now) {
  for (const GpuOfferVerdict& v : judged) {
    if (!v.profitable) continue;
    if (auto text = fork_ready_verdict(gpu, v.offer.gpu_name, now)) return text;
  }
  return std::nullopt;
}

}  // namespace zorv
