#include "strategy/ladder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/units.hpp"
#include "nicehash/nh_economics.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "strategy/order_sizing.hpp"

namespace zorv {

namespace {

constexpr int64_t kHourSecs = 3600;
constexpr int64_t kWeekSecs = 604800;
constexpr int64_t kMaxObservationGapSecs = 60;
constexpr double kMinObservedHours = 6.0;
constexpr double kWeightHours = 48.0;

double hour_weight(int64_t now, int64_t hour_start) {
  const double age = std::max(static_cast<double>(now - hour_start) / 3600.0, 0.0);
  return std::exp(-age / kWeightHours);
}

double observed_hours(const std::vector<LadderHour>& hours) {
  double secs = 0;
  for (const LadderHour& h : hours) secs += h.observed_secs;
  return secs / 3600.0;
}

// The smaller of two values, ignoring one that is not a number.
double min_of_numbers(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// Day arithmetic on stored day numbers, which may be anything a file held.
int64_t days_between(int64_t later, int64_t earlier) {
  const __int128 d = static_cast<__int128>(later) - earlier;
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Json whole_sats(double sats) { return Json(round_half_away_i64(sats)); }

struct DaySums {
  double week = 0;
  uint32_t week_records = 0;
  double ten_days = 0;
};

DaySums day_sums(const std::vector<LadderDay>& days, int64_t today) {
  DaySums s;
  for (const LadderDay& d : days) {
    if (d.day >= today - 7 && d.day < today) {
      s.week += d.net_sats;
      ++s.week_records;
    }
    if (d.day >= today - 10 && d.day < today) s.ten_days += d.net_sats;
  }
  return s;
}

}  // namespace

// ---- Hour and day records ----

void ladder_record_hour(LadderState& l, int64_t now, bool fresh, bool served,
                        std::optional<double> supply) {
  const int64_t h = floor_div(now, kHourSecs) * kHourSecs;
  if (l.hour_start != h) {
    if (l.hour_start > 0 && l.hour_observed > 0) {
      l.hours.push_back(LadderHour{.median_supply = median_of(l.hour_samples),
                                   .hour_start = l.hour_start,
                                   .observed_secs = l.hour_observed,
                                   .served_secs = l.hour_served,
                                   .samples = static_cast<double>(l.hour_samples.size())});
    }
    l.hour_samples.clear();
    l.hour_start = h;
    l.hour_observed = 0;
    l.hour_served = 0;
    while (!l.hours.empty() && h - l.hours.front().hour_start >= kWeekSecs)
      l.hours.erase(l.hours.begin());
  }
  const int64_t prev = l.last_observation;
  l.last_observation = now;
  if (prev <= 0) return;
  if (now - prev <= 0 || !fresh) return;
  const double dt = static_cast<double>(std::min<int64_t>(now - prev, kMaxObservationGapSecs));
  l.hour_observed += dt;
  if (!served) return;
  l.hour_served += dt;
  if (supply && std::isfinite(*supply) && *supply >= 0 && *supply < 1000 &&
      l.hour_samples.size() < kLadderHourSamples)
    l.hour_samples.push_back(*supply);
}

std::optional<double> ladder_served_share(const LadderState& l, int64_t now) {
  const std::vector<LadderHour> hours = ladder_hours(l);
  if (observed_hours(hours) < kMinObservedHours) return std::nullopt;
  double a = 0, s = 0;
  for (const LadderHour& h : hours) {
    const double w = hour_weight(now, h.hour_start);
    a += w * h.observed_secs;
    s += w * h.served_secs;
  }
  if (!(a > 0)) return std::nullopt;
  return std::clamp(s / a, 0.0, 1.0);
}

std::optional<double> ladder_profitable_supply(const LadderState& l, int64_t now) {
  const std::vector<LadderHour> hours = ladder_hours(l);
  if (observed_hours(hours) < kMinObservedHours) return std::nullopt;
  std::vector<std::pair<double, double>> pairs;
  for (const LadderHour& h : hours) {
    if (!h.median_supply) continue;
    const double w = hour_weight(now, h.hour_start) * h.samples;
    if (w > 0) pairs.emplace_back(*h.median_supply, w);
  }
  if (pairs.empty()) return std::nullopt;
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  double total = 0;
  for (const auto& p : pairs) total += p.second;
  double running = 0;
  for (const auto& p : pairs) {
    running += p.second;
    if (running >= total * 0.5) return p.first;
  }
  return pairs.back().first;
}

std::optional<double> ladder_week_margin(const LadderState& l) {
  const size_t n = std::min<size_t>(l.days.size(), 7);
  double p = 0, net = 0;
  for (size_t i = l.days.size() - n; i < l.days.size(); ++i) {
    p += l.days[i].ph_days;
    net += l.days[i].net_sats;
  }
  if (!(p > 0)) return std::nullopt;
  return net / p;
}

void ladder_record_day(LadderState& l, int64_t day, double net_btc, double eh_days,
                       uint32_t kills) {
  const double net = net_btc * 1e8;
  if (!std::isfinite(net)) return;
  if (!l.days.empty() && l.days.back().day >= day) return;
  l.days.push_back(
      LadderDay{.day = day, .net_sats = net, .kills = kills, .ph_days = eh_days * 1000});
  while (l.days.size() > kLadderMaxDays) l.days.erase(l.days.begin());
}

// ---- Flywheel ----

bool update_flywheel(LadderState& l, int64_t now, double net, std::optional<double> candidate,
                     std::optional<double> brake_pct_setting, LadderEffects& effects) {
  bool tripped = false;
  const double p =
      std::min(30.0, std::max(5.0, brake_pct_setting.value_or(kLadderDefaultBrakePct)));
  if (!std::isfinite(net)) return tripped;
  Flywheel& f = l.fly;
  const int64_t d = utc_day(now);
  if (f.day_mark != d) {
    f.day_mark = d;
    f.day_start_net = net;
  }
  if (f.principal) {
    f.book = net + *f.principal - f.net_at_start;
    if (f.book > f.peak) {
      f.peak = f.book;
      if (f.braked) {
        f.braked = false;
        const std::string message = fmt::format(
            "drawdown brake released: the book reached a new best ({})", sats_figure(f.book));
        effects.records.push_back(LadderAudit{
            "FLYWHEEL_RELEASE",
            Json{{"venue", "nicehash"}, {"value_sats", whole_sats(f.book)}, {"message", message}}});
      }
    } else if (f.peak > 0 && !f.braked && f.book <= f.peak * (1.0 - p / 100.0)) {
      f.braked = true;
      tripped = true;
      const std::string message = fmt::format(
          "DRAWDOWN BRAKE: your NiceHash book is {}, {:.1f}% under its best ({}). The speed "
          "ladder drops one step and won't step up until a new best.",
          sats_figure(f.book), (1.0 - f.book / f.peak) * 100.0, sats_figure(f.peak));
      effects.records.push_back(
          LadderAudit{"FLYWHEEL_BRAKE", Json{{"venue", "nicehash"},
                                             {"value_sats", whole_sats(f.book)},
                                             {"peak_sats", whole_sats(f.peak)},
                                             {"message", message}}});
      effects.notices.push_back(Notice{"flywheel-brake", message, now, NoticeLevel::Urgent});
    }
    return tripped;
  }
  // A principal beyond the record's limit (more than all bitcoin) is a misreading, not money.
  if (candidate && std::isfinite(*candidate) && *candidate > 0 &&
      *candidate < kLadderMaxPrincipalSats) {
    f.principal = *candidate;
    f.net_at_start = net;
    f.peak = *candidate;
    f.book = *candidate;
    const std::string message = fmt::format(
        "flywheel principal recorded: {} (NiceHash wallet plus ZORV's order balances); only "
        "profit above it is reinvested",
        sats_figure(*candidate));
    effects.records.push_back(
        LadderAudit{"FLYWHEEL_PRINCIPAL", Json{{"venue", "nicehash"},
                                               {"principal_sats", whole_sats(*candidate)},
                                               {"message", message}}});
  }
  return tripped;
}

std::optional<std::string> flywheel_text(const LadderState& l) {
  const Flywheel& f = l.fly;
  if (!f.principal) return "the flywheel has no principal yet";
  if (f.braked)
    return fmt::format("the drawdown brake is on until a new peak ({})", sats_figure(f.peak));
  if (*f.principal > f.book)
    return fmt::format("the book ({}) is under its principal ({})", sats_figure(f.book),
                       sats_figure(*f.principal));
  return std::nullopt;
}

// ---- Ceiling and steps ----

void ladder_ceiling(LadderState& l, int64_t now, const LadderOrder& order, double budget_sats,
                    std::optional<double> ceiling_setting, double max_phs) {
  const std::optional<double> s = ladder_profitable_supply(l, now);
  const std::optional<double> share = ladder_served_share(l, now);
  if (!s || !share) {
    l.ceiling = std::nullopt;
    return;
  }
  const double life_days =
      order.end_time > 0 ? std::max(static_cast<double>(order.end_time - now) / 3600.0 / 24.0, 0.1)
                         : static_cast<double>(kLadderStepWindowDays);
  const double cost = nh_with_fee(order.price * *share) / 1000.0 * life_days * 1e8;
  const double affordable =
      cost > 0 ? std::max(budget_sats, 0.0) / cost : std::numeric_limits<double>::infinity();
  double x = min_of_numbers(*s * 1000.0 * kLadderSupplyShare, affordable);
  if (ceiling_setting) x = min_of_numbers(x, std::max(*ceiling_setting, 0.1));
  x = min_of_numbers(x, max_phs);
  if (std::isfinite(x))
    l.ceiling = std::max(x, 0.0);
  else
    l.ceiling = std::nullopt;
}

std::optional<PayoutCheck> payout_check(double ratio, double counted_sats) {
  if (!(counted_sats >= kLadderPayoutExistsSats)) return std::nullopt;
  return PayoutCheck{ratio, counted_sats};
}

std::optional<LadderMove> ladder_hold_reasons(LadderState& l, const LadderHoldInputs& in) {
  const int64_t d = utc_day(in.now);
  const double b = in.base_phs;
  if (!l.phs) {
    const double start = std::isnan(b) ? in.order_phs : std::max(in.order_phs, b);
    // A speed the record cannot hold leaves the ladder undecided.
    if (!(start > 0 && start < kLadderMaxPhs)) return std::nullopt;
    l.phs = start;
  }
  const double phs = *l.phs;
  const DaySums sums = day_sums(l.days, d);

  std::optional<std::string> down;
  if (in.killed)
    down = "the kill switch tripped";
  else if (in.brake_tripped)
    down = "the drawdown brake: the book fell under its peak by the brake setting";
  else if (in.pool_hold)
    down = "the pool-health hold is on";
  else if (sums.week < 0 && sums.week_records >= 7 && days_between(d, l.step_day) >= 7)
    down = fmt::format("the last 7 days lost {} after every fee", sats_figure(-sums.week));

  if (down) {
    std::optional<double> lower;
    for (double r : kLadderRungsPhs)
      if (r < phs - kLadderTolerance) lower = r;
    double t = phs;
    if (lower)
      t = std::isnan(b) ? *lower : std::max(*lower, std::min(phs, b));
    else if (!std::isnan(b))
      t = std::max(b, std::min(phs, b));
    l.why = fmt::format("holding at {}: {}", phs_figure(phs), *down);
    if (t < phs - kLadderTolerance && l.down_day != d) {
      l.phs = t;
      l.down_day = d;
      l.step_day = d;
      l.why = fmt::format("stepped down to {}: {}", phs_figure(t), *down);
      return LadderMove{*down, phs, t, sums.week, sums.week_records, false};
    }
    return std::nullopt;
  }

  std::optional<double> next;
  for (double r : kLadderRungsPhs)
    if (r > phs + kLadderTolerance) {
      next = r;
      break;
    }
  if (!next) {
    l.why = fmt::format("at the top rung ({})", phs_figure(phs));
    return std::nullopt;
  }
  const std::optional<double> share = ladder_served_share(l, in.now);
  std::optional<std::string> hold;
  if (const int64_t w = days_between(l.step_day, d - kLadderStepWindowDays);
      l.step_day >= 1 && w >= 1)
    hold = fmt::format("one step per 10-day order window: {} more day(s)", w);
  else if (!in.payout)
    hold = "the pool's payout against ZORV's model isn't measured yet";
  else if (in.payout->ratio < kLadderPayoutNeeded ||
           in.payout->counted_sats < kLadderPayoutCountedSats)
    hold = fmt::format(
        "the pool pays {:.1f}% of ZORV's model with every fee counted over {}; a step up "
        "needs {:.1f}% over {}",
        in.payout->ratio * 100.0, sats_figure(in.payout->counted_sats), kLadderPayoutNeeded * 100.0,
        sats_figure(kLadderPayoutCountedSats));
  else if (!share || *share <= kLadderMinShare)
    hold = fmt::format(
        "NiceHash cleared under ZORV's maximum {} of the time; a step up needs over {:.0f}%",
        share ? fmt::format("{:.1f}%", *share * 100.0) : std::string("(not learned yet)"),
        kLadderMinShare * 100.0);
  else if (sums.ten_days < 0)
    hold = fmt::format("the last 10 days lost {} after every fee", sats_figure(-sums.ten_days));
  else if (in.flywheel)
    hold = *in.flywheel;
  else if (in.raise_hold)
    hold = fmt::format("raises are held ({})", *in.raise_hold);
  else if (!l.ceiling)
    hold = "the ceiling isn't learned yet";
  else if (*next > *l.ceiling + kLadderTolerance)
    hold = fmt::format("the next rung {} is above the ceiling {}", phs_figure(*next),
                       phs_figure(*l.ceiling));
  if (hold) {
    l.why = fmt::format("staying at {}: {}", phs_figure(phs), *hold);
    return std::nullopt;
  }
  const std::string reason = fmt::format(
      "the pool pays {:.1f}% of ZORV's model and NiceHash was under the maximum {:.1f}% of the "
      "time",
      in.payout->ratio * 100.0, *share * 100.0);
  l.phs = *next;
  l.step_day = d;
  l.why = fmt::format("stepped up to {}: {}", phs_figure(*next), reason);
  return LadderMove{reason, phs, *next, sums.week, sums.week_records, true};
}

Json log_ladder_move(const LadderMove& m) {
  const std::string message =
      fmt::format("NiceHash speed ladder {} from {} to {}: {} (last 7 days: {}, {})",
                  m.up ? "UP" : "DOWN", phs_figure(m.from_phs), phs_figure(m.to_phs), m.why,
                  signed_sats_figure(m.week_net_sats), counted(m.green_days, "green day"));
  return Json{{"venue", "nicehash"},
              {"from_phs", m.from_phs},
              {"to_phs", m.to_phs},
              {"why", m.why},
              {"week_net_sats", whole_sats(m.week_net_sats)},
              {"green_days", m.green_days},
              {"message", message}};
}

std::optional<double> ladder_target_ehs(const LadderState& l, double max_phs) {
  if (!l.phs) return std::nullopt;
  const double level = *l.phs / 1000.0;
  if (std::isnan(max_phs)) return level;
  return std::min(level, max_phs / 1000.0);
}

// ---- Compounding advice ----

double compound_need_sats(double target_phs, double order_price, std::optional<double> share,
                          double order_available_btc, double wallet_btc) {
  const double budget =
      static_cast<double>(order_amount_sats(target_phs, order_price, kLadderHeadroom, share));
  const double need = budget - order_available_btc * 1e8 - wallet_btc * 1e8;
  return need > 0 ? need : 0.0;
}

double compound_alert(LadderState& l, int64_t now, double need, double credit,
                      int64_t deposit_marker, std::optional<double> alert_setting,
                      LadderEffects& effects) {
  Flywheel& f = l.fly;
  if (f.credit_at_deposit.day != deposit_marker)
    f.credit_at_deposit = DaySats{deposit_marker, credit};
  double g = credit - f.credit_at_deposit.sats;
  if (!(g > 0)) g = 0;
  if (!std::isfinite(need)) need = 0;
  const double threshold = std::floor(std::min(
      100000000.0, std::max(1000.0, alert_setting.value_or(kLadderDefaultCompoundAlertSats))));
  const int64_t today = utc_day(now);
  const auto sentence = [](double amount) {
    return fmt::format(
        "Time to move about {} from Kryptex to NiceHash to keep compounding - open Kryptex -> "
        "Request payment -> confirm by e-mail, then validate the deposit on NiceHash.",
        sats_figure(amount));
  };
  if (f.alert_day != today) {
    bool due = false;
    double amount = 0;
    if (need > 0) {
      amount = std::max(need, g);
      due = amount >= 1;
    } else {
      amount = g;
      due = g >= 1 && g >= threshold;
    }
    if (due) {
      f.alert_day = today;
      effects.notices.push_back(Notice{"compound", sentence(amount), now, NoticeLevel::Urgent});
    }
  }
  if (g >= threshold || need > 0)
    f.move_note = sentence(need > 0 ? std::max(need, g) : g);
  else
    f.move_note = std::nullopt;
  return g;
}

}  // namespace zorv
