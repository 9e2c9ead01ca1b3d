/*
 * Turns one site's raw snapshot into the small JSON object shown for it, putting null where a
 * value is absent or has the wrong type or range. The small converters at the top accept a null
 * pointer, so a lookup can be passed straight into them. summarize_site drives the work: it fills
 * the summary, leaves the markets to markets_of and the rigs to rig_alarms, and gathers alarms in
 * one array on the way. That array is capped, so the order of the steps decides which alarms
 * survive in a crowded summary.
 */
#include "fleet/fleet_summary.hpp"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>

#include "fleet/fleet_answer_check.hpp"
#include "fleet/fleet_sites.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

// Below 2^53, so whole numbers up to this bound are exact as double and fit the integer casts
// below.
constexpr double kMaxFigure = 1e15;

// Follows the names one level at a time and gives nullptr at the first one not found. The result
// points into value and must not outlive it.
const Json* at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* v = &value;
  for (auto name : path) {
    v = json_get(*v, name);
    if (!v) return nullptr;
  }
  return v;
}

Json money_value(const Json* value) {
  if (auto n = sats_number(value)) return *n;
  return nullptr;
}

// Refuses instead of clamping: -1 and 2e15 give none, 2.6 gives 3. The range check has to come
// before the cast, because casting an infinity or a value such as -1 to uint64_t is undefined.
std::optional<uint64_t> count_number(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double d = value->get<double>();
  if (!std::isfinite(d) || d < 0 || d > kMaxFigure) return std::nullopt;
  return static_cast<uint64_t>(std::round(d));
}

Json count_value(const Json* value) {
  if (auto n = count_number(value)) return *n;
  return nullptr;
}

// Null for anything but an array, which keeps "not known" apart from 0, the length of an empty
// one. The cast makes the number unsigned, as rig_alarms expects of a count.
Json array_length(const Json* value) {
  if (value && value->is_array()) return static_cast<uint64_t>(value->size());
  return nullptr;
}

Json text_value(const Json* value) { return value ? clean_text_value(*value) : Json(nullptr); }

Json market_mode_word(const Json* value) {
  if (value && value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    if (s == "watch" || s == "live" || s == "off") return s;
  }
  return nullptr;
}

// These two are not opposites: a missing or non-boolean member is neither true nor false, so an
// alarm that asks is_false stays quiet when the flag is absent.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }
bool is_false(const Json* value) { return value && value->is_boolean() && !value->get<bool>(); }

std::optional<double> finite_figure(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double d = value->get<double>();
  if (!std::isfinite(d) || std::fabs(d) > kMaxFigure) return std::nullopt;
  return d;
}

Json markets_of(const Json& snap, const Json& mode) {
  Json markets = Json::array();
  if (!mode.is_null()) {
    const Json* orders = json_get(snap, "orders");
    // The order list wins over the counter: three listed orders give 3 whatever orders_count says.
    Json figure = orders && orders->is_array() ? array_length(orders)
                                               : count_value(json_get(snap, "orders_count"));
    markets.push_back({{"key", "nicehash"}, {"mode", mode}, {"orders", std::move(figure)}});
  }
  // Looks key up again and dereferences the result unchecked, so a caller must first have seen
  // that the member is there.
  auto market = [&](std::string_view key, std::string_view figure_name, Json figure) {
    const Json* m = json_get(snap, key);
    markets.push_back({{"key", key},
                       {"mode", market_mode_word(json_get(*m, "mode"))},
                       {std::string(figure_name), std::move(figure)}});
  };
  if (const Json* b = json_get(snap, "braiins"); b && b->is_object()) {
    const Json* trading = json_get(*b, "trading");
    const Json* bid = trading ? json_get(*trading, "bid") : nullptr;
    // A bid object counts as one order and an explicit null as none. A missing bid, or one of
    // another type, leaves null: not known.
    Json orders = nullptr;
    if (bid && bid->is_object())
      orders = 1u;
    else if (bid && bid->is_null())
      orders = 0u;
    market("braiins", "orders", std::move(orders));
  }
  if (const Json* m = json_get(snap, "mrr"); m && m->is_object())
    market("mrr", "rentals", array_length(json_get(*m, "rentals")));
  if (const Json* c = json_get(snap, "clore"); c && c->is_object())
    market("clore", "orders", array_length(json_get(*c, "orders")));
  if (const Json* v = json_get(snap, "vast"); v && v->is_object())
    market("vast", "rentals", count_value(at(*v, {"live", "zorv_instances"})));
  for (std::string_view key : {"octa", "salad"})
    if (const Json* m = json_get(snap, key); m && m->is_object())
      market(key, "rentals", array_length(json_get(*m, "machines")));
  return markets;
}

// Adds the hot and offline alarms and sets summary["rigs"]. Counts that can't be read stay null in
// the summary and raise no alarm.
void rig_alarms(const Json& rigs_object, std::optional<int64_t> snap_ts, Json& summary,
                Json& alarms) {
  const Json online = count_value(json_get(rigs_object, "online"));
  Json total = count_value(json_get(rigs_object, "rig_count"));
  const Json* rigs = json_get(rigs_object, "rigs");
  if (total.is_null()) total = array_length(rigs);
  if (rigs && rigs->is_array()) {
    for (const Json& rig : *rigs) {
      const auto temp = finite_figure(json_get(rig, "temp"));
      const auto limit = finite_figure(json_get(rig, "max_temp"));
      // Reaching the limit already counts as hot: 85 against 85 raises the alarm. A limit of zero
      // or less is taken as no limit, or every rig above zero would be reported.
      if (!temp || !limit || *temp < *limit || *limit <= 0) continue;
      const Json name = text_value(json_get(rig, "name"));
      const std::string shown = name.is_string()
                                    ? cut_chars(name.get_ref<const std::string&>(), kSiteNameChars)
                                    : std::string("a rig");
      // Rounding is for display only and comes after the comparison: 84.6 against a limit of 85
      // raises nothing, though it would print as 85.
      add_site_alarm(alarms, "rig_hot",
                     fmt::format("{}: {}\u00b0 (limit {}\u00b0)", shown,
                                 static_cast<int64_t>(std::nearbyint(*temp)),
                                 static_cast<int64_t>(std::nearbyint(*limit))));
    }
  }
  // Both must be known, and total must be the larger, before the unsigned subtraction; otherwise
  // it would wrap. With 5 online of 8 the text is "3 of 8 rigs not mining".
  if (online.is_number_unsigned() && total.is_number_unsigned() &&
      total.get<uint64_t>() > online.get<uint64_t>())
    add_site_alarm(
        alarms, "rig_offline",
        fmt::format("{} of {} rigs not mining", total.get<uint64_t>() - online.get<uint64_t>(),
                    total.get<uint64_t>()));
  // Measured against the snapshot's own time, not now, so an old snapshot alone does not raise
  // this. A gap of 90 seconds is quiet, 91 is not. The value is wrapped in an object so that it
  // passes the same check as a snapshot's ts.
  if (const Json* agent = json_get(rigs_object, "ts"); agent && snap_ts) {
    const auto agent_ts = usable_status_ts(Json{{"ts", *agent}});
    if (agent_ts && *snap_ts - *agent_ts >= 91)
      add_site_alarm(alarms, "rig_offline", "TRAVOSKA is not reporting");
  }
  summary["rigs"] = {{"online", online}, {"total", std::move(total)}};
}

}  // namespace

void add_site_alarm(Json& alarms, std::string_view kind, std::string_view text) {
  if (alarms.size() >= kMaxSiteAlarms) return;
  alarms.push_back({{"kind", kind}, {"text", clean_site_name(text, kSiteTextChars)}});
}

std::optional<double> sats_number(const Json* value) { return finite_figure(value); }

Json summarize_site(const Json& snap, std::string_view state_word, int64_t now) {
  const std::optional<int64_t> snap_ts = usable_status_ts(snap);
  Json summary = Json::object();
  Json alarms = Json::array();
  if (state_word == "stale") {
    // Whole minutes, rounded down: 150 seconds give 2. A snapshot time ahead of now gives 0 rather
    // than a negative age.
    const std::string minutes =
        snap_ts ? std::to_string(std::max<int64_t>(0, now - *snap_ts) / 60) : std::string("?");
    add_site_alarm(alarms, "site_state", fmt::format("Last update {} min ago", minutes));
  } else if (state_word == "site_frozen") {
    add_site_alarm(alarms, "site_state", "ZORV on this PC is not updating");
  }

  // Any other mode text stays null, and markets_of then leaves out the nicehash record.
  Json mode = nullptr;
  if (const Json* m = json_get(snap, "mode"); m && m->is_string()) {
    if (*m == "LIVE") mode = "live";
    if (*m == "DRY RUN") mode = "watch";
  }
  summary["mode"] = mode;

  const Json kill = text_value(at(snap, {"safety", "kill"}));
  if (kill.is_string())
    add_site_alarm(alarms, "kill",
                   fmt::format("Kill switch: {}", kill.get_ref<const std::string&>()));
  summary["kill"] = kill;

  const Json* frozen = at(snap, {"safety", "frozen"});
  summary["frozen"] = frozen && frozen->is_boolean() ? *frozen : Json(nullptr);
  if (is_true(frozen)) add_site_alarm(alarms, "frozen", "Trading is paused by a safety freeze");

  summary["pnl"] = nullptr;
  if (const Json* pnl = json_get(snap, "pnl"); pnl && pnl->is_object()) {
    const auto verified = sats_number(json_get(*pnl, "verified"));
    const auto farm = sats_number(at(snap, {"farm", "total_sats"}));
    // The sum is given only when both figures are usable and the farm is on: 1200 verified and 300
    // from the farm give 1500. Otherwise it stays null, so that a partial sum is not shown as the
    // whole.
    Json whole = nullptr;
    if (verified && farm && is_true(at(snap, {"farm", "on"}))) whole = *verified + *farm;
    summary["pnl"] = {{"today_sats", money_value(json_get(*pnl, "today_pnl"))},
                      {"verified_sats", money_value(json_get(*pnl, "verified"))},
                      {"whole_sats", std::move(whole)}};
  }
  if (is_false(at(snap, {"pnl", "audit", "ok"})))
    add_site_alarm(alarms, "audit_broken", "The audit log does not check out");

  summary["markets"] = markets_of(snap, mode);

  for (auto [key, shown] : {std::pair<std::string_view, std::string_view>{"braiins", "Braiins"},
                            {"mrr", "MRR"},
                            {"clore", "Clore"}}) {
    const Json error = text_value(at(snap, {key, "error"}));
    if (error.is_string())
      add_site_alarm(alarms, "venue_error",
                     fmt::format("{}: {}", shown, error.get_ref<const std::string&>()));
  }

  // Rigs come last because they can raise one alarm each. The steps above add at most seven, so a
  // large hot farm can't push those out of the 50.
  summary["rigs"] = nullptr;
  if (const Json* travoska = json_get(snap, "travoska"); travoska && travoska->is_object())
    rig_alarms(*travoska, snap_ts, summary, alarms);

  summary["version"] = text_value(json_get(snap, "version"));
  summary["state"] = state_word;
  summary["alarms"] = std::move(alarms);
  return summary;
}

}  // namespace zorv
