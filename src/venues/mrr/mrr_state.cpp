/*
 * Reads the agent's settings from the environment, restores its day books from a JSON state file
 * and writes them back. All of it works on one MrrAgentSettings object that the caller owns.
 * Loading fills the settings first, then passes hooks bound to that object to the shared venue
 * memory code, which can take a parsed document, reset the books or rebuild them from recorded
 * rental attempts. Closing a day writes the ledger record and a notice from the totals before it
 * clears and saves them. While a memory hold is set, saving is refused, so changes stay in memory
 * only.
 */
#include "venues/mrr/mrr_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"

namespace zorv::mrr {

namespace {

constexpr int64_t kDaySeconds = 86400;

// Drops the fraction, so 3.9 gives 3; zero, negatives and NaN give 0, because NaN fails the first
// test too. The upper test comes before the cast because converting a double outside the 64-bit
// range is undefined.
uint64_t whole_count(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// The date of a day number; a day outside the calendar has no date.
std::string day_date_text(int64_t day) {
  static const int64_t kFirst = days_from_civil({0, 1, 1});
  static const int64_t kLast = days_from_civil({9999, 12, 31});
  // The range test must come before the multiplication: the day can come from the state file,
  // saturated to 64 bits, and such a number times 86400 would overflow.
  if (day < kFirst || day > kLast) return {};
  return utc_date_text(day * kDaySeconds);
}

// Entries that do not read as integers are dropped and the others keep their order; a missing or
// non-array value gives an empty list.
std::vector<int64_t> integers_of(const Json* array) {
  std::vector<int64_t> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const Json& v : *array)
    if (const auto n = json_as_int(&v)) out.push_back(*n);
  return out;
}

std::vector<MrrUnlistedRental> unlisted_of(const Json* array) {
  std::vector<MrrUnlistedRental> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const Json& e : *array) {
    const Json* rig = json_get(e, "rig");
    const auto at = json_as_int(json_get(e, "at"));
    const auto hours = json_as_int(json_get(e, "hours"));
    const auto sats = json_as_int(json_get(e, "cost_sats"));
    const auto rental = json_as_int(json_get(e, "rental"));
    // An entry that does not read whole still holds: it counts a day at the sats cap.
    MrrUnlistedRental u;
    u.rig = rig && rig->is_string() ? rig->get<std::string>() : std::string("?");
    u.rental = rental.value_or(0);
    // Without a readable time the entry is dated now, so with the default 24 hours it runs out one
    // day after this load.
    u.at = at.value_or(now_unix());
    u.hours = hours && *hours > 0 ? *hours : 24;
    u.cost = sats && *sats >= 0 ? static_cast<double>(*sats) / 1e8 : 0;
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace

namespace {
// Connects the outcome of a load or recheck to this agent: its texts become urgent notices, and
// its save request writes the state file. A failed save is not reported from here.
void apply_mrr_memory(MrrAgentSettings& a, const VenueMemoryOutcome& out) {
  apply_venue_memory_outcome(
      out, [&](std::string text) { push_mrr_notice(a, std::move(text), true); },
      [&] { (void)save_mrr_state(a); });
}
}  // namespace

// Settings are given in percent, PH/s and sats but kept as a fraction, TH/s and BTC: a fee of 3
// becomes 0.03, 7 PH/s becomes 7000 TH/s and 200000 sats become 0.002 BTC. Both hour limits are at
// least 1.
MrrMarketSettings read_mrr_market_settings() {
  MrrMarketSettings s;
  s.fee = std::clamp(read_bounded_number("ZORV_MRR_FEE_PCT", 0), 0.0, 50.0) / 100;
  s.min_ths = std::max(read_bounded_number("ZORV_MRR_MIN_PHS", 7), 0.0) * 1000;
  s.min_hours = std::max(read_bounded_number("ZORV_MRR_MIN_HOURS", 3), 1.0);
  s.max_hours = std::max(read_bounded_number("ZORV_MRR_MAX_HOURS", 24), 1.0);
  s.budget_btc = std::max(read_bounded_number("ZORV_MRR_BUDGET_SATS", 200000), 0.0) / 1e8;
  return s;
}

MrrAgentSettings read_mrr_agent_settings() {
  MrrAgentSettings a;
  // The key travels in a header: a sealed value or one with a control character is no key.
  auto key = venue_key_setting("ZORV_MRR_KEY");
  auto secret = read_env_text("ZORV_MRR_SECRET");
  a.key_set = key.has_value();
  // Credentials exist only when key and secret are both present; key_set still records a key that
  // came without its secret.
  if (key && secret) a.credentials = MrrCredentials{std::move(*key), std::move(*secret)};
  a.autorent = env_flag_one("ZORV_MRR_AUTORENT");
  // At least one rental at a time is allowed even if the setting is 0, whereas the daily count
  // below may be 0.
  a.max_rentals =
      std::max<uint64_t>(whole_count(read_bounded_number("ZORV_MRR_MAX_RENTALS", 1)), 1);
  a.max_sats_rental = std::max(read_bounded_number("ZORV_MRR_MAX_SATS_RENTAL", 100000), 0.0);
  a.max_sats_day = std::max(read_bounded_number("ZORV_MRR_MAX_SATS_DAY", 300000), 0.0);
  a.max_rents_day = whole_count(read_bounded_number("ZORV_MRR_MAX_RENTS_DAY", 3));
  a.worker = read_env_text_or("ZORV_MRR_WORKER", "mrr");
  if (const auto profile = read_env_text("ZORV_MRR_PROFILE"))
    a.profile = mrr_signed_integer(*profile);
  return a;
}

MrrAgentSettings load_mrr_agent_settings() {
  MrrAgentSettings a = read_mrr_agent_settings();
  apply_mrr_memory(a, load_venue_memory(a.memory_hold, mrr_memory_hooks(a), now_unix()));
  return a;
}

// The hooks capture the agent by reference, so they must not outlive it.
VenueMemoryHooks mrr_memory_hooks(MrrAgentSettings& a) {
  VenueMemoryHooks h;
  h.file = kMrrStateFile;
  h.venue = "mrr";
  h.label = "MRR";
  h.take = [&a](const Json& doc) { apply_mrr_state(a, doc); };
  // Clears the books but leaves last_nonce and worker_seen alone; the nonce must keep rising
  // across a reset.
  h.reset = [&a] {
    a.booked.clear();
    a.starts.clear();
    a.day = 0;
    a.charged = a.credited = a.used = 0;
    a.rentals_today = 0;
    a.unlisted.clear();
  };
  // Every rental the chain names counts against today's limits; a confirmed one is booked with
  // what it paid, so the rentals list does not charge it twice.
  h.rebuild =
      [&a](const std::vector<VenueChainAttempt>& attempts) -> std::expected<void, std::string> {
    const int64_t now = now_unix();
    a.day = floor_div(now, kDaySeconds);
    a.starts = venue_attempt_times(attempts);
    for (const VenueChainAttempt& t : attempts) {
      const Json& r = t.outcome_record;
      // Confirmed means an ORDER_CREATE outcome whose record holds a true "confirmed"; a missing
      // or unreadable flag counts as unconfirmed.
      const bool confirmed = t.outcome == "ORDER_CREATE" && json_get(r, "confirmed") != nullptr &&
                             json_bool(r, "confirmed").value_or(false);
      // One without a clear answer (or cut off before it) counts as running until listed.
      if (!confirmed && t.intent.is_object() && t.outcome != "ORDER_REFUSED") {
        const Json* rig = json_get(t.intent, "id");
        const auto hours = json_as_int(json_get(t.intent, "hours"));
        const auto sats = json_as_int(json_get(t.intent, "amount_sats"));
        MrrUnlistedRental u{.rig = rig && rig->is_string() ? rig->get<std::string>() : "?",
                            .rental = 0,
                            .at = t.at,
                            .hours = hours && *hours > 0 ? *hours : 24,
                            .cost = sats && *sats > 0 ? static_cast<double>(*sats) / 1e8 : 0};
        // Only attempts whose hours are not over are kept: one asked for 3 hours holds until 10800
        // seconds after its time. Its rental id is 0 because no clear answer gave one.
        if (now < u.until()) a.unlisted.push_back(std::move(u));
      }
      if (!confirmed) continue;
      // The id is booked whatever day the rental was made, while the totals below take only
      // today's rentals.
      if (const auto id = json_as_int(json_get(r, "rental")); id && *id > 0) a.booked.insert(*id);
      if (floor_div(t.at, kDaySeconds) != a.day) continue;
      a.charged += static_cast<double>(json_as_int(json_get(r, "paid_sats")).value_or(0)) / 1e8;
      ++a.rentals_today;
    }
    return {};
  };
  return h;
}

void recheck_mrr_memory(MrrAgentSettings& a, int64_t now) {
  apply_mrr_memory(a, recheck_venue_memory(a.memory_hold, mrr_memory_hooks(a), now));
}

// The totals are replaced only when the document has a positive day. Booked ids are added to those
// already held, while starts and unlisted rentals are replaced, becoming empty when absent.
void apply_mrr_state(MrrAgentSettings& a, const Json& doc) {
  if (!doc.is_object()) return;
  // A day's totals keep their day, also an earlier one: the first tick closes it.
  if (const auto day = json_finite_number(json_get(doc, "day")); day && saturating_i64(*day) > 0) {
    a.day = saturating_i64(*day);
    a.charged = json_finite_number(json_get(doc, "charged")).value_or(0);
    a.credited = json_finite_number(json_get(doc, "credited")).value_or(0);
    const double rentals = json_finite_number(json_get(doc, "rentals")).value_or(0);
    // Truncated and clamped before the cast, which would be undefined outside the 32-bit range:
    // 2.7 gives 2 and -1 gives 0.
    a.rentals_today = static_cast<uint32_t>(std::clamp(std::trunc(rentals), 0.0, 4294967295.0));
    const double used = json_finite_number(json_get(doc, "used")).value_or(0);
    a.used = used > 0 ? used : 0;
  }
  a.worker_seen = json_bool(doc, "worker_seen").value_or(false);
  for (int64_t id : integers_of(json_get(doc, "booked"))) a.booked.insert(id);
  a.starts = integers_of(json_get(doc, "starts"));
  a.unlisted = unlisted_of(json_get(doc, "unlisted"));
  // A missing, unreadable or non-positive nonce leaves the current one in place.
  if (const auto nonce = json_as_int(json_get(doc, "last_nonce")); nonce && *nonce > 0)
    a.last_nonce = *nonce;
}

Json mrr_state_json(const MrrAgentSettings& a) {
  Json booked = Json::array();
  for (int64_t id : a.booked) booked.push_back(id);
  Json starts = Json::array();
  for (int64_t t : a.starts) starts.push_back(t);
  Json doc{{"booked", std::move(booked)}, {"charged", a.charged},
           {"credited", a.credited},      {"day", a.day},
           {"last_nonce", a.last_nonce},  {"rentals", a.rentals_today},
           {"starts", std::move(starts)}, {"used", a.used},
           {"worker_seen", a.worker_seen}};
  // The key is written only when there are entries; a document without it reads back as an empty
  // list. Costs go out as whole sats, unlike the day totals, which stay in BTC.
  if (!a.unlisted.empty()) {
    Json unlisted = Json::array();
    for (const MrrUnlistedRental& u : a.unlisted)
      unlisted.push_back(Json{{"at", u.at},
                              {"cost_sats", round_half_away_i64(u.cost * 1e8)},
                              {"hours", u.hours},
                              {"rental", u.rental},
                              {"rig", u.rig}});
    doc["unlisted"] = std::move(unlisted);
  }
  return doc;
}

std::expected<void, std::string> save_mrr_state(const MrrAgentSettings& a) {
  // The damaged file stays for the next start to find until the memory is rebuilt.
  if (a.memory_hold) return std::unexpected(a.memory_hold->problem);
  return write_through_tmp(kMrrStateFile, write_json(mrr_state_json(a)));
}

void push_mrr_notice(MrrAgentSettings& a, std::string text, bool urgent) {
  // Raised before use, so the first notice gets 1. Numbers are not reused when old notices go: the
  // 51st push drops number 1 and the rest keep theirs.
  ++a.notice_seq;
  a.notices.push_back(MrrAgentNotice{std::move(text), a.notice_seq, urgent, 0});
  if (a.notices.size() > kMrrNoticesKept) a.notices.erase(a.notices.begin());
}

Json mrr_ledger_day_fields(const MrrAgentSettings& a) {
  const int64_t billed = round_half_away_i64(a.charged * 1e8);
  const int64_t credited = round_half_away_i64(a.credited * 1e8);
  // Rounded from the exact difference, so it can be one sat off the two rounded figures: 100.6
  // charged and 200.4 credited give 101 and 200, but 100 verified.
  const int64_t verified = round_half_away_i64((a.credited - a.charged) * 1e8);
  return Json{{"venue", "mrr"},
              {"date", day_date_text(a.day)},
              {"billed_sats", billed},
              {"credited_sats", credited},
              {"verified_sats", verified},
              {"billed_btc", sats_to_btc_text(billed)},
              {"credited_btc", sats_to_btc_text(credited)},
              {"verified_btc", sats_to_btc_text(verified)},
              {"rentals", a.rentals_today},
              {"worker", a.worker},
              {"method",
               "billed = price paid per MRR rental (up front, on its start day); credited = "
               "Kryptex-measured hashrate of the worker x hashprice after pool fee"}};
}

// Days are whole UTC days since 1970, so 1700000000 falls on day 19675. Calls within the same day
// change nothing.
void close_mrr_books(MrrAgentSettings& a, int64_t now) {
  const int64_t today = floor_div(now, kDaySeconds);
  // With no day set there is nothing to close, so the books just start today, without a record or
  // notice.
  if (a.day == 0) {
    a.day = today;
    return;
  }
  if (a.day == today) return;
  if (a.charged > 0 || a.credited > 0 || a.rentals_today > 0) {
    (void)append_audit_record("LEDGER_DAY", mrr_ledger_day_fields(a), true);
    push_mrr_notice(
        a,
        fmt::format("MRR books closed for {}: paid {:.0f} sats · Kryptex credited {:.0f} sats · "
                    "verified {:+.0f} sats ({} rental(s)). Written to the audit ledger. MRR is "
                    "paid up front, so a rental's cost lands on its start day.",
                    day_date_text(a.day), a.charged * 1e8, a.credited * 1e8,
                    (a.credited - a.charged) * 1e8, a.rentals_today),
        false);
  }
  // Reset only after the record and notice have read the old day and totals. Booked ids, starts
  // and unlisted rentals carry over, as a rental can run past midnight.
  a.day = today;
  a.rentals_today = 0;
  a.charged = 0;
  a.credited = 0;
  a.used = 0;
  (void)save_mrr_state(a);
}

}  // namespace zorv::mrr
