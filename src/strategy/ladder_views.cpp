#include "strategy/ladder_views.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "core/units.hpp"
#include "platform/time.hpp"
#include "strategy/ladder.hpp"

namespace zorv {

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days of 0001-01-01 and 9999-12-31: the dates the texts can show.
bool day_is_date(int64_t day) {
  return day >= days_from_civil(CivilDate{1, 1, 1}) &&
         day <= days_from_civil(CivilDate{9999, 12, 31});
}

struct NetFigures {
  double today = 0;
  double week = 0;
  double month = 0;
  double compound_pct = 0;
  // The first UTC day the week's and the month's sums hold: today when no closed day counts.
  int64_t week_since = 0;
  int64_t month_since = 0;
};

std::optional<NetFigures> net_figures(const LadderState& l, int64_t now) {
  const Flywheel& f = l.fly;
  if (!f.principal) return std::nullopt;
  const int64_t today = utc_day(now);
  double week = 0, month = 0;
  NetFigures n;
  n.week_since = today;
  n.month_since = today;
  for (const LadderDay& d : l.days) {
    if (d.day >= today - 7 && d.day < today) {
      week += d.net_sats;
      n.week_since = std::min(n.week_since, d.day);
    }
    if (d.day >= today - 30 && d.day < today) {
      month += d.net_sats;
      n.month_since = std::min(n.month_since, d.day);
    }
  }
  n.today = (f.book - *f.principal) - (f.day_start_net - f.net_at_start);
  n.week = n.today + week;
  n.month = n.today + month;
  n.compound_pct = n.month / *f.principal * 100.0;
  return n;
}

}  // namespace

int64_t ladder_next_up_day(const LadderState& l, int64_t now) {
  const int64_t today = utc_day(now);
  if (l.step_day < 1 || l.step_day < today - kLadderStepWindowDays) return today;
  // A stored day this far out is no date; the texts show none.
  if (l.step_day > std::numeric_limits<int64_t>::max() - kLadderStepWindowDays)
    return std::numeric_limits<int64_t>::max();
  return l.step_day + kLadderStepWindowDays;
}

std::optional<std::string> day_month_text(int64_t day) {
  if (!day_is_date(day)) return std::nullopt;
  const CivilDate c = civil_from_days(day);
  return fmt::format("{:02} {}", c.day, kMonths[c.month - 1]);
}

std::optional<std::string> day_date_text(int64_t day) {
  if (!day_is_date(day)) return std::nullopt;
  const CivilDate c = civil_from_days(day);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string ladder_status_line(const LadderState& l, int64_t now) {
  const auto phs_or = [](const std::optional<double>& v, const char* none) {
    return v ? phs_figure(*v) : std::string(none);
  };
  std::optional<double> supply = ladder_profitable_supply(l, now);
  if (supply) *supply *= 1000.0;
  const std::optional<double> share = ladder_served_share(l, now);
  const std::optional<double> margin = ladder_week_margin(l);
  return fmt::format(
      "{} · ceiling {} · profitable supply {} · served {} of the time · margin {} sats/PH/s/day "
      "· next step up from {} · {}",
      phs_or(l.phs, "no order yet"), phs_or(l.ceiling, "learning"), phs_or(supply, "learning"),
      share ? fmt::format("{:.1f}%", *share * 100.0) : std::string("learning"),
      margin ? fmt::format("{:+.0f}", *margin) : std::string("-"),
      day_month_text(ladder_next_up_day(l, now)).value_or(""),
      l.why.empty() ? std::string("waiting for the first reading") : l.why);
}

std::string ladder_start_text(const LadderState& l, int64_t now) {
  const std::optional<NetFigures> n = net_figures(l, now);
  if (!n)
    return "starting: the principal is recorded at the first reading of the wallet and orders";
  const Flywheel& f = l.fly;
  return fmt::format(
      "principal {} · peak {} · now {} · net today {} · week {} · month {} · compounding "
      "{:+.2f}% a month{} · rung {} · {}",
      sats_figure(*f.principal), sats_figure(f.peak), sats_figure(f.book),
      signed_sats_figure(n->today), signed_sats_figure(n->week), signed_sats_figure(n->month),
      n->compound_pct, f.braked ? " · BRAKE ON" : "", l.phs ? phs_figure(*l.phs) : std::string("-"),
      flywheel_text(l).value_or("may step up when the ladder's rules hold"));
}

void write_ladder_view(JsonTextWriter& w, const LadderState& l, int64_t now) {
  const Flywheel& f = l.fly;
  const std::optional<NetFigures> n = net_figures(l, now);
  const auto net = [&](double NetFigures::*field) {
    return n ? std::optional<double>((*n).*field) : std::nullopt;
  };
  std::optional<double> supply = ladder_profitable_supply(l, now);
  if (supply) *supply *= 1000.0;
  std::optional<double> share = ladder_served_share(l, now);
  if (share) *share *= 100.0;
  double learned = 0;
  for (const LadderHour& h : ladder_hours(l)) learned += h.observed_secs;
  const std::optional<std::string> next_up = day_date_text(ladder_next_up_day(l, now));

  w.begin_object();
  w.member("ceiling_phs", l.ceiling);
  w.member("fill_share_pct", share);
  w.key("flywheel").begin_object();
  w.member("braked", f.braked);
  w.member("compound_pct_month", net(&NetFigures::compound_pct));
  w.member("compounded_today", f.compounded.day == utc_day(now) ? f.compounded.sats : 0.0);
  w.member("move_note", f.move_note);
  w.member("net_month", net(&NetFigures::month));
  w.member("net_month_since", n ? day_date_text(n->month_since) : std::nullopt);
  w.member("net_today", net(&NetFigures::today));
  w.member("net_week", net(&NetFigures::week));
  w.member("net_week_since", n ? day_date_text(n->week_since) : std::nullopt);
  w.member("peak", f.peak);
  w.member("principal", f.principal);
  w.member("reinvestable", reinvestable_sats(l));
  w.member("step_up_block", flywheel_text(l));
  w.member("value", f.book);
  w.end_object();
  w.member("learned_hours", learned / 3600.0);
  w.member("margin_sats_phs_day", ladder_week_margin(l));
  w.member("next_up", next_up);
  w.member("phs", l.phs);
  w.key("rungs_phs").begin_array();
  for (double r : kLadderRungsPhs) w.value(r);
  w.end_array();
  w.member("supply_phs", supply);
  w.member("why", l.why);
  w.end_object();
}

Json ladder_view_json(const LadderState& l, int64_t now) {
  return json_of([&](JsonTextWriter& w) { write_ladder_view(w, l, now); });
}

}  // namespace zorv
