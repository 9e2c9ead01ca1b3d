#include "pelkat/golive.hpp"

#include <algorithm>
#include <limits>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "platform/version.hpp"
#include "records/audit.hpp"
#include "records/safety.hpp"

namespace zorv {

namespace {

constexpr size_t kKillReasonChars = 300;

Json text_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

struct MarketSwitch {
  std::optional<bool> autorent;  // only for the five markets that have one
  std::optional<std::string> note;
  bool own_gate_open = true;
};

MarketSwitch market_switch(const GoLiveInputs& in, const GoLiveMarket& row) {
  MarketSwitch s;
  const std::string_view m = row.market;
  if (m == "nicehash") {
    if (!in.auto_create)
      s.note =
          "ZORV_AUTO_CREATE is not 1: live, ZORV manages the NiceHash orders you already have "
          "but starts no new one by itself";
  } else if (m == "braiins") {
    if (in.braiins_budget_sat <= 0)
      s.note = "ZORV_BRAIINS_BUDGET_SAT is not set: live, ZORV places no Braiins bid until it is";
  } else if (m == "mrr") {
    s.autorent = in.mrr_autorent;
    if (!in.mrr_autorent) s.note = "ZORV_MRR_AUTORENT is not 1: live, ZORV rents no rig by itself";
  } else if (m == "clore") {
    s.autorent = in.clore_autorent;
    if (!in.clore_autorent)
      s.note =
          "ZORV_CLORE_AUTORENT is not 1: live, ZORV raises bids on your Clore rentals but rents "
          "no new server by itself";
  } else if (m == "vast") {
    s.autorent = in.vast_autorent;
    s.own_gate_open = in.vast_autorent;
    if (!in.vast_autorent)
      s.note = "ZORV_VAST_AUTORENT is not 1: live, ZORV rents no " + std::string(row.name) +
               " machine by itself";
  } else if (m == "octa") {
    s.autorent = in.octa_autorent;
    s.own_gate_open = in.octa_autorent;
    if (!in.octa_autorent)
      s.note = "ZORV_OCTA_AUTORENT is not 1: live, ZORV rents no OctaSpace machine by itself";
  } else if (m == "salad") {
    s.autorent = in.salad_autorent;
    s.own_gate_open = in.salad_autorent;
    if (!in.salad_autorent)
      s.note = "SALAD_AUTORENT is not 1: live, ZORV rents no Salad GPU by itself";
  }
  return s;
}

Json market_json(const GoLiveInputs& in, const GoLiveMarket& row) {
  const auto missing = missing_key_names(row.keys, in.lookup);
  std::string mode = "off";
  if (auto it = in.modes.find(row.market); it != in.modes.end()) mode = it->second;
  const MarketSwitch s = market_switch(in, row);

  Json out = Json::object();
  out["market"] = std::string(row.market);
  out["name"] = std::string(row.name);
  out["key_present"] = missing.empty();
  out["keys_missing"] = text_array(missing);
  out["mode"] = mode;
  out["build_allows_live"] = true;
  out["all_gates_open"] = mode == "live" && !in.dry_run && in.watch_only_forced.empty() &&
                          missing.empty() && !in.kill_reason && s.own_gate_open;
  Json notes = Json::array();
  if (s.note) notes.push_back(*s.note);
  out["notes"] = std::move(notes);
  if (s.autorent) out["autorent"] = *s.autorent;
  return out;
}

// RFC 3339 needs a four-digit year.
std::optional<std::string> watch_since_text(int64_t unix_seconds) {
  const auto c = civil_from_unix(unix_seconds);
  if (c.date.year < 0 || c.date.year > 9999) return std::nullopt;
  return rfc3339_utc(UtcTime{unix_seconds, 0});
}

}  // namespace

const std::array<GoLiveMarket, 7> GO_LIVE_MARKETS = {{
    {"nicehash", "NiceHash", kNiceHashKeyNames},
    {"braiins", "Braiins", kBraiinsKeyNames},
    {"mrr", "MiningRigRentals", kMrrKeyNames},
    {"clore", "Clore.ai", kCloreKeyNames},
    {"vast", "Vast.ai", kVastKeyNames},
    {"octa", "OctaSpace", kOctaKeyNames},
    {"salad", "SaladCloud", kSaladKeyNames},
}};

Json golive_status_json(const GoLiveInputs& in) {
  Json doc = Json::object();
  doc["version"] = std::string(kVersion);
  doc["zorv_env_found"] = in.env_found;
  doc["dry_run"] = in.dry_run;
  doc["watch_only_forced"] = text_array(in.watch_only_forced);
  doc["set_outside_zorv_env"] = text_array(in.set_outside_env);
  doc["kill_switch_tripped"] = in.kill_reason.has_value();
  doc["kill_switch_reason"] = in.kill_reason ? Json(*in.kill_reason) : Json(nullptr);
  doc["watch_hours"] = nullptr;
  doc["watch_since"] = nullptr;
  if (in.watch_start) {
    int64_t watched = 0;
    if (__builtin_sub_overflow(in.now, *in.watch_start, &watched))
      watched = in.now > *in.watch_start ? std::numeric_limits<int64_t>::max() : 0;
    watched = std::max<int64_t>(watched, 0);
    doc["watch_hours"] = static_cast<double>(watched / 360) / 10.0;
    if (auto since = watch_since_text(*in.watch_start)) doc["watch_since"] = *since;
  }
  doc["watch_hours_wanted"] = kWatchHoursWanted;
  Json markets = Json::array();
  for (const auto& row : GO_LIVE_MARKETS) markets.push_back(market_json(in, row));
  doc["markets"] = std::move(markets);
  return doc;
}

std::vector<std::string> set_setting_names(std::span<const std::string_view> names) {
  std::vector<std::string> out;
  for (const auto name : names)
    if (env_get(name)) out.emplace_back(name);
  return out;
}

std::optional<int64_t> record_time_secs(const Json& record) {
  const auto ts = json_text(record, "ts");
  if (!ts) return std::nullopt;
  return parse_rfc3339_seconds(*ts);
}

std::optional<int64_t> earliest_dry_run_start(std::string_view audit_text) {
  std::optional<int64_t> earliest;
  size_t pos = 0;
  while (pos < audit_text.size()) {
    size_t end = audit_text.find('\n', pos);
    if (end == std::string_view::npos) end = audit_text.size();
    const std::string_view line = audit_text.substr(pos, end - pos);
    pos = end + 1;
    // Most records are not START records: skip them before parsing.
    if (line.find("\"START\"") == std::string_view::npos) continue;
    const auto record = parse_json(line);
    if (!record || !record->is_object()) continue;
    if (json_text(*record, "event_type") != "START" || json_text(*record, "mode") != "dry-run")
      continue;
    const auto t = record_time_secs(*record);
    if (!t) continue;
    if (!earliest || *t < *earliest) earliest = *t;
  }
  return earliest;
}

std::optional<int64_t> read_watch_start() {
  const auto text = read_file(std::string(kAuditFile), kAuditReadMaxBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return earliest_dry_run_start(*text);
}

std::optional<std::string> read_kill_reason() {
  // Read as the engine reads it at start: a flag that stands but cannot be read still trips.
  auto text = KillSwitchFlag::read_text();
  if (!text) return std::nullopt;
  return parse_kill_reason(*text);
}

std::string parse_kill_reason(std::string_view flag_text) {
  const std::string text(trim_ws(utf8_lossy(flag_text)));
  if (text.empty()) return std::string(kKillFlagFile);
  return cut_chars(text, kKillReasonChars);
}

}  // namespace zorv
