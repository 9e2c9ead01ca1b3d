#include "venues/mrr/mrr_readers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zorv::mrr {

namespace {

constexpr double kDeliveryFloor = 0.8;

std::optional<double> unit_factor(std::string unit) {
  unit = ascii_lower(unit);
  while (unit.ends_with("/s")) unit.resize(unit.size() - 2);
  while (unit.ends_with("s")) unit.pop_back();
  static constexpr std::array<std::pair<std::string_view, double>, 8> kUnits = {{{"h", 1e-12},
                                                                                 {"hash", 1e-12},
                                                                                 {"kh", 1e-9},
                                                                                 {"mh", 1e-6},
                                                                                 {"gh", 1e-3},
                                                                                 {"th", 1},
                                                                                 {"ph", 1e3},
                                                                                 {"eh", 1e6}}};
  for (const auto& [name, factor] : kUnits)
    if (unit == name) return factor;
  return std::nullopt;
}

std::optional<double> hashrate_in(double value, std::string unit) {
  const auto factor = unit_factor(std::move(unit));
  if (!factor) return std::nullopt;
  const double ths = value * *factor;
  if (!std::isfinite(ths)) return std::nullopt;
  return ths;
}

const Json* pointer(const Json& value, const char* path) {
  const Json* at = &value;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view key = rest.substr(0, slash);
    at = at->is_object() ? json_get(*at, key) : nullptr;
    if (at == nullptr) return nullptr;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return at;
}

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::optional<int64_t> plain_date_time(std::string_view text) {
  if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto day = parse_ymd_date(text.substr(0, 10));
  const auto two = [&](size_t at) -> std::optional<int> {
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    return (a - '0') * 10 + (b - '0');
  };
  const auto h = two(11), m = two(14), s = two(17);
  if (!day || !h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return *day * 86400 + *h * 3600 + *m * 60 + *s;
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

}  // namespace

std::optional<int64_t> mrr_signed_integer(std::string_view text) {
  std::string_view digits = text;
  const bool plus = digits.starts_with('+');
  if (plus || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t n = 0;
  const char* first = text.data() + (plus ? 1 : 0);
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<double> mrr_hashrate_ths(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_object()) {
    const auto hash = json_finite_number(json_get(*value, "hash"));
    if (!hash) return std::nullopt;
    return hashrate_in(*hash, json_text(*value, "type").value_or("th"));
  }
  if (!value->is_number() && !value->is_string()) return std::nullopt;
  const auto number = json_finite_number(value);
  if (!number) return std::nullopt;
  return hashrate_in(*number, "th");
}

std::vector<double> collect_mrr_hashrates(const Json* hashrate) {
  std::vector<double> out;
  if (hashrate == nullptr || !hashrate->is_object()) return out;
  for (const char* key : {"last_5min", "last_15min", "last_30min"})
    if (const auto ths = mrr_hashrate_ths(json_get(*hashrate, key))) out.push_back(*ths);
  return out;
}

int64_t parse_mrr_time(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (const auto n = mrr_signed_integer(text)) return *n;
    if (const auto t = parse_rfc3339_seconds(text)) return *t;
    return plain_date_time(text).value_or(0);
  }
  if (value->is_number_unsigned()) {
    const uint64_t n = value->get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return 0;
}

std::string mrr_id_text(const Json* value) {
  if (value == nullptr) return {};
  std::string text = write_json(*value);
  const size_t first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

std::optional<MrrRig> parse_mrr_rig(const Json& rig) {
  if (!rig.is_object()) return std::nullopt;
  MrrRig out;
  // Price: the BTC price object, per the unit of the price block.
  const Json* price = json_get(rig, "price");
  if (price == nullptr || !price->is_object()) return std::nullopt;
  const Json* btc = json_get(*price, "BTC");
  if (btc == nullptr) btc = json_get(*price, "btc");
  if (btc == nullptr || !btc->is_object()) return std::nullopt;
  if (const Json* enabled = json_get(*btc, "enabled");
      enabled && enabled->is_boolean() && !enabled->get<bool>())
    return std::nullopt;
  const auto btc_price = json_finite_number(json_get(*btc, "price"));
  if (!btc_price) return std::nullopt;
  Json unit_object{{"hash", 1}, {"type", json_text(*price, "type").value_or("th")}};
  const auto factor = mrr_hashrate_ths(&unit_object);
  if (!factor) return std::nullopt;
  out.price = *btc_price / *factor;
  if (!(out.price > 0) || !std::isfinite(out.price)) return std::nullopt;

  const Json* hashrate = json_get(rig, "hashrate");
  const Json* advertised =
      hashrate && hashrate->is_object() ? json_get(*hashrate, "advertised") : nullptr;
  const auto ths = mrr_hashrate_ths(advertised);
  if (!ths || !(*ths > 0)) return std::nullopt;
  out.advertised = *ths;

  out.rpi = json_finite_number(json_get(rig, "rpi"));
  const std::vector<double> measured = collect_mrr_hashrates(hashrate);
  if (std::any_of(measured.begin(), measured.end(), [](double v) { return v > 0; }))
    out.delivery = clamp01(*std::min_element(measured.begin(), measured.end()) / out.advertised);
  else if (out.rpi)
    out.delivery = clamp01(*out.rpi / 100);

  out.id = mrr_id_text(json_get(rig, "id"));
  if (const Json* type = json_get(rig, "type"); type && type->is_string())
    out.algo = type->get<std::string>();
  out.name = json_text(rig, "name").value_or("");
  if (const auto h = json_finite_number(json_get(rig, "minhours")))
    out.min_hours = *h;
  else if (const auto l = json_finite_number(json_get(*btc, "min_rental_length")))
    out.min_hours = *l;
  if (const auto h = json_finite_number(json_get(rig, "maxhours"))) out.max_hours = *h;

  if (const Json* status = json_get(rig, "status")) {
    const Json* inner = status;
    if (status->is_object())
      if (const Json* member = json_get(*status, "status")) inner = member;
    if (inner->is_string() && !ascii_iequals(inner->get_ref<const std::string&>(), "available"))
      out.available = false;
    else if (status->is_object())
      if (const auto rented = json_bool(*status, "rented")) out.available = !*rented;
  }
  return out;
}

std::optional<MrrRental> parse_mrr_rental(const Json& rental) {
  if (!rental.is_object()) return std::nullopt;
  MrrRental out;
  const auto id = json_finite_number(json_get(rental, "id"));
  if (!id) return std::nullopt;
  out.id = saturating_i64(*id);
  if (const Json* rig = json_get(rental, "rig"); rig && rig->is_object()) {
    out.rig_id = mrr_id_text(json_get(*rig, "id"));
    out.rig_name = json_text(*rig, "name").value_or("");
  }
  out.hours = json_finite_number(json_get(rental, "length")).value_or(0) +
              json_finite_number(json_get(rental, "extended")).value_or(0);
  out.paid = json_finite_number(pointer(rental, "price/paid")).value_or(0);
  out.start = parse_mrr_time(json_get(rental, "start"));
  out.end = parse_mrr_time(json_get(rental, "end"));
  if (out.end <= 0) {
    const double span = std::floor(3600 * out.hours);
    if (!(span >= 0) || span > 9223372036854775807.0) return std::nullopt;
    const int64_t secs = saturating_i64(span);
    if (__builtin_add_overflow(out.start, secs, &out.end)) return std::nullopt;
  }
  out.advertised = mrr_hashrate_ths(pointer(rental, "hashrate/advertised")).value_or(0);
  out.average = mrr_hashrate_ths(pointer(rental, "hashrate/average"));
  return out;
}

std::vector<MrrRental> collect_mrr_rentals(const Json& array) {
  std::vector<MrrRental> out;
  if (!array.is_array()) return out;
  for (const Json& element : array)
    if (auto rental = parse_mrr_rental(element)) out.push_back(std::move(*rental));
  return out;
}

namespace {

struct VerdictMath {
  double rig_day = 0;
  double fee_mult = 1;
  double adv = 0;
  double rate_now = 0, rate_later = 0, hours_at_now = 0;

  double cost(double h) const { return fee_mult * h * rig_day / 24; }
  double revenue(double h, double x) const {
    const double now_hours = std::min(h, std::max(hours_at_now, 0.0));
    return adv * x / 1e6 * (rate_later * (h - now_hours) + rate_now * now_hours) / 24;
  }
  MrrRigVerdict figures(std::string text, double h, double x) const {
    MrrRigVerdict v{.text = std::move(text), .hours = h, .cost_btc = cost(h)};
    v.revenue_btc = revenue(h, x);
    v.margin = v.cost_btc > 0 ? v.revenue_btc / v.cost_btc - 1 : -1;
    return v;
  }
};

// A rig listed for longer than any sane rental still gets a verdict in bounded time.
constexpr double kMostLengthsTried = 10000;

VerdictMath math_of(const MrrRig& rig, double rate_now, double rate_later, double hours_at_now_rate,
                    double fee) {
  return VerdictMath{.rig_day = rig.price * rig.advertised,
                     .fee_mult = 1 + fee,
                     .adv = rig.advertised,
                     .rate_now = rate_now,
                     .rate_later = rate_later,
                     .hours_at_now = hours_at_now_rate};
}

}  // namespace

MrrFigures mrr_cost_and_revenue(const MrrRig& rig, double hours, double rate_now, double rate_later,
                                double hours_at_now_rate, double fee) {
  const VerdictMath m = math_of(rig, rate_now, rate_later, hours_at_now_rate, fee);
  return {m.revenue(hours, rig.delivery.value_or(0)), m.cost(hours)};
}

MrrRigVerdict mrr_rig_verdict(const MrrRig& rig, double rate_now, double rate_later,
                              double hours_at_now_rate, double min_margin_pct, double fee,
                              const MrrMarketSettings& settings) {
  const VerdictMath m = math_of(rig, rate_now, rate_later, hours_at_now_rate, fee);
  const double d = rig.delivery.value_or(0);
  const double hours = std::ceil(std::max(rig.min_hours, settings.min_hours));
  const double longest = std::floor(std::min(rig.max_hours, settings.max_hours));
  const double hourly = m.rig_day / 24 * m.fee_mult;
  const double affordable = hourly > 0 ? std::floor(settings.budget_btc / hourly) : 0;
  const double need = (min_margin_pct + 2) / 100;

  if (rig.advertised < settings.min_ths) return m.figures("below size floor", hours, d);
  if (!rig.available) return m.figures("rented", hours, d);
  if (!rig.delivery) return m.figures("no measured hashrate", hours, 0);
  if (*rig.delivery < kDeliveryFloor)
    return m.figures(*rig.delivery > 0 && rig.rpi ? "under-delivers" : "no delivery record", hours,
                     d);
  if (hours > longest) return m.figures("rental length out of range", hours, d);
  const double top = std::min(longest, affordable);
  if (hours > top) return m.figures("balance too small", hours, d);
  std::optional<MrrRigVerdict> kept;
  const double last = std::min(top, hours + kMostLengthsTried);
  for (double h = hours; h <= last + 1e-9; h += 1) {
    MrrRigVerdict v = m.figures("profitable", h, d);
    if (!(v.margin >= need)) continue;
    if (!kept || v.revenue_btc - v.cost_btc > kept->revenue_btc - kept->cost_btc) kept = v;
  }
  if (kept) {
    kept->profitable = true;
    return *kept;
  }
  return m.figures("too expensive", hours, d);
}

Json stamp_rig_type(Json record, std::string_view type) {
  if (record.is_object() && !record.contains("type")) record["type"] = std::string(type);
  return record;
}

std::vector<double> filter_priced_rigs(const Json& records) {
  std::vector<double> out;
  if (!records.is_array()) return out;
  for (const Json& record : records)
    if (const auto rig = parse_mrr_rig(record); rig && !rig->available && rig->price > 0)
      out.push_back(rig->price);
  return out;
}

std::vector<RankedMrrRig> rank_mrr_rigs(std::span<const Json> records, const MrrRates& rates,
                                        const MrrMarketSettings& settings) {
  std::vector<RankedMrrRig> out;
  out.reserve(records.size());
  for (const Json& record : records) {
    auto rig = parse_mrr_rig(record);
    if (!rig) continue;
    MrrRigVerdict verdict = mrr_rig_verdict(*rig, rates.now, rates.later, rates.hours_at_now,
                                            rates.min_margin_pct, settings.fee, settings);
    const bool worth = verdict.profitable;
    out.push_back(RankedMrrRig{std::move(*rig), std::move(verdict), worth});
  }
  sort_rigs_by_margin(out);
  return out;
}

void sort_rigs_by_margin(std::vector<RankedMrrRig>& rigs) {
  // A margin that is not a number sorts last, so the order stays a strict one.
  const auto key = [](const RankedMrrRig& r) {
    return std::isnan(r.verdict.margin) ? -std::numeric_limits<double>::infinity()
                                        : r.verdict.margin;
  };
  const auto before = [&](const RankedMrrRig& a, const RankedMrrRig& b) { return key(a) > key(b); };
  // Stable either way: equal margins keep the collected order.
  std::stable_sort(rigs.begin(), rigs.end(), before);
}

std::optional<double> cheapest_mrr_price(const std::vector<RankedMrrRig>& rigs, double fee) {
  std::optional<double> best;
  for (const RankedMrrRig& r : rigs) {
    if (!r.rig.available || !r.rig.delivery || !(*r.rig.delivery >= kDeliveryFloor)) continue;
    const double price = r.rig.price * 1e6 * (1 + fee) / *r.rig.delivery;
    if (!best || price < *best) best = price;
  }
  return best;
}

}  // namespace zorv::mrr
