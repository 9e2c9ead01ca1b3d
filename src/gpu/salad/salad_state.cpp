#include "gpu/salad/salad_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/settings.hpp"
#include "gpu/salad/salad_start.hpp"
#include "platform/files.hpp"

namespace zorv {

namespace {

// Blank, sealed or not UTF-8: none.
std::optional<std::string> text_setting(std::string_view name) {
  std::optional<std::string> v = read_env_text(name);
  if (v && (v->starts_with("dpapi:") || v->starts_with("cred:"))) return std::nullopt;
  return v;
}

uint64_t whole(std::string_view name, double fallback) {
  return static_cast<uint64_t>(read_bounded_number(name, fallback));
}

double fraction(std::string_view name, double fallback_pct) {
  return read_bounded_number(name, fallback_pct) / 100;
}

double floor_below(double floor, double margin) {
  if (floor > margin - 0.005 + 1e-12) floor = margin - 0.005;
  return std::max(floor, 0.0);
}

bool printable_key(std::string_view key) {
  return !key.empty() && key.size() <= 512 &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '!' && c <= '~'; });
}

void read_account(SaladState& s) {
  s.api_key.reset();
  s.organization.reset();
  s.project.reset();
  s.setup_problem.reset();
  std::optional<std::string> key = venue_key_setting("SALAD_API_KEY");
  std::optional<std::string> org = text_setting("SALAD_ORGANIZATION");
  std::optional<std::string> project = text_setting("SALAD_PROJECT");
  if (!key || !org || !project) {
    s.setup_problem = kSaladNotSetUp;
    return;
  }
  if (!printable_key(*key)) {
    s.setup_problem = fmt::format(
        "not set up · {} has spaces or odd characters in it - copy the key again from the Salad "
        "portal",
        "SALAD_API_KEY");
    return;
  }
  for (const auto& [name, value] :
       {std::pair{"SALAD_ORGANIZATION", &*org}, std::pair{"SALAD_PROJECT", &*project}})
    if (!is_salad_name(*value)) {
      s.setup_problem = fmt::format(
          "not set up · {} is not a Salad name (lower-case letters, digits and dashes, as in "
          "your Salad portal address)",
          name);
      return;
    }
  s.api_key = std::move(key);
  s.organization = std::move(org);
  s.project = std::move(project);
}

void read_numbers(SaladState& s) {
  s.autorent = env_flag_one("SALAD_AUTORENT");
  s.max_rentals = whole("SALAD_MAX_RENTALS", 5);
  s.max_usd_day = read_bounded_number("SALAD_MAX_USD_DAY", 30);
  s.max_rentals_day = whole("SALAD_MAX_RENTALS_DAY", 20);
  s.min_margin = fraction("SALAD_MIN_MARGIN_PCT", 10);
  s.pay_floor = fraction("SALAD_PAY_FLOOR_PCT", 3);
  s.learn_days = read_bounded_number("SALAD_LEARN_DAYS", 7);
  s.learn_min_margin = fraction("SALAD_LEARN_MIN_MARGIN_PCT", 1.5);
  s.learn_pay_floor = fraction("SALAD_LEARN_PAY_FLOOR_PCT", 1);
  s.learn_max_rentals = whole("SALAD_LEARN_MAX_RENTALS", 2);
  s.learn_max_usd_day = read_bounded_number("SALAD_LEARN_MAX_USD_DAY", 10);
  s.pay_floor = floor_below(s.pay_floor, s.min_margin);
  s.learn_pay_floor = floor_below(s.learn_pay_floor, s.learn_min_margin);
}

bool class_id(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& id = v.get_ref<const std::string&>();
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == '-';
         });
}

}  // namespace

void read_salad_memory(SaladState& s, const Json& file, int64_t now) {
  if (const Json* learning = json_get(file, "learning")) {
    s.learning_start = std::clamp<int64_t>(json_as_int(json_get(*learning, "start")).value_or(0), 0,
                                           std::max<int64_t>(now, 0));
    const std::optional<bool> noted = json_bool(*learning, "end_noted");
    s.learning_end_noted = noted.value_or(false);
  }
  const Json* creates = json_get(file, "creates");
  s.creates =
      creates && creates->is_array() ? collect_json_integers(*creates) : std::vector<int64_t>{};
  s.blocked.clear();
  if (const Json* blocked = json_get(file, "blocked"); blocked && blocked->is_array())
    for (const Json& e : *blocked)
      if (e.is_array() && e.size() >= 2 && class_id(e[0]))
        if (std::optional<int64_t> at = json_as_int(e[1]))
          s.blocked.insert_or_assign(e[0].get<std::string>(), *at);
  s.marks.clear();
  if (const Json* marks = json_get(file, "marks"); marks && marks->is_array())
    for (const Json& e : *marks)
      if (e.is_array() && e.size() >= 3 && e[0].is_string() &&
          is_salad_name(e[0].get_ref<const std::string&>()) && e[2].is_boolean())
        if (std::optional<int64_t> at = json_as_int(e[1]))
          s.marks.insert_or_assign(e[0].get<std::string>(), SaladMark{*at, e[2].get<bool>()});
  if (const Json* books = json_get(file, "books")) s.books = read_venue_books(*books, now);
  // A create Salad took but had not listed stays pending across a start, so the next run
  // neither forgets it nor creates beside it; after a day it is let go.
  s.pending.clear();
  if (const Json* pending = json_get(file, "pending"); pending && pending->is_array())
    for (const Json& e : *pending)
      if (e.is_array() && e.size() >= 2 && e[0].is_string() &&
          is_salad_name(e[0].get_ref<const std::string&>()))
        if (std::optional<int64_t> at = json_as_int(e[1]); at && now - *at < 86'400)
          s.pending.push_back(SaladPending{e[0].get<std::string>(), *at});
}

namespace {

void apply(SaladState& state, int64_t now, const VenueMemoryOutcome& out) {
  apply_venue_memory_outcome(
      out, [&](std::string text) { salad_note_event(state, now, std::move(text), true); },
      [&] { save_salad_state(state); });
}

}  // namespace

void load_salad_settings(SaladState& state, int64_t now) {
  read_account(state);
  read_numbers(state);
  state.loaded = true;
  apply(state, now, load_venue_memory(state.memory_hold, salad_memory_hooks(state, now), now));
}

VenueMemoryHooks salad_memory_hooks(SaladState& state, int64_t now) {
  return request_times_hooks(
      state.file, "salad", "Salad", state.creates,
      [&state, now](const Json& doc) { read_salad_memory(state, doc, now); },
      [&state] {
        state.creates.clear();
        state.blocked.clear();
        state.marks.clear();
        state.pending.clear();
      });
}

void recheck_salad_memory(SaladState& state, int64_t now) {
  apply(state, now, recheck_venue_memory(state.memory_hold, salad_memory_hooks(state, now), now));
}

std::string salad_state_text(const SaladState& s) {
  Json blocked = Json::array();
  for (const auto& [id, at] : s.blocked) blocked.push_back(Json::array({id, at}));
  Json marks = Json::array();
  for (const auto& [name, mark] : s.marks)
    marks.push_back(Json::array({name, mark.at, mark.billing}));
  Json file = Json::object();
  file["blocked"] = std::move(blocked);
  file["books"] = venue_books_json(s.books);
  file["creates"] = s.creates;
  file["learning"] = Json{{"end_noted", s.learning_end_noted}, {"start", s.learning_start}};
  file["marks"] = std::move(marks);
  Json pending = Json::array();
  for (const SaladPending& e : s.pending) pending.push_back(Json::array({e.name, e.asked_at}));
  file["pending"] = std::move(pending);
  return write_json(file);
}

void save_salad_state(const SaladState& state) {
  // The damaged file stays for the next start to find until the memory is rebuilt.
  if (state.memory_hold) return;
  (void)write_through_tmp(state.file, salad_state_text(state));
}

bool salad_paused() { return env_flag_one("SALAD_PAUSED"); }

void salad_note_event(SaladState& state, int64_t now, std::string text, bool alert) {
  note_venue_event(state.events, now, std::move(text), alert);
}

}  // namespace zorv
