#include "records/ledger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"

namespace zorv {
namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr double kMaxStep = 120;
constexpr int64_t kSaveEvery = 60;
// The calendar the dates are written in covers these years.
constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;

double positive_or_zero(double v) { return v > 0 ? v : 0; }

std::string date_of_day(int64_t day) {
  // Far outside the calendar; also keeps the day arithmetic from overflowing.
  if (day < -200'000'000 || day > 200'000'000) return {};
  const CivilDate d = civil_from_days(day);
  if (d.year < kMinYear || d.year > kMaxYear) return {};
  if (d.year >= 0 && d.year <= 9999)
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  // Years beyond four digits carry their sign.
  return fmt::format("{}{:04}-{:02}-{:02}", d.year < 0 ? "-" : "+", d.year < 0 ? -d.year : d.year,
                     d.month, d.day);
}

// A figure that is not a number is written as 0, so the row stays readable for the report
// and the export instead of dropping the whole day. Each field is written into the line itself.
void append_fixed(fmt::memory_buffer& line, double v, int decimals) {
  fmt::format_to(std::back_inserter(line), ",{:.{}f}", std::isfinite(v) ? v : 0.0, decimals);
}

void append_optional(fmt::memory_buffer& line, const std::optional<double>& v) {
  if (v)
    append_fixed(line, *v, 6);
  else
    line.push_back(',');
}

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

void save_ledger_state(const LedgerState& s) {
  Json doc = Json::object();
  doc["clear_secs"] = number_or_null(s.clear_secs);
  doc["clear_w"] = number_or_null(s.clear_w);
  doc["cost"] = number_or_null(s.cost);
  doc["day"] = s.day;
  doc["eh_days"] = number_or_null(s.eh_days);
  doc["hp_secs"] = number_or_null(s.hp_secs);
  doc["hp_w"] = number_or_null(s.hp_w);
  doc["kills"] = s.kills;
  doc["s_billed"] = number_or_null(s.s_billed);
  doc["s_credited"] = number_or_null(s.s_credited);
  doc["s_model"] = number_or_null(s.s_model);
  doc["s_spent"] = number_or_null(s.s_spent);
  doc["secs"] = number_or_null(s.secs);
  (void)write_through_tmp(std::string(kLedgerStateFile), write_json(doc));
}

LedgerState fresh_state(int64_t now, const LedgerTotals& t) {
  LedgerState s;
  s.day = now / kDaySeconds;
  s.s_spent = t.spent;
  s.s_model = t.model;
  s.s_billed = t.billed;
  s.s_credited = t.credited;
  return s;
}

// Any JSON number as a double; 0 when missing or not a number.
double number_or_zero(const Json& doc, std::string_view key) {
  return json_double(doc, key).value_or(0);
}

uint32_t kills_of(const Json& doc) {
  const Json* v = json_get(doc, "kills");
  if (!v || !v->is_number()) return 0;
  double d;
  if (v->is_number_unsigned())
    d = static_cast<double>(v->get<uint64_t>());
  else if (v->is_number_integer())
    d = static_cast<double>(v->get<int64_t>());
  else
    d = v->get<double>();
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(d);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A finite decimal number: optional sign, digits with an optional point, optional exponent.
std::optional<double> decimal_of(std::string_view piece) {
  std::string_view s = trimmed(piece);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  // from_chars would also take "inf" and "nan"; only digits, points and exponents pass.
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E'))
      return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

uint32_t kill_events_of(std::string_view piece) {
  std::string_view s = trimmed(piece);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return 0;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

LedgerRow build_ledger_row(const LedgerState& s, const LedgerTotals& t) {
  LedgerRow row;
  row.date = date_of_day(s.day);
  row.hours = s.secs / 3600;
  row.spent_btc = positive_or_zero(t.spent - s.s_spent);
  row.billed_btc = positive_or_zero(t.billed - s.s_billed);
  row.credited_btc = positive_or_zero(t.credited - s.s_credited);
  row.verified_pnl_btc = row.credited_btc - row.billed_btc;
  row.model_pnl_btc = t.model - s.s_model;
  row.eh_days = s.eh_days;
  if (s.eh_days > 1e-12) row.avg_paid_price = s.cost / s.eh_days;
  if (s.clear_secs > 0) row.avg_clearing_price = s.clear_w / s.clear_secs;
  if (s.hp_secs > 0) row.avg_hashprice = s.hp_w / s.hp_secs;
  row.kill_events = s.kills;
  return row;
}

std::string ledger_row_line(const LedgerRow& r) {
  fmt::memory_buffer line;
  line.append(r.date.data(), r.date.data() + r.date.size());
  append_fixed(line, r.hours, 2);
  for (const double figure :
       {r.spent_btc, r.billed_btc, r.credited_btc, r.verified_pnl_btc, r.model_pnl_btc})
    append_fixed(line, figure, 8);
  append_fixed(line, r.eh_days, 6);
  append_optional(line, r.avg_paid_price);
  append_optional(line, r.avg_clearing_price);
  append_optional(line, r.avg_hashprice);
  fmt::format_to(std::back_inserter(line), ",{}", r.kill_events);
  return fmt::to_string(line);
}

Json ledger_day_fields(const LedgerRow& r) {
  const int64_t billed = round_half_away_i64(r.billed_btc * 100'000'000);
  const int64_t credited = round_half_away_i64(r.credited_btc * 100'000'000);
  const int64_t verified = round_half_away_i64(r.verified_pnl_btc * 100'000'000);
  Json f = Json::object();
  f["venue"] = "nicehash";
  f["date"] = r.date;
  f["hours_x100"] = round_half_away_i64(r.hours * 100);
  f["billed_sats"] = billed;
  f["credited_sats"] = credited;
  f["verified_sats"] = verified;
  f["billed_btc"] = sats_to_btc_text(billed);
  f["credited_btc"] = sats_to_btc_text(credited);
  f["verified_btc"] = sats_to_btc_text(verified);
  f["kill_switch_trips"] = r.kill_events;
  return f;
}

std::optional<LedgerRow> update_ledger(LedgerState& s, int64_t now, double dt,
                                       const std::vector<LedgerOrder>& orders,
                                       std::optional<double> clearing,
                                       std::optional<double> hashprice, const LedgerTotals& totals,
                                       bool kill_trip_started) {
  const int64_t today = now / kDaySeconds;
  std::optional<LedgerRow> closed;
  bool day_changed = false;
  if (today != s.day) {
    day_changed = true;
    LedgerRow row = build_ledger_row(s, totals);
    if (row.hours > 0) {
      (void)append_audit_record("LEDGER_DAY", ledger_day_fields(row), true);
      const std::string path(kLedgerFile);
      std::string text = file_exists(path) ? std::string() : std::string(kLedgerHeader) + "\n";
      text += ledger_row_line(row);
      text += '\n';
      (void)append_to_file(path, text);
      closed = std::move(row);
    }
    s = fresh_state(now, totals);
  }

  const double x = dt > 0 ? std::min(dt, kMaxStep) : 0;
  s.secs += x;
  for (const LedgerOrder& o : orders) {
    const double h = (o.speed > 0 ? o.speed : 0) * x / kDaySeconds;
    s.eh_days += h;
    s.cost += o.price * h;
  }
  if (clearing) {
    s.clear_w += *clearing * x;
    s.clear_secs += x;
  }
  if (hashprice) {
    s.hp_w += *hashprice * x;
    s.hp_secs += x;
  }
  if (kill_trip_started && s.kills < std::numeric_limits<uint32_t>::max()) s.kills += 1;

  if (s.damage) return closed;
  if (now - s.last_save >= kSaveEvery || day_changed) {
    s.last_save = now;
    save_ledger_state(s);
  }
  return closed;
}

LedgerState load_ledger_state(int64_t now, const LedgerTotals& totals, OnDamage on_damage) {
  const std::string name(kLedgerStateFile);
  const StateFileRead file = read_state_file(name);
  if (!file.exists) return fresh_state(now, totals);
  // There but unreadable: the day's starting totals are lost, never taken as now's.
  auto damaged = [&](std::string problem) {
    LedgerState s = fresh_state(now, totals);
    s.damage = damaged_state_file(name, file, std::move(problem), now, on_damage);
    return s;
  };
  if (!file.text) return damaged(*file.problem);
  auto doc = parse_json_object_file(name, *file.text);
  if (!doc) return damaged(doc.error());
  const Json* day = json_get(*doc, "day");
  if (!day || !(day->is_number_integer() || day->is_number_unsigned()))
    return fresh_state(now, totals);
  const auto day_value = json_int(*doc, "day");
  if (!day_value || *day_value == 0) return fresh_state(now, totals);

  LedgerState s;
  s.day = *day_value;
  s.s_spent = number_or_zero(*doc, "s_spent");
  s.s_model = number_or_zero(*doc, "s_model");
  s.s_billed = number_or_zero(*doc, "s_billed");
  s.s_credited = number_or_zero(*doc, "s_credited");
  s.secs = number_or_zero(*doc, "secs");
  s.eh_days = number_or_zero(*doc, "eh_days");
  s.cost = number_or_zero(*doc, "cost");
  s.clear_w = number_or_zero(*doc, "clear_w");
  s.clear_secs = number_or_zero(*doc, "clear_secs");
  s.hp_w = number_or_zero(*doc, "hp_w");
  s.hp_secs = number_or_zero(*doc, "hp_secs");
  s.kills = kills_of(*doc);
  s.last_save = 0;
  return s;
}

std::optional<LedgerRow> parse_ledger_line(std::string_view line) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (pieces.size() < 12) {
    const size_t comma = line.find(',', pos);
    if (comma == std::string_view::npos) {
      pieces.push_back(line.substr(pos));
      break;
    }
    pieces.push_back(line.substr(pos, comma - pos));
    pos = comma + 1;
  }
  if (pieces.size() < 12) return std::nullopt;
  if (pieces[0] == "date") return std::nullopt;

  LedgerRow row;
  row.date = std::string(pieces[0]);
  double* money[] = {&row.hours,        &row.spent_btc,        &row.billed_btc,
                     &row.credited_btc, &row.verified_pnl_btc, &row.model_pnl_btc,
                     &row.eh_days};
  for (size_t i = 0; i < 7; ++i) {
    const auto v = decimal_of(pieces[1 + i]);
    if (!v) return std::nullopt;
    *money[i] = *v;
  }
  row.avg_paid_price = decimal_of(pieces[8]);
  row.avg_clearing_price = decimal_of(pieces[9]);
  row.avg_hashprice = decimal_of(pieces[10]);
  row.kill_events = kill_events_of(pieces[11]);
  return row;
}

std::vector<LedgerRow> read_ledger_rows(std::string_view text) {
  std::vector<LedgerRow> rows;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto row = parse_ledger_line(line)) rows.push_back(std::move(*row));
    if (last) break;
    pos = nl + 1;
  }
  return rows;
}

}  // namespace zorv
