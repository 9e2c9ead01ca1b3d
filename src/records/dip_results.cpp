#include "records/dip_results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/units.hpp"
#include "platform/damaged_copies.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"

namespace zorv {
namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kFirstTime = 1'000'000'000;
constexpr int64_t kLastTime = 9'999'999'999;

// A JSON integer token that fits in 64 signed bits.
std::optional<int64_t> whole(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(kMaxI64)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> whole_in(const Json* v, int64_t lo, int64_t hi) {
  auto n = whole(v);
  if (!n || *n < lo || *n > hi) return std::nullopt;
  return n;
}

bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

std::optional<DipWindow> window_from_json(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  DipWindow w;
  auto opened = whole_in(json_get(e, "opened"), kFirstTime, kLastTime);
  auto paid0 = whole_in(json_get(e, "paid0"), 0, kMaxSats);
  auto credit0 = whole_in(json_get(e, "credit0"), 0, kMaxSats);
  if (!opened || !paid0 || !credit0) return std::nullopt;
  w.opened = *opened;
  w.paid0 = *paid0;
  w.credit0 = *credit0;

  auto closed = whole_in(json_get(e, "closed"), kFirstTime, kLastTime);
  if (closed && *closed >= w.opened) w.closed = closed;

  const Json* ended_v = json_get(e, "ended");
  auto ended = whole_in(ended_v, kFirstTime, kLastTime);
  if (ended && w.closed && *ended >= *w.closed) {
    w.ended = ended;
  } else if (ended_v != nullptr && !ended_v->is_null()) {
    return std::nullopt;
  }

  if (w.ended) {
    auto paid1 = whole_in(json_get(e, "paid1"), 0, kMaxSats);
    auto credit1 = whole_in(json_get(e, "credit1"), 0, kMaxSats);
    if (!paid1 || !credit1) return std::nullopt;
    w.paid1 = *paid1;
    w.credit1 = *credit1;
  }
  w.pool_gap = is_true(json_get(e, "pool_gap"));
  w.interrupted = is_true(json_get(e, "interrupted"));
  w.written = is_true(json_get(e, "written"));
  return w;
}

Json optional_time_json(const std::optional<int64_t>& t) { return t ? Json(*t) : Json(nullptr); }

Json window_to_json(const DipWindow& w) {
  Json o = Json::object();
  o["closed"] = optional_time_json(w.closed);
  o["credit0"] = w.credit0;
  o["credit1"] = w.credit1;
  o["ended"] = optional_time_json(w.ended);
  o["interrupted"] = w.interrupted;
  o["opened"] = w.opened;
  o["paid0"] = w.paid0;
  o["paid1"] = w.paid1;
  o["pool_gap"] = w.pool_gap;
  o["written"] = w.written;
  return o;
}

DipResults move_bad_dip_file(const std::string& path, std::string_view reason) {
  const auto bad = move_damaged_aside(path);
  const std::string outcome =
      bad ? fmt::format("it was moved to {} and ZORV starts a new one", *bad)
          : std::string("ZORV starts a new one");
  DipResults results;
  results.load_problem =
      fmt::format("{} {}: {}; the dips it held won't get a result", path, reason, outcome);
  return results;
}

bool counters_went_back(const DipWindow& w) { return w.paid1 < w.paid0 || w.credit1 < w.credit0; }

int64_t minutes_open(const DipWindow& w) {
  if (!w.closed) return 0;
  return std::max<int64_t>(0, saturating_sub(*w.closed, w.opened)) / 60;
}

void measure(DipWindow& w, int64_t now, int64_t paid, int64_t credit) {
  w.ended = now;
  w.paid1 = paid;
  w.credit1 = credit;
}

}  // namespace

// ---- Shared arithmetic helpers ----

bool in_calendar_range(int64_t unix_seconds) {
  static const int64_t first = days_from_civil(CivilDate{0, 1, 1}) * 86400;
  static const int64_t last = days_from_civil(CivilDate{9999, 12, 31}) * 86400 + 86399;
  return unix_seconds >= first && unix_seconds <= last;
}

std::string utc_hh_mm(int64_t unix_seconds) {
  if (!in_calendar_range(unix_seconds)) return {};
  const CivilDateTime c = civil_from_unix(unix_seconds);
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

std::string utc_rfc3339_seconds(int64_t unix_seconds) {
  if (!in_calendar_range(unix_seconds)) return {};
  return rfc3339_utc(UtcTime{unix_seconds, 0});
}

std::string dip_btc_text(int64_t sats) {
  return fmt::format("{}.{:08}", sats / 100'000'000, sats % 100'000'000);
}

// ---- Load and save ----

DipResults load_dip_results(int64_t now, const std::string& path) {
  auto text = read_file_if_exists(path, kStateFileMaxBytes);
  if (!text) return move_bad_dip_file(path, fmt::format("can't be read ({})", text.error().reason));
  if (!*text) return DipResults{};
  const auto doc = parse_json(**text);
  const Json* dips = doc ? json_get(*doc, "dips") : nullptr;
  if (dips == nullptr || !dips->is_array()) return move_bad_dip_file(path, "isn't valid");

  DipResults results;
  size_t looked = 0;
  for (const Json& e : *dips) {
    if (looked++ == kDipWindowsKept) break;
    auto w = window_from_json(e);
    if (!w) continue;
    const bool seen = std::any_of(results.dips.begin(), results.dips.end(),
                                  [&](const DipWindow& d) { return d.opened == w->opened; });
    if (seen) continue;
    results.dips.push_back(*w);
  }
  for (DipWindow& w : results.dips) {
    if (w.closed) continue;
    w.closed = std::max(w.opened, now);
    w.interrupted = true;
    results.dirty = true;
  }
  return results;
}

std::optional<std::string> take_dip_load_problem(DipResults& results) {
  return std::exchange(results.load_problem, std::nullopt);
}

std::string dip_results_text(const DipResults& results) {
  Json list = Json::array();
  for (const DipWindow& w : results.dips) list.push_back(window_to_json(w));
  Json doc = Json::object();
  doc["dips"] = std::move(list);
  return write_json(doc);
}

std::optional<std::string> save_dip_results(DipResults& results, const std::string& path) {
  if (!results.dirty) return std::nullopt;
  auto written = write_through_tmp(path, dip_results_text(results));
  if (written) {
    results.dirty = false;
    return std::nullopt;
  }
  if (results.save_failure_reported) return std::nullopt;
  results.save_failure_reported = true;
  return fmt::format(
      "{} could not be saved ({}): a restart would lose the dips waiting for their "
      "result",
      path, written.error());
}

// ---- Cycle updates ----

void dip_result_event(DipResults& results, int64_t now, bool window_open, double paid_btc,
                      double credit_btc, bool pool_ok, const AuditCallback& append) {
  const auto paid = sats_rounded(paid_btc);
  const auto credit = sats_rounded(credit_btc);
  if (!paid || !credit) return;
  auto& dips = results.dips;
  bool changed = false;

  const bool any_open =
      std::any_of(dips.begin(), dips.end(), [](const DipWindow& w) { return !w.closed; });
  const bool same_second =
      std::any_of(dips.begin(), dips.end(), [&](const DipWindow& w) { return w.opened == now; });
  if (!any_open && window_open && !same_second) {
    // A new window ends the wait of the ones before it.
    for (DipWindow& w : dips)
      if (w.closed && !w.ended) measure(w, now, *paid, *credit);
    DipWindow w;
    w.opened = now;
    w.paid0 = *paid;
    w.credit0 = *credit;
    w.pool_gap = !pool_ok;
    dips.push_back(w);
    changed = true;
  }

  for (DipWindow& w : dips) {
    if (w.ended) continue;
    if (!pool_ok && !w.pool_gap) {
      w.pool_gap = true;
      changed = true;
    }
    if (!window_open && !w.closed) {
      w.closed = now;
      changed = true;
    }
    if (w.closed && saturating_sub(now, *w.closed) >= kDipMeasureDelaySecs) {
      measure(w, now, *paid, *credit);
      changed = true;
    }
  }

  for (DipWindow& w : dips) {
    if (!w.ended || w.written) continue;
    if (append("DIP_RESULT", dip_result_fields(w, "estimated"))) {
      w.written = true;
      changed = true;
    }
  }

  if (dips.size() > kDipWindowsKept) {
    dips.erase(dips.begin(), dips.end() - static_cast<std::ptrdiff_t>(kDipWindowsKept));
    changed = true;
  }
  if (changed) results.dirty = true;
}

void confirm_dip_results(DipResults& results, int64_t now, const LedgerRow& day,
                         const AuditCallback& append) {
  const int64_t day_start = floor_div(now, 86400) * 86400;
  std::vector<DipWindow> kept;
  kept.reserve(results.dips.size());
  bool removed = false;
  for (DipWindow& w : results.dips) {
    const bool due = w.written && w.ended && *w.ended < day_start;
    if (due && append("DIP_RESULT_CONFIRMED", dip_confirmed_fields(w, day))) {
      removed = true;
      continue;
    }
    kept.push_back(w);
  }
  if (!removed) return;
  results.dips = std::move(kept);
  results.dirty = true;
}

// ---- Record texts ----

std::string dip_status_text(const DipWindow& w, std::string_view label) {
  if (counters_went_back(w)) return "not measurable (counter reset)";
  if (w.interrupted) return fmt::format("{} (interrupted: ZORV stopped during the window)", label);
  return std::string(label);
}

std::string dip_result_text(const DipWindow& w, std::string_view label) {
  std::string text = fmt::format(
      "dip result ({}): profit window {}\u2013{} UTC ({} min), measured to {}",
      dip_status_text(w, label), utc_hh_mm(w.opened), w.closed ? utc_hh_mm(*w.closed) : "",
      minutes_open(w), w.ended ? utc_hh_mm(*w.ended) : "");
  if (counters_went_back(w)) {
    text += ": ZORV's running totals went backwards during it, so no figures are given";
    return text;
  }
  const int64_t charged = saturating_sub(w.paid1, w.paid0);
  const int64_t credited = saturating_sub(w.credit1, w.credit0);
  text +=
      fmt::format(": NiceHash charged {}, the pool credited {}, net {}{}", sats_figure(charged),
                  sats_figure(credited), signed_sats_figure(saturating_sub(credited, charged)),
                  w.pool_gap ? " (the pool's figures were unreadable for part of this time)" : "");
  return text;
}

Json dip_result_fields(const DipWindow& w, std::string_view label) {
  Json f = Json::object();
  f["venue"] = "nicehash";
  f["dip_id"] = w.opened;
  f["window_opened"] = utc_rfc3339_seconds(w.opened);
  f["window_closed"] = w.closed ? Json(utc_rfc3339_seconds(*w.closed)) : Json(nullptr);
  f["measured_until"] = w.ended ? Json(utc_rfc3339_seconds(*w.ended)) : Json(nullptr);
  f["minutes_open"] = minutes_open(w);
  const int64_t charged = saturating_sub(w.paid1, w.paid0);
  const int64_t credited = saturating_sub(w.credit1, w.credit0);
  if (charged >= 0 && credited >= 0) {
    f["nicehash_charged_sats"] = charged;
    f["pool_credited_sats"] = credited;
    f["net_sats"] = saturating_sub(credited, charged);
    f["nicehash_charged_btc"] = dip_btc_text(charged);
    f["pool_credited_btc"] = dip_btc_text(credited);
  } else {
    for (const char* key : {"nicehash_charged_sats", "pool_credited_sats", "net_sats",
                            "nicehash_charged_btc", "pool_credited_btc"})
      f[key] = nullptr;
  }
  f["pool_data_gap"] = w.pool_gap;
  f["interrupted"] = w.interrupted;
  f["status"] = dip_status_text(w, label);
  f["message"] =
      fmt::format("{} - estimated until the day's ledger closes", dip_result_text(w, "estimated"));
  return f;
}

Json dip_confirmed_fields(const DipWindow& w, const LedgerRow& day) {
  Json f = dip_result_fields(w, "confirmed by the daily ledger");
  const int64_t billed = sats_rounded_or_zero(day.billed_btc);
  const int64_t credited = sats_rounded_or_zero(day.credited_btc);
  f["ledger_date"] = day.date;
  f["day_billed_sats"] = billed;
  f["day_credited_sats"] = credited;
  f["message"] = fmt::format(
      "{} - confirmed: the ledger for {} closed with NiceHash billed {} and the pool credited {} "
      "that day",
      dip_result_text(w, "confirmed"), day.date, sats_figure(billed), sats_figure(credited));
  return f;
}

}  // namespace zorv
