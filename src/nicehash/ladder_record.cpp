// Loading reads each key on its own, so one malformed value never costs the others.
#include "nicehash/ladder_record.hpp"

#include <algorithm>
#include <cmath>

namespace zorv {

namespace {

const Json* key_of(const Json& object, std::string_view key) {
  return object.is_object() ? json_get(object, key) : nullptr;
}

// Any JSON number as a finite double.
std::optional<double> finite_number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double d = value->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<double> finite_number(const Json& value) { return finite_number(&value); }

DaySats day_pair(const Json* value) {
  if (value == nullptr || !value->is_array() || value->size() < 2) return {};
  const std::optional<int64_t> day = json_as_int((*value)[0]);
  const std::optional<double> sats = finite_number((*value)[1]);
  if (!day || !sats) return {};
  return DaySats{*day, *sats};
}

Json day_pair_json(const DaySats& pair) { return Json::array({pair.day, pair.sats}); }

Json optional_number(const std::optional<double>& value) {
  if (value && std::isfinite(*value)) return Json(*value);
  return Json(nullptr);
}

Json finite_or_zero(double value) { return Json(std::isfinite(value) ? value : 0.0); }

Flywheel flywheel_from_json(const Json* fly) {
  Flywheel f;
  if (fly == nullptr || !fly->is_object()) return f;
  if (auto p = finite_number(key_of(*fly, "principal"));
      p && *p > 0 && *p < kLadderMaxPrincipalSats)
    f.principal = *p;
  f.net_at_start = finite_number(key_of(*fly, "net_at_start")).value_or(0.0);
  f.peak = finite_number(key_of(*fly, "peak")).value_or(f.principal.value_or(0.0));
  if (const Json* b = key_of(*fly, "braked"); b && b->is_boolean()) f.braked = b->get<bool>();
  f.reinvested = std::max(finite_number(key_of(*fly, "reinvested")).value_or(0.0), 0.0);
  f.compounded = day_pair(key_of(*fly, "compounded"));
  f.credit_at_deposit = day_pair(key_of(*fly, "credit_at_deposit"));
  f.alert_day = json_as_int(key_of(*fly, "alert_day")).value_or(0);
  f.book = f.principal.value_or(0.0);
  return f;
}

std::optional<LadderHour> hour_from_json(const Json& e) {
  if (!e.is_array() || e.size() < 3) return std::nullopt;
  const std::optional<int64_t> start = json_as_int(e[0]);
  const std::optional<double> observed = finite_number(e[1]);
  const std::optional<double> served = finite_number(e[2]);
  if (!start || !observed || !served) return std::nullopt;
  if (!(*observed >= 0 && *observed <= 3600 && *served >= 0 && *served <= *observed))
    return std::nullopt;
  LadderHour h{.hour_start = *start, .observed_secs = *observed, .served_secs = *served};
  if (e.size() >= 4)
    if (auto m = finite_number(e[3]); m && *m >= 0 && *m < 1000) h.median_supply = *m;
  if (e.size() >= 5)
    if (auto n = finite_number(e[4]); n && *n > 0) h.samples = *n;
  return h;
}

std::optional<LadderDay> day_from_json(const Json& e) {
  if (!e.is_array() || e.size() < 2) return std::nullopt;
  const std::optional<int64_t> day = json_as_int(e[0]);
  const std::optional<double> net = finite_number(e[1]);
  if (!day || !net) return std::nullopt;
  LadderDay d{.day = *day, .net_sats = *net};
  if (e.size() >= 3)
    if (auto k = json_as_int(e[2]); k && *k >= 0) d.kills = static_cast<uint32_t>(*k);
  if (e.size() >= 4)
    if (auto p = finite_number(e[3]); p && *p > 0) d.ph_days = *p;
  return d;
}

LadderHour close_current_hour(const LadderState& ladder) {
  return LadderHour{.median_supply = median_of(ladder.hour_samples),
                    .hour_start = ladder.hour_start,
                    .observed_secs = ladder.hour_observed,
                    .served_secs = ladder.hour_served,
                    .samples = static_cast<double>(ladder.hour_samples.size())};
}

}  // namespace

std::optional<double> median_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::vector<LadderHour> ladder_hours(const LadderState& ladder) {
  std::vector<LadderHour> out = ladder.hours;
  if (ladder.hour_observed > 0) out.push_back(close_current_hour(ladder));
  return out;
}

double reinvestable_sats(const LadderState& l) {
  const Flywheel& f = l.fly;
  if (!f.principal) return 0.0;
  const double r = f.book - *f.principal - f.reinvested;
  return r > 0 ? r : 0.0;
}

LadderState ladder_from_json(const Json& value) {
  LadderState l;
  if (!value.is_object()) return l;
  if (auto p = finite_number(key_of(value, "phs")); p && *p > 0 && *p < kLadderMaxPhs) l.phs = *p;
  l.step_day = json_as_int(key_of(value, "step_day")).value_or(0);
  l.down_day = json_as_int(key_of(value, "down_day")).value_or(0);
  l.fly = flywheel_from_json(key_of(value, "fly"));
  if (const Json* hours = key_of(value, "hours"); hours && hours->is_array())
    for (const Json& e : *hours)
      if (auto h = hour_from_json(e)) l.hours.push_back(*h);
  if (const Json* days = key_of(value, "days"); days && days->is_array())
    for (const Json& e : *days)
      if (auto d = day_from_json(e)) l.days.push_back(*d);
  return l;
}

Json ladder_to_json(const LadderState& l) {
  const Flywheel& f = l.fly;
  Json fly = Json::object();
  fly["alert_day"] = f.alert_day;
  fly["braked"] = f.braked;
  fly["compounded"] = day_pair_json(f.compounded);
  fly["credit_at_deposit"] = day_pair_json(f.credit_at_deposit);
  fly["net_at_start"] = finite_or_zero(f.net_at_start);
  fly["peak"] = finite_or_zero(f.peak);
  fly["principal"] = optional_number(f.principal);
  fly["reinvested"] = finite_or_zero(f.reinvested);

  Json hours = Json::array();
  for (const LadderHour& h : ladder_hours(l))
    hours.push_back(
        Json::array({h.hour_start, finite_or_zero(h.observed_secs), finite_or_zero(h.served_secs),
                     optional_number(h.median_supply), finite_or_zero(h.samples)}));
  Json days = Json::array();
  for (const LadderDay& d : l.days)
    days.push_back(Json::array({d.day, finite_or_zero(d.net_sats), static_cast<uint64_t>(d.kills),
                                finite_or_zero(d.ph_days)}));

  Json out = Json::object();
  out["days"] = std::move(days);
  out["down_day"] = l.down_day;
  out["fly"] = std::move(fly);
  out["hours"] = std::move(hours);
  out["phs"] = optional_number(l.phs);
  out["step_day"] = l.step_day;
  return out;
}

}  // namespace zorv
