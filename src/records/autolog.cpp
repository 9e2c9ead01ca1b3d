#include "records/autolog.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/files.hpp"

namespace zorv {

namespace {

bool plain_market_name(std::string_view name) {
  if (name.size() > 16) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

AutologState autolog_from_text(std::string_view text) {
  AutologState state;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return state;
  const Json& doc = *parsed;
  auto whole = [](const Json* v) -> int64_t {
    if (!v) return 0;
    return json_as_int(v).value_or(0);
  };
  state.weekly_sent = whole(json_get(doc, "weekly_sent"));
  const int64_t at = whole(json_get(doc, "at"));
  const Json* markets = json_get(doc, "markets");
  if (!markets || !markets->is_object()) return state;
  for (const auto& [name, value] : markets->items()) {
    if (!plain_market_name(name)) continue;
    MarketAutolog log;
    if (value.is_object()) {
      if (const Json* locks = json_get(value, "locks"); locks && locks->is_array()) {
        for (const Json& e : *locks) {
          if (!e.is_array() || e.size() < 2) continue;
          auto start = json_as_int(e[0]);
          auto end = json_as_int(e[1]);
          if (!start || !end || *start <= 0 || *end < 0) continue;
          log.locks.emplace_back(*start, *end == 0 ? std::max(*start, at) : *end);
        }
      }
      if (const Json* acting = json_get(value, "acting"); acting && acting->is_array()) {
        for (const Json& e : *acting) {
          if (!e.is_array() || e.size() < 2) continue;
          auto day = json_as_int(e[0]);
          if (!day || !e[1].is_number_integer()) continue;
          auto secs = json_as_int(e[1]);
          // A negative count is taken as 0; one beyond 64 bits as the largest.
          int64_t s = secs ? std::max<int64_t>(*secs, 0) : INT64_MAX;
          log.acting[*day] = s;
        }
      }
    }
    state.markets[name] = std::move(log);
  }
  return state;
}

AutologState load_autolog() {
  auto text = read_file(std::string(kAutologFile), kStateFileMaxBytes);
  if (!text) return {};
  return autolog_from_text(*text);
}

void autolog_tick(AutologState& state, int64_t now, const std::vector<AutoFlags>& markets) {
  const bool first = state.last_tick <= 0;
  const int64_t step = first ? 0 : std::clamp<int64_t>(now - state.last_tick, 0, 300);
  const bool continuous = first || now - state.last_tick <= 300;
  state.last_tick = now;
  const int64_t today = floor_div(now, 86400);
  for (const AutoFlags& m : markets) {
    MarketAutolog& log = state.markets[m.market];
    if (log.armed && !continuous) {
      if (!log.locks.empty() && log.locks.back().second == 0) log.locks.back().second = now - step;
      log.armed = false;
    }
    const bool held = log.armed && continuous;
    if (m.armed) {
      if (!held) {
        log.locks.emplace_back(now, 0);
        state.dirty = true;
      }
      log.armed = true;
    } else {
      if (held) {
        if (!log.locks.empty() && log.locks.back().second == 0) log.locks.back().second = now;
        state.dirty = true;
      }
      log.armed = false;
    }
    if (step > 0 && m.acting) {
      log.acting[today] += step;
      state.dirty = true;
    }
    std::erase_if(log.locks,
                  [&](const auto& span) { return now - span.first >= kAutologKeepSecs; });
    if (log.locks.size() > kAutologMaxSpans)
      log.locks.erase(
          log.locks.begin(),
          log.locks.begin() + static_cast<std::ptrdiff_t>(log.locks.size() - kAutologMaxSpans));
    std::erase_if(log.acting, [&](const auto& day) { return today - day.first > 29; });
  }
  if (floor_mod(now, 60) < 10) save_autolog(state, now);
}

Json autolog_file_json(const AutologState& state, int64_t now) {
  Json markets = Json::object();
  for (const auto& [name, log] : state.markets) {
    Json acting = Json::array();
    for (const auto& [day, secs] : log.acting) acting.push_back(Json::array({day, secs}));
    Json locks = Json::array();
    for (const auto& [start, end] : log.locks) locks.push_back(Json::array({start, end}));
    markets[name] = Json{{"acting", std::move(acting)}, {"locks", std::move(locks)}};
  }
  return Json{{"at", now}, {"markets", std::move(markets)}, {"weekly_sent", state.weekly_sent}};
}

void save_autolog(AutologState& state, int64_t now) {
  if (!state.dirty) return;
  state.dirty = false;
  if (!write_through_tmp(std::string(kAutologFile), write_json(autolog_file_json(state, now))))
    state.dirty = true;
}

namespace {

void write_market_autolog_summary(JsonTextWriter& w, const std::string& name,
                                  const MarketAutolog* found, int64_t now, int64_t days) {
  w.begin_object();
  if (!found) {
    w.member("locks", 0);
    w.member("market", name);
    return w.end_object();
  }
  const MarketAutolog& log = *found;
  const int64_t since = now - days * 86400;
  int64_t count = 0;
  double locked = 0;
  std::vector<int64_t> by_hour(24, 0);
  for (const auto& [start, end] : log.locks) {
    if (start < since) continue;
    ++count;
    locked += static_cast<double>((end == 0 ? now : end) - start);
    ++by_hour[static_cast<size_t>(floor_mod(start, 86400) / 3600)];
  }
  int64_t acting = 0;
  for (const auto& [day, secs] : log.acting)
    if (day >= floor_div(since, 86400)) acting += secs;
  w.member("armed", log.armed);
  w.key("by_hour_utc").begin_array();
  for (int64_t n : by_hour) w.value(n);
  w.end_array();
  w.member("hours_acting", static_cast<double>(acting) / 3600);
  w.member("hours_locked", locked / 3600);
  w.key("last_lock");
  if (log.locks.empty())
    w.value(nullptr);
  else
    w.value(log.locks.back().first);
  w.member("locks", count);
  w.member("market", name);
  w.end_object();
}

}  // namespace

Json market_autolog_summary(const AutologState& state, const std::string& name, int64_t now,
                            int64_t days) {
  auto it = state.markets.find(name);
  const MarketAutolog* found = it == state.markets.end() ? nullptr : &it->second;
  return json_of(
      [&](JsonTextWriter& w) { write_market_autolog_summary(w, name, found, now, days); });
}

void write_autolog(JsonTextWriter& w, const AutologState& state, int64_t now) {
  w.begin_object();
  for (const auto& [key, days] : {std::pair{"month", 30}, std::pair{"week", 7}}) {
    w.key(key).begin_array();
    for (const auto& [name, log] : state.markets)
      write_market_autolog_summary(w, name, &log, now, days);
    w.end_array();
  }
  w.end_object();
}

Json autolog_json(const AutologState& state, int64_t now) {
  return json_of([&](JsonTextWriter& w) { write_autolog(w, state, now); });
}

int64_t iso_week_number(const CivilDate& date) {
  const int64_t days = days_from_civil(date);
  const int64_t weekday = floor_mod(days + 3, 7) + 1;  // Monday 1 .. Sunday 7
  // The week belongs to the year of its Thursday.
  const int64_t thursday = days - weekday + 4;
  const CivilDate t = civil_from_days(thursday);
  const int64_t jan1 = days_from_civil(CivilDate{t.year, 1, 1});
  return t.year * 100 + (thursday - jan1) / 7 + 1;
}

std::optional<std::string> autolog_weekly_summary(AutologState& state, const LocalTime& local_now,
                                                  int64_t now,
                                                  const std::vector<std::string>& extra) {
  const int64_t local = local_now.utc.sec + local_now.offset_seconds;
  const int64_t days = floor_div(local, 86400);
  const int64_t weekday = floor_mod(days + 3, 7) + 1;
  if (weekday != 1 || floor_mod(local, 86400) < 8 * 3600) return std::nullopt;
  const int64_t week = iso_week_number(civil_from_days(days));
  if (week == state.weekly_sent) return std::nullopt;
  state.weekly_sent = week;
  state.dirty = true;
  save_autolog(state, now);
  std::string text = "ZORV weekly summary (last 7 days):";
  for (const auto& [name, log] : state.markets) {
    const Json s = market_autolog_summary(state, name, now, 7);
    std::string peak;
    int64_t best = 0;
    size_t best_hour = 0;
    for (size_t h = 0; h < 24; ++h) {
      const int64_t n = s["by_hour_utc"][h].get<int64_t>();
      if (n > 0 && n >= best) {
        best = n;
        best_hour = h;
      }
    }
    if (best > 0) peak = fmt::format(", most often around {:02}:00 UTC", best_hour);
    text += fmt::format(
        "\n{}: locked on {} time(s), {:.1f} h locked, {:.1f} h with a bid or rental "
        "open{}",
        name, s["locks"].get<int64_t>(), s["hours_locked"].get<double>(),
        s["hours_acting"].get<double>(), peak);
  }
  for (const std::string& line : extra) text += "\n" + line;
  return text;
}

}  // namespace zorv
