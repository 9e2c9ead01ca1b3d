#include "records/farm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/settings.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

constexpr double kMaxRate = 1e9;
constexpr double kMaxBucketSats = 1e12;

Json real(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

bool valid_coin(std::string_view coin) {
  if (coin.size() < 2 || coin.size() > 8) return false;
  return std::all_of(coin.begin(), coin.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

bool valid_worker(std::string_view worker) {
  if (worker.empty() || worker.size() > 64) return false;
  return std::all_of(worker.begin(), worker.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_';
  });
}

bool valid_rate(double rate) { return std::isfinite(rate) && rate >= 0 && rate < kMaxRate; }

void book(FarmState& state, int64_t day, double amount) {
  if (!std::isfinite(amount) || amount < 0) return;
  if (!state.days.empty() && state.days.back().day == day) {
    state.days.back().sats += amount;
  } else if (state.days.empty() || state.days.back().day < day) {
    state.days.push_back({day, amount});
  }
  // A bucket older than the last one is never written: that day's books are closed.
  while (state.days.size() > kFarmMaxDays) state.days.erase(state.days.begin());
}

}  // namespace

std::vector<FarmWorker> parse_farm_workers(std::string_view value) {
  std::vector<FarmWorker> out;
  size_t start = 0;
  while (start <= value.size() && out.size() < kFarmMaxWorkers) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = trim_ws(value.substr(start, end - start));
    start = end + 1;
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string coin = ascii_lower(trim_ws(piece.substr(0, colon)));
    const std::string_view worker = trim_ws(piece.substr(colon + 1));
    if (!valid_coin(coin) || !valid_worker(worker)) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const FarmWorker& w) {
      return w.coin == coin && ascii_iequals(w.worker, worker);
    });
    if (!seen) out.push_back({coin, std::string(worker)});
  }
  return out;
}

FarmState farm_from_text(std::string_view text) {
  FarmState state;
  const std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return state;
  const Json& doc = *parsed;
  if (auto at = json_as_int(json_get(doc, "credit_at")); at && *at >= 1) state.credit_at = *at;
  if (const Json* rate = json_get(doc, "rate_sats_day"); rate && rate->is_number()) {
    const double r = rate->get<double>();
    if (valid_rate(r)) state.rate_sats_day = r;
  }
  if (const Json* days = json_get(doc, "days"); days && days->is_array()) {
    for (const Json& entry : *days) {
      if (!entry.is_array() || entry.size() < 2) continue;
      const std::optional<int64_t> day = json_as_int(entry[0]);
      if (!day || !entry[1].is_number()) continue;
      const double sats = entry[1].get<double>();
      if (!(sats >= 0 && sats < kMaxBucketSats)) continue;
      if (!state.days.empty() && *day <= state.days.back().day) continue;
      state.days.push_back({*day, sats});
    }
    if (state.days.size() > kFarmMaxDays)
      state.days.erase(state.days.begin(),
                       state.days.end() - static_cast<std::ptrdiff_t>(kFarmMaxDays));
  }
  return state;
}

FarmState load_farm() {
  FarmState state;
  if (auto text = read_file(std::string(kFarmFile), kStateFileMaxBytes))
    state = farm_from_text(*text);
  state.before_sats = std::max(read_env_number("ZORV_FARM_BEFORE_SATS").value_or(0.0), 0.0);
  state.workers = parse_farm_workers(env_get("ZORV_FARM_WORKERS").value_or(""));
  return state;
}

void accrue_farm_credit(FarmState& state, int64_t now, std::optional<double> new_rate) {
  state.read_at = now;
  const double rate = state.rate_sats_day;
  if (state.credit_at > 0 && std::isfinite(rate) && rate > 0) {
    int64_t start = std::max(now - kFarmMaxCatchUpSecs, state.credit_at);
    while (start < now) {
      const int64_t day = floor_div(start, 86400);
      const int64_t end = std::min(now, (day + 1) * 86400);
      book(state, day, static_cast<double>(end - start) * rate / 86400.0);
      start = end;
    }
  }
  state.credit_at = now;
  state.rate_sats_day = new_rate && valid_rate(*new_rate) ? *new_rate : 0.0;
  state.dirty = true;
}

Json farm_file_json(const FarmState& state) {
  Json days = Json::array();
  for (const FarmDayCredit& d : state.days) days.push_back(Json::array({d.day, d.sats}));
  return Json{{"credit_at", state.credit_at},
              {"days", std::move(days)},
              {"rate_sats_day", real(state.rate_sats_day)}};
}

void save_farm(FarmState& state) {
  if (!state.dirty) return;
  state.dirty = false;
  if (!write_through_tmp(std::string(kFarmFile), write_json(farm_file_json(state))))
    state.dirty = true;
}

double farm_pending_sats(const FarmState& state, int64_t now) {
  const double rate = state.rate_sats_day;
  if (!(state.credit_at >= 1 && state.credit_at < now) || !std::isfinite(rate) || !(rate > 0))
    return 0;
  const int64_t start =
      std::max({state.credit_at, now - kFarmMaxCatchUpSecs, now - floor_mod(now, 86400)});
  if (start >= now) return 0;
  return rate * static_cast<double>(now - start) / 86400.0;
}

double farm_days_sats(const FarmState& state, int64_t today, int64_t span) {
  double sum = 0;
  for (const FarmDayCredit& d : state.days)
    if (d.day > today - span && d.day <= today) sum += d.sats;
  return sum;
}

FarmFigures farm_figures(const FarmState& state, int64_t now, double trading_today_btc,
                         double verified_pnl_btc) {
  FarmFigures f;
  const int64_t today = floor_div(now, 86400);
  const double accrual = farm_pending_sats(state, now);
  f.rigs_today = farm_days_sats(state, today, 1) + accrual;
  f.rigs_week = farm_days_sats(state, today, 7) + accrual;
  f.rigs_month = farm_days_sats(state, today, 30) + accrual;
  f.trading = trading_today_btc * 1e8;
  f.today_total = f.trading + f.rigs_today;
  const double pnl = verified_pnl_btc * 1e8;
  double credited = 0;
  for (const FarmDayCredit& d : state.days) credited += d.sats;
  f.whole = pnl + credited + accrual + state.before_sats;
  return f;
}

void write_farm(JsonTextWriter& w, const FarmState& state, int64_t now, double trading_today_sats) {
  const double pending = farm_pending_sats(state, now);
  const int64_t today = floor_div(now, 86400);
  const double today_sats = farm_days_sats(state, today, 1) + pending;
  double all = 0;
  for (const FarmDayCredit& d : state.days) all += d.sats;
  w.begin_object();
  w.member("before_sats", state.before_sats);
  w.member("month_sats", farm_days_sats(state, today, 30) + pending);
  w.member("note", state.note);
  w.member("on", !state.workers.empty());
  w.member("rate_sats_day", state.rate_sats_day);
  w.member("read_at", state.read_at);
  w.key("since_day");
  if (state.days.empty())
    w.value(nullptr);
  else
    w.value(state.days.front().day);
  w.member("today_sats", today_sats);
  w.member("total_sats", all + pending + state.before_sats);
  w.member("trading_today_sats", trading_today_sats);
  w.member("week_sats", farm_days_sats(state, today, 7) + pending);
  w.member("whole_today_sats", trading_today_sats + today_sats);
  w.key("workers").begin_array();
  for (const FarmWorkerReading& r : state.readings) {
    w.begin_object();
    w.member("coin", r.coin);
    w.member("hs", r.hashrate);
    w.member("name", r.name);
    w.member("valued", r.valued);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

Json farm_json(const FarmState& state, int64_t now, double trading_today_sats) {
  return json_of([&](JsonTextWriter& w) { write_farm(w, state, now, trading_today_sats); });
}

std::string farm_status_text(const FarmState& state) {
  std::string out;
  for (const FarmWorkerReading& r : state.readings) {
    if (!out.empty()) out += " · ";
    if (r.hashrate)
      out += r.name + " " + hashrate_text(*r.hashrate) + (r.valued ? "" : " (not valued)");
    else
      out += fmt::format("{} not seen", r.name);
  }
  return out;
}

std::string hashrate_text(double hs) {
  if (hs >= 1e12) return fmt::format("{:.0f} TH/s", hs / 1e12);
  if (hs >= 1e9) return fmt::format("{:.1f} GH/s", hs / 1e9);
  if (hs >= 1e6) return fmt::format("{:.1f} MH/s", hs / 1e6);
  return fmt::format("{:.1f} kH/s", hs / 1e3);
}

}  // namespace zorv
