#include "gpu/vast/vast_state.hpp"

#include <algorithm>
#include <cmath>

#include "core/settings.hpp"
#include "gpu/vast/vast_client.hpp"
#include "gpu/venue_text.hpp"
#include "platform/damaged_copies.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

double setting_or(std::string_view name, double fallback) {
  return read_env_number(name).value_or(fallback);
}

double percent_fraction(std::string_view name, double fallback_pct) {
  return std::clamp(setting_or(name, fallback_pct), 0.0, 100.0) / 100;
}

VastOnDemandMode ondemand_mode() {
  std::string word(trim_ws(read_env_text_or("ZORV_VAST_ONDEMAND", "")));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "prefer") return VastOnDemandMode::kPrefer;
  if (word == "off") return VastOnDemandMode::kOff;
  if (word == "only") return VastOnDemandMode::kOnly;
  if (word == "idle") return VastOnDemandMode::kIdle;
  return VastOnDemandMode::kDefault;
}

std::map<int64_t, int64_t> pair_map(const Json* member) {
  std::map<int64_t, int64_t> out;
  if (!member || !member->is_array()) return out;
  for (const Json& entry : *member) {
    if (!entry.is_array() || entry.size() < 2) continue;
    auto key = json_as_int(entry[0]);
    auto value = json_as_int(entry[1]);
    if (key && value) out.insert_or_assign(*key, *value);
  }
  return out;
}

std::vector<int64_t> integer_list(const Json* member) {
  if (!member || !member->is_array()) return {};
  return collect_json_integers(*member);
}

// A create whose answer was unclear holds new rentals until Vast lists it, across a restart too.
std::vector<VastUnclearCreate> unclear_list(const Json* member) {
  std::vector<VastUnclearCreate> out;
  if (!member || !member->is_array()) return out;
  for (const Json& entry : *member) {
    const Json* label = json_get(entry, "label");
    const auto offer = json_as_int(json_get(entry, "offer"));
    const auto at = json_as_int(json_get(entry, "at"));
    if (!label || !label->is_string() || !offer || !at) continue;
    const Json* why = json_get(entry, "why");
    out.push_back(VastUnclearCreate{
        .label = clean_error_text(label->get_ref<const std::string&>(), 64),
        .offer = *offer,
        .at = *at,
        .why = why && why->is_string() ? clean_error_text(why->get_ref<const std::string&>(), 300)
                                       : std::string()});
  }
  return out;
}

uint32_t counter(const Json& file, std::string_view key) {
  auto v = json_as_int(json_get(file, key));
  if (!v || *v < 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(*v, UINT32_MAX));
}

// The day books, then the totals, which start from the day's figures in a file without them.
void take_books(VastState& state, const Json& books, int64_t now) {
  state.books = read_venue_books(books, now);
  state.books.cap_stop_day = 0;  // Vast has no daily-cap stop
  const auto total = [&](std::string_view key, double day_figure) {
    return std::max(0.0, json_finite_number(json_get(books, key)).value_or(day_figure));
  };
  state.all_cost_usd = total("all_cost_usd", state.books.cost_usd);
  state.all_credit_usd = total("all_credit_usd", state.books.credit_usd);
  state.books_since_day = json_as_int(json_get(books, "since_day")).value_or(state.books.day);
}

Json pairs_json(const std::map<int64_t, int64_t>& map) {
  Json out = Json::array();
  for (const auto& [key, value] : map) out.push_back(Json::array({key, value}));
  return out;
}

}  // namespace

std::vector<std::string> vast_country_list(std::string_view value) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (piece.size() == 2 &&
        std::all_of(piece.begin(), piece.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      out.push_back(piece);
    piece.clear();
  };
  for (char c : value) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      flush();
      continue;
    }
    piece.push_back(ascii_upper(c));
  }
  flush();
  return out;
}

VastFilters vast_filter_settings() {
  VastFilters f;
  f.verified_only = env_flag_not_zero("ZORV_VAST_VERIFIED_ONLY");
  f.min_reliability = percent_fraction("ZORV_VAST_MIN_RELIABILITY", 98);
  f.min_rental_hs = std::clamp(setting_or("ZORV_VAST_MIN_RENTAL_THS", 350), 0.0, 1e6) * 1e12;
  f.countries = vast_country_list(read_env_text_or("ZORV_VAST_COUNTRIES", ""));
  f.skip_countries = vast_country_list(read_env_text_or("ZORV_VAST_SKIP_COUNTRIES", ""));
  f.min_stay = percent_fraction("ZORV_VAST_MIN_STAY_PCT", 50);
  f.bid_headroom = percent_fraction("ZORV_VAST_BID_HEADROOM_PCT", 15);
  f.ondemand = ondemand_mode();
  return f;
}

void load_vast_settings(VastState& state) {
  state.api_key = venue_key_setting("ZORV_VAST_KEY");
  state.autorent = env_flag_one("ZORV_VAST_AUTORENT");
  state.max_gpus = static_cast<uint32_t>(std::clamp(setting_or("ZORV_VAST_MAX_GPUS", 1), 1.0, 8.0));
  state.max_rentals =
      static_cast<uint64_t>(std::clamp(setting_or("ZORV_VAST_MAX_RENTALS", 1), 1.0, 20.0));
  state.max_usd_hour = std::clamp(setting_or("ZORV_VAST_MAX_USD_HOUR", 0.3), 0.01, 10.0);
  const double per_day = setting_or("ZORV_VAST_MAX_RENTALS_DAY", 3);
  state.max_rentals_day =
      per_day <= 0 ? std::nullopt
                   : std::optional<uint64_t>(static_cast<uint64_t>(std::min(per_day, 10000.0)));
  state.min_credit_usd = std::max(setting_or("ZORV_VAST_MIN_CREDIT_USD", 5), 1.0);
  state.runway_hours = std::clamp(setting_or("ZORV_VAST_RUNWAY_HOURS", 24), 1.0, 720.0);
  state.filters = vast_filter_settings();
}

namespace {

void take_vast_memory(VastState& state, const Json& file, int64_t now) {
  state.history = history_from_json(json_get(file, "stay"), now);
  // The whole file is kept aside: the next save drops the history it could not read.
  state.bad_copy_due = state.history.unreadable;
  state.creates = integer_list(json_get(file, "creates"));
  state.fought = integer_list(json_get(file, "fought"));
  state.blocked = pair_map(json_get(file, "blocked"));
  state.queued_since = pair_map(json_get(file, "queued_since"));
  state.unclear_creates = unclear_list(json_get(file, "unclear"));
  state.war_fights = counter(file, "war_fights");
  state.war_wins = counter(file, "war_wins");
  state.war_losses = counter(file, "war_losses");
  if (const Json* books = json_get(file, "books"); books && books->is_object())
    take_books(state, *books, now);
}

}  // namespace

VenueMemoryHooks vast_memory_hooks(VastState& state, int64_t now) {
  return request_times_hooks(
      state.file, "vast", "Vast", state.creates,
      [&state, now](const Json& doc) { take_vast_memory(state, doc, now); },
      [&state] {
        state.creates.clear();
        state.fought.clear();
        state.blocked.clear();
        state.queued_since.clear();
        state.unclear_creates.clear();
      });
}

namespace {

void apply(VastState& state, int64_t now, const VenueMemoryOutcome& out) {
  apply_venue_memory_outcome(
      out, [&](std::string text) { vast_note_event(state, now, std::move(text), true); },
      [&] { vast_state_save(state); });
}

}  // namespace

void load_vast_state(VastState& state, int64_t now) {
  load_vast_settings(state);
  state.loaded = true;
  apply(state, now, load_venue_memory(state.memory_hold, vast_memory_hooks(state, now), now));
}

void recheck_vast_memory(VastState& state, int64_t now) {
  apply(state, now, recheck_venue_memory(state.memory_hold, vast_memory_hooks(state, now), now));
}

std::string vast_state_text(const VastState& state) {
  Json books = venue_books_json(state.books);
  books.erase("cap_stop_day");
  books["all_cost_usd"] = finite_or_null(state.all_cost_usd);
  books["all_credit_usd"] = finite_or_null(state.all_credit_usd);
  books["since_day"] = state.books_since_day;
  Json file = Json::object();
  file["blocked"] = pairs_json(state.blocked);
  file["books"] = std::move(books);
  file["creates"] = state.creates;
  file["fought"] = state.fought;
  file["queued_since"] = pairs_json(state.queued_since);
  file["stay"] = history_to_json(state.history);
  Json unclear = Json::array();
  for (const VastUnclearCreate& c : state.unclear_creates)
    unclear.push_back(Json{{"at", c.at}, {"label", c.label}, {"offer", c.offer}, {"why", c.why}});
  file["unclear"] = std::move(unclear);
  file["war_fights"] = state.war_fights;
  file["war_losses"] = state.war_losses;
  file["war_wins"] = state.war_wins;
  return write_json(file);
}

void vast_state_save(VastState& state) {
  // The damaged file stays for the next start to find until the memory is rebuilt.
  if (state.memory_hold) return;
  if (state.bad_copy_due) {
    if (auto old = read_file_if_exists(state.file, kStateFileMaxBytes); old && *old)
      (void)keep_damaged_copy(state.file, **old);
    state.bad_copy_due = false;
  }
  (void)write_through_tmp(state.file, vast_state_text(state));
}

bool vast_paused() { return env_flag_one("ZORV_VAST_PAUSED"); }

double vast_balance_spent_today(const VastState& v, int64_t now) {
  if (v.credit_day != now / 86'400) return 0;
  return std::max(0.0, v.credit_basis - v.credit_last);
}

double vast_max_usd_hour(const VastState& v) {
  const double runway =
      v.credit ? std::max(0.0, (*v.credit - v.min_credit_usd) / v.runway_hours) : 0.0;
  return std::min(runway, v.max_usd_hour);
}

}  // namespace zorv
