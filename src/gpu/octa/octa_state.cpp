#include "gpu/octa/octa_state.hpp"

#include <algorithm>

#include "core/settings.hpp"
#include "gpu/octa/octa_choice.hpp"
#include "platform/files.hpp"

namespace zorv {

namespace {

bool node_id(const Json& v) {
  return v.is_string() && is_octa_node_id(v.get_ref<const std::string&>());
}

// The two-element entries of the member whose first element is an id and whose second reads.
template <class T, class Read>
std::map<std::string, T> pairs_of(const Json* member, Read read) {
  std::map<std::string, T> out;
  if (!member || !member->is_array()) return out;
  for (const Json& e : *member)
    if (e.is_array() && e.size() >= 2 && node_id(e[0]))
      if (std::optional<T> value = read(e[1]))
        out.insert_or_assign(e[0].get<std::string>(), *value);
  return out;
}

Json pairs_json(const auto& map) {
  Json out = Json::array();
  for (const auto& [id, value] : map) out.push_back(Json::array({id, value}));
  return out;
}

void apply(OctaState& s, int64_t now, const VenueMemoryOutcome& out) {
  apply_venue_memory_outcome(
      out, [&](std::string text) { octa_note_event(s, now, std::move(text), true); },
      [&] { (void)save_octa_state(s); });
}

}  // namespace

void load_octa_settings(OctaState& s, int64_t now) {
  s.api_key = venue_key_setting("ZORV_OCTA_KEY");
  s.autorent = env_flag_one("ZORV_OCTA_AUTORENT");
  s.max_rentals = static_cast<uint64_t>(read_bounded_number("ZORV_OCTA_MAX_RENTALS", 5));
  s.max_gpus = static_cast<uint32_t>(read_bounded_number("ZORV_OCTA_MAX_GPUS", 2));
  s.max_usd_day = read_bounded_number("ZORV_OCTA_MAX_USD_DAY", 30);
  s.max_rentals_day = static_cast<uint64_t>(read_bounded_number("ZORV_OCTA_MAX_RENTALS_DAY", 20));
  s.min_credit_usd = read_bounded_number("ZORV_OCTA_MIN_CREDIT_USD", 2);
  s.min_margin = read_bounded_number("ZORV_OCTA_MIN_MARGIN_PCT", 10) / 100;
  s.pay_floor = read_bounded_number("ZORV_OCTA_PAY_FLOOR_PCT", 3) / 100;
  s.loaded = true;
  apply(s, now, load_venue_memory(s.memory_hold, octa_memory_hooks(s, now), now));
}

VenueMemoryHooks octa_memory_hooks(OctaState& s, int64_t now) {
  VenueMemoryHooks hooks = request_times_hooks(
      s.file, "octa", "OctaSpace", s.creates,
      [&s, now](const Json& doc) { read_octa_memory(s, doc, now); },
      [&s] {
        s.creates.clear();
        s.blocked.clear();
        s.charges.clear();
        s.pending.clear();
        s.unclear.clear();
      });
  hooks.rebuild =
      [&s,
       now](const std::vector<VenueChainAttempt>& attempts) -> std::expected<void, std::string> {
    auto ended = read_venue_chain_ended_ids("octa", now);
    if (!ended) return std::unexpected(ended.error());
    s.creates = venue_attempt_times(attempts);
    s.pending = octa_pending_from_chain(attempts, *ended);
    return {};
  };
  return hooks;
}

std::vector<OctaPending> octa_pending_from_chain(const std::vector<VenueChainAttempt>& attempts,
                                                 const std::set<std::string>& ended) {
  // Each session OctaSpace took and ZORV has not stopped stays pending until a listing shows it,
  // as the memory would have kept it.
  std::vector<OctaPending> out;
  for (const VenueChainAttempt& a : attempts) {
    if (a.outcome != "ORDER_CREATE") continue;
    const std::optional<std::string> id = json_text(a.outcome_record, "session");
    if (!id || id->empty() || ended.contains(*id)) continue;
    if (std::ranges::any_of(out, [&](const OctaPending& e) { return e.id == *id; })) continue;
    out.push_back(OctaPending{*id, a.at, std::nullopt});
  }
  return out;
}

void recheck_octa_memory(OctaState& s, int64_t now) {
  apply(s, now, recheck_venue_memory(s.memory_hold, octa_memory_hooks(s, now), now));
}

void read_octa_memory(OctaState& s, const Json& file, int64_t now) {
  const Json* creates = json_get(file, "creates");
  s.creates =
      creates && creates->is_array() ? collect_json_integers(*creates) : std::vector<int64_t>{};
  s.blocked =
      pairs_of<int64_t>(json_get(file, "blocked"), [](const Json& v) { return json_as_int(v); });
  s.charges = pairs_of<double>(json_get(file, "charges"), [](const Json& v) {
    std::optional<double> usd = json_finite_number(&v);
    return usd && *usd >= 0 ? usd : std::nullopt;
  });
  if (const Json* books = json_get(file, "books")) s.books = read_venue_books(*books, now);
  // A rental OctaSpace took but had not listed stays pending across a start, so the next run
  // neither forgets it nor rents its node again; after a day it is let go.
  s.pending.clear();
  for (const auto& [id, at] :
       pairs_of<int64_t>(json_get(file, "pending"), [](const Json& v) { return json_as_int(v); }))
    if (now - at < 86'400) s.pending.push_back(OctaPending{id, at, std::nullopt});
  s.unclear.clear();
  for (const auto& [node, at] :
       pairs_of<int64_t>(json_get(file, "unclear"), [](const Json& v) { return json_as_int(v); }))
    if (now - at < 86'400) s.unclear.push_back(OctaUnclear{node, std::min(at, now)});
  // The wait an unclear answer set, never longer than it can have been.
  s.next_rental_at =
      std::min(json_as_int(json_get(file, "next_rental_at")).value_or(0), now + kOctaConfirmSecs);
  s.balance_day = 0;
  s.balance_day_total = 0;
  s.balance_latest.reset();
  if (const Json* balance = json_get(file, "balance")) {
    const auto day = json_as_int(json_get(*balance, "day"));
    const auto total = json_finite_number(json_get(*balance, "total"));
    const auto latest = json_finite_number(json_get(*balance, "latest"));
    if (day && total && latest && *total >= 0 && *latest >= 0) {
      s.balance_day = *day;
      s.balance_day_total = *total;
      s.balance_latest = *latest;
    }
  }
}

std::string octa_state_text(const OctaState& s) {
  Json charges = Json::array();
  for (const auto& [id, usd] : s.charges) charges.push_back(Json::array({id, finite_or_null(usd)}));
  Json file = Json::object();
  if (s.balance_latest)
    file["balance"] = Json{{"day", s.balance_day},
                           {"latest", finite_or_null(*s.balance_latest)},
                           {"total", finite_or_null(s.balance_day_total)}};
  file["blocked"] = pairs_json(s.blocked);
  file["books"] = venue_books_json(s.books);
  file["charges"] = std::move(charges);
  file["creates"] = s.creates;
  Json pending = Json::array();
  for (const OctaPending& e : s.pending) pending.push_back(Json::array({e.id, e.at}));
  file["pending"] = std::move(pending);
  if (s.next_rental_at > 0) file["next_rental_at"] = s.next_rental_at;
  if (!s.unclear.empty()) {
    Json unclear = Json::array();
    for (const OctaUnclear& e : s.unclear) unclear.push_back(Json::array({e.node, e.at}));
    file["unclear"] = std::move(unclear);
  }
  return write_json(file);
}

std::expected<void, std::string> save_octa_state(const OctaState& state) {
  // The damaged file stays for the next start to find until the memory is rebuilt.
  if (state.memory_hold) return std::unexpected(state.memory_hold->problem);
  return write_through_tmp(state.file, octa_state_text(state));
}

void octa_note_event(OctaState& state, int64_t now, std::string text, bool alert) {
  note_venue_event(state.events, now, std::move(text), alert);
}

}  // namespace zorv
