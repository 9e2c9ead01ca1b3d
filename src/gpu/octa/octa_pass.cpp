// The OctaSpace pass: reads, books, pay checks, AUTO, stops and renting, in that order. Every
// OctaSpace call goes through octa_request; every stop through octa_stop_machine or
// octa_stop_session.
#include "gpu/octa/octa_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "gpu/card_names.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/gpu_pass.hpp"
#include "gpu/kryptex_rates.hpp"
#include "gpu/miner_scripts.hpp"
#include "gpu/octa/octa_choice.hpp"
#include "gpu/octa/octa_client.hpp"
#include "gpu/xmr_income.hpp"
#include "market/day_books.hpp"
#include "market/order_intent.hpp"
#include "market/pool.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"

namespace zorv {

namespace {

constexpr int64_t kDay = 86'400;
constexpr int64_t kBlockSecs = 21'600;

const MinerDigests* g_digests = nullptr;

const MinerDigests& digests_in_use() { return g_digests ? *g_digests : miner_digests(); }

int64_t utc_day_of(int64_t now) { return now >= 0 ? now / kDay : (now - (kDay - 1)) / kDay; }

bool success(long status) { return status >= 200 && status <= 299; }

bool ready(const OctaSession& s) { return s.status == "ready"; }

bool sessions_fresh(const OctaState& o, int64_t now) {
  return o.sessions_read_at > 0 && now - o.sessions_read_at <= kOctaListFreshSecs;
}

// The per-pass context: the watch task's record and what the pass read once.
struct Pass {
  OctaLinks& w;
  OctaState& o;
  int64_t now;
  bool live;
  std::optional<std::string> account;
  OctaCall call() const { return OctaCall{*w.http, o}; }
};

std::optional<OctaTerms> terms_of(const OctaNodeOffer& offer) {
  return OctaTerms{offer.usd_hour, offer.fixed_usd_hour, offer.min_rent_minutes};
}

void carry_pass_fields(OctaSession& to, const OctaSession& from) {
  to.credited_usd = from.credited_usd;
  to.gpu_hashrate = from.gpu_hashrate;
  to.xmr_hashrate = from.xmr_hashrate;
  to.xmr_usd_day = from.xmr_usd_day;
  to.real_margin = from.real_margin;
  to.ready_since = from.ready_since;
  to.below_break_even_since = from.below_break_even_since;
  to.under_floor_checks = from.under_floor_checks;
  to.measured = from.measured;
  to.ever_hashed = from.ever_hashed;
  to.terms = from.terms;
}

// The terms of the rental that made the session, else of its node on the offer list; a session
// still starting shows no prices and is priced by them, not by the stand-in maximum.
void price_by_terms(const OctaState& o, OctaSession& s) {
  if (!s.terms) {
    const auto pending = std::find_if(o.pending.begin(), o.pending.end(),
                                      [&](const OctaPending& p) { return p.id == s.id; });
    if (pending != o.pending.end() && pending->terms) s.terms = pending->terms;
  }
  if (!s.terms && !s.node.empty())
    for (const OctaNodeOffer& offer : o.offers)
      if (offer.node == s.node) s.terms = terms_of(offer);
  if (!s.priced && !ready(s) && s.terms && s.terms->usd_hour > 0) s.usd_hour = s.terms->usd_hour;
}

// ---- reads ----

Task<std::optional<Json>> worker_rows(const OctaLinks& w, std::string path) {
  HttpRequest request{
      .url = rewrite_outbound_url(fmt::format("https://{}{}", kKryptexPoolApiHost, path))};
  const HttpClient& client = *w.http;
  auto answer = co_await client.send(std::move(request));
  if (!answer || !success(answer->status)) co_return std::nullopt;
  const std::optional<Json> body = parse_json(utf8_lossy_taken(std::move(answer->body)));
  const Json* results = body && body->is_object() ? json_get(*body, "results") : nullptr;
  if (!results || !results->is_array()) co_return std::nullopt;
  co_return *results;
}

// False when the pass ends here.
Task<bool> read_account(Pass& p) {
  OctaState& o = p.o;
  const int64_t now = p.now;
  o.sessions_tried_at = now;
  const OctaCall call = p.call();
  const std::string get = "GET";
  const std::string sessions_url = octa_api_base() + "/sessions";
  OctaAnswer answer = co_await octa_request(call, get, sessions_url, std::nullopt);
  std::optional<std::vector<OctaSession>> list;
  if (answer && success(answer->status)) list = parse_octa_sessions(answer->body);
  if (!list) {
    o.status = std::string(kOctaSessionsUnreadable);
    co_return false;
  }
  for (OctaSession& s : *list) {
    const auto old = std::find_if(o.sessions.begin(), o.sessions.end(),
                                  [&](const OctaSession& e) { return e.id == s.id; });
    if (old != o.sessions.end()) carry_pass_fields(s, *old);
    price_by_terms(o, s);
  }
  // A stop OctaSpace took is done once the list no longer shows the session.
  std::vector<std::string> listed;
  for (const OctaSession& s : *list) listed.push_back(s.id);
  for (const auto& [id, stop] : gpu_stops_carried_out(o.stops, listed)) {
    const auto held = std::find_if(o.sessions.begin(), o.sessions.end(),
                                   [&](const OctaSession& e) { return e.id == id; });
    octa_stop_done(o, id, held != o.sessions.end() ? &*held : nullptr, stop, now);
  }
  o.sessions = std::move(*list);
  accrue_octa_books(p.w.state, p.w.octa, now);
  o.sessions_read_at = now;
  o.listed_at = now;
  std::erase_if(o.first_seen, [&](const auto& e) {
    return std::none_of(o.sessions.begin(), o.sessions.end(),
                        [&](const OctaSession& s) { return s.id == e.first; });
  });
  for (const OctaSession& s : o.sessions) o.first_seen.try_emplace(s.id, now);
  std::erase_if(o.pending, [&](const OctaPending& e) { return o.first_seen.contains(e.id); });
  // A session first listed on the node of an unclear rental since it was asked for is that
  // rental: it is guarded like any other from now on.
  const size_t unclear_before = o.unclear.size();
  std::erase_if(o.unclear, [&](const OctaUnclear& u) {
    const auto made = std::find_if(o.sessions.begin(), o.sessions.end(), [&](const OctaSession& s) {
      return s.node == u.node && o.first_seen[s.id] >= u.at;
    });
    if (made == o.sessions.end()) return now - u.at >= kDay;
    octa_note_event(o, now,
                    fmt::format("OctaSpace now lists session {} on machine {}: the rental that got "
                                "an unclear answer went through, and ZORV guards it as usual.",
                                made->id, u.node),
                    true);
    return true;
  });
  if (o.unclear.size() != unclear_before) (void)save_octa_state(o);
  const auto late = std::find_if(o.pending.begin(), o.pending.end(), [&](const OctaPending& e) {
    return now - e.at > kOctaConfirmSecs;
  });
  if (late != o.pending.end() && !o.run_pause) {
    o.run_pause = fmt::format(
        "session {} that OctaSpace started {} min ago never showed among ZORV's sessions", late->id,
        (now - late->at) / 60);
    octa_note_event(o, now,
                    fmt::format("OctaSpace: {} - ZORV can't guard it, so it rents nothing more "
                                "this run. Check {} and stop it there if it is running.",
                                *o.run_pause, kOctaConsoleHost),
                    true);
  }

  o.account_due = true;
  co_return true;
}

// The balance and the node offers, after the stops.
Task<void> read_market(Pass& p) {
  OctaState& o = p.o;
  const int64_t now = p.now;
  o.account_due = false;
  const OctaCall call = p.call();
  const std::string get = "GET";
  const std::string balance_url = octa_api_base() + "/accounts/balance";
  OctaAnswer balance = co_await octa_request(call, get, balance_url, std::nullopt);
  o.balance_usd.reset();
  if (balance && success(balance->status)) o.balance_usd = parse_octa_balance(balance->body);
  if (o.balance_usd) {
    const double usd = *o.balance_usd;
    o.balance_at = now;
    const int64_t today = utc_day_of(now);
    if (o.balance_day == today && o.balance_latest)
      o.balance_day_total += std::max(0.0, usd - *o.balance_latest);
    else
      o.balance_day_total = usd;
    o.balance_latest = usd;
    o.balance_day = today;
  }

  const std::string offers_url = octa_api_base() + "/services/compute";
  OctaAnswer offers = co_await octa_request(call, get, offers_url, std::nullopt);
  if (offers && success(offers->status) && offers->body.is_array()) {
    std::vector<OctaNodeOffer> list_read;
    for (const Json& e : offers->body)
      if (std::optional<OctaNodeOffer> offer = parse_octa_node_offer(e, p.w.state, now))
        list_read.push_back(std::move(*offer));
    o.offers = std::move(list_read);
    o.offers_at = now;
  }
}

Task<void> pay_checks(Pass& p) {
  OctaState& o = p.o;
  GpuCommon& gpu = p.w.state;
  const int64_t now = p.now;
  const std::string& coin = gpu.rent.coin;
  const bool any_ready = std::any_of(o.sessions.begin(), o.sessions.end(), ready);
  if (!any_ready || coin == "AUTO" || !p.account || now - o.workers_at < 120) co_return;
  const std::string lower = ascii_lower(coin);
  if (!worker_list_allowed(lower, *p.account)) co_return;
  o.workers_at = now;
  const std::string gpu_path = kryptex_workers_path(lower, *p.account);
  const std::optional<Json> gpu_rows = co_await worker_rows(p.w, gpu_path);
  std::optional<Json> xmr_rows;
  if (rental_cpu_xmr_enabled()) {
    const HttpClient& client = *p.w.http;
    co_await xmr_side_income(o, client, now);
    const std::string xmr_path = kryptex_workers_path("xmr", *p.account);
    xmr_rows = co_await worker_rows(p.w, xmr_path);
  }
  const std::optional<double> xmr_value = xmr_value_usable(o, now);
  std::vector<std::string> lines;
  for (OctaSession& s : o.sessions) {
    if (!ready(s)) continue;
    const double hashrate =
        gpu_rows ? kryptex_worker_hashrate(&*gpu_rows, s.worker).value_or(0) : 0.0;
    if (gpu_rows) {
      s.gpu_hashrate = hashrate;
      if (hashrate > 0) s.ever_hashed = true;
    } else {
      s.gpu_hashrate.reset();
    }
    s.xmr_hashrate = xmr_rows ? kryptex_worker_hashrate(&*xmr_rows, s.worker) : std::nullopt;
    s.xmr_usd_day.reset();
    if (xmr_rows && xmr_value) s.xmr_usd_day = s.xmr_hashrate.value_or(0) * *xmr_value;
    const std::optional<double> value = card_usd_per_hash_day(gpu, s.model);
    if (!gpu_rows || !value) continue;
    s.real_margin = (*value * hashrate + s.xmr_usd_day.value_or(0)) / (s.usd_hour * 24) - 1;
    if (!s.ready_since || now - *s.ready_since < 2400) continue;
    s.under_floor_checks = *s.real_margin < o.pay_floor ? s.under_floor_checks + 1 : 0;
    if (hashrate > 0 && !s.measured) {
      s.measured = true;
      const double ths = hashrate / 1e12;
      lines.push_back(fmt::format(
          "MEASURED on OctaSpace: machine {} ({}) with {}: {:.1f} TH/s at Kryptex (30-min "
          "average), {:.2f} TH/s per GPU · real pay {:+.1f}% on its price",
          s.node, gpu_summary_text(s.gpus, s.models, s.model),
          s.miner.empty() ? std::string("an unrecorded miner") : s.miner, ths,
          ths / std::max<uint32_t>(s.gpus, 1), *s.real_margin * 100));
    }
  }
  for (std::string& line : lines) octa_note_event(o, now, std::move(line), false);
}

// ---- stops ----

// The shared stops' view of the held sessions, the pending ones and the unclear rentals.
class SessionStops final : public GpuStopParts {
 public:
  explicit SessionStops(Pass& p) : p_(p) {}
  bool list_fresh() const override { return sessions_fresh(p_.o, p_.now); }
  size_t listed() const override { return p_.o.sessions.size(); }
  std::string listed_id(size_t position) const override { return p_.o.sessions[position].id; }
  bool unlisted() const override { return !p_.o.pending.empty(); }
  std::optional<std::string> fork_stuck(size_t position) const override {
    const OctaSession& s = p_.o.sessions[position];
    if (std::none_of(s.models.begin(), s.models.end(),
                     [](const GpuModelGroup& g) { return card_stops_at_fork(g.model); }))
      return std::nullopt;
    return s.model;
  }
  Task<void> stop_listed(size_t position, std::string why) override {
    const OctaCall call = p_.call();
    co_await octa_stop_machine(call, position, std::move(why), false, p_.now);
  }
  Task<void> stop_unlisted(std::string why) override {
    const OctaCall call = p_.call();
    co_await octa_stop_session(call, std::move(why), p_.now);
  }
  // It may run unlisted: the kill switch stops it once OctaSpace lists it.
  std::optional<std::string> kill_wait() const override {
    if (p_.o.unclear.empty()) return std::nullopt;
    return gpu_kill_wait_text(
        kOctaPassWords,
        fmt::format("the rental of machine {} (unclear answer)", p_.o.unclear.front().node));
  }
  void save() override { (void)save_octa_state(p_.o); }

 private:
  Pass& p_;
};

// True when the pass ends here.
Task<bool> stops(Pass& p) {
  OctaState& o = p.o;
  GpuCommon& gpu = p.w.state;
  const int64_t now = p.now;
  SessionStops parts(p);
  co_await gpu_resend_stops(parts, o.stops, now);
  if (co_await gpu_kill_stop(kOctaPassWords, parts, o.stops, gpu.kill_reason, o.status, now))
    co_return true;
  const bool cap_reached = !o.sessions.empty() && octa_today_spend(o, now) >= o.max_usd_day;
  const std::function<std::string()> cap_why = [&o, now] {
    return fmt::format(
        "today's OctaSpace charges ${:.2f} reached your ${:.2f} daily cap (ZORV_OCTA_MAX_USD_DAY)",
        octa_today_spend(o, now), o.max_usd_day);
  };
  if (co_await gpu_cap_stop(parts, o.stops, o.books, cap_reached, cap_why, now)) co_return true;
  const bool prl = gpu.rent.coin == "PRL";
  co_return co_await gpu_fork_stop(parts, o.stops, prl, gpu, now);
}

struct StopReason {
  std::string text;
  bool block = true;
};

std::optional<StopReason> guard_one(const Pass& p, OctaSession& s) {
  const int64_t now = p.now;
  if (ready(s) && !s.ready_since) s.ready_since = now;
  s.expected_margin = octa_node_margin(p.w.state, s.models, s.usd_hour, now);
  if (ready(s) && s.expected_margin && *s.expected_margin < 0) {
    if (!s.below_break_even_since) s.below_break_even_since = now;
  } else {
    s.below_break_even_since.reset();
  }
  if (!ready(s)) {
    int64_t start = s.started_at;
    if (start < 1) {
      const auto seen = p.o.first_seen.find(s.id);
      start = seen != p.o.first_seen.end() ? seen->second : now;
    }
    if (now - start > 1199)
      return StopReason{
          fmt::format("still starting {} min after it was rented (the host never started it)",
                      (now - start) / 60)};
  }
  const int64_t ready_for = s.ready_since ? now - *s.ready_since : 0;
  if (s.ready_since && ready_for >= 1500 && s.gpu_hashrate && *s.gpu_hashrate == 0)
    return StopReason{fmt::format("{} from worker '{}' after {} min",
                                  s.ever_hashed
                                      ? "no shares at Kryptex for the last 30 min"
                                      : "never any hash at Kryptex (the host may not allow mining)",
                                  s.worker, ready_for / 60)};
  if (s.under_floor_checks >= 2)
    return StopReason{
        fmt::format("Kryptex really paid {:+.1f}% on its price, under your {:+.1f}% floor "
                    "(ZORV_OCTA_PAY_FLOOR_PCT)",
                    s.real_margin.value_or(0) * 100, p.o.pay_floor * 100)};
  if (s.below_break_even_since && now - *s.below_break_even_since >= 900)
    return StopReason{
        "the profit window closed: below break-even for 15 min at Kryptex's current rates", false};
  return std::nullopt;
}

// True when the pass ends here: at most one guard stop a pass.
Task<bool> guard(Pass& p) {
  for (size_t i = 0; i < p.o.sessions.size(); ++i) {
    // A stop OctaSpace took is sent again by the stops until the list no longer shows it.
    if (p.o.stops.sent.contains(p.o.sessions[i].id)) continue;
    std::optional<StopReason> stop = guard_one(p, p.o.sessions[i]);
    if (!stop) continue;
    const OctaCall call = p.call();
    co_await octa_stop_machine(call, i, stop->text, stop->block, p.now);
    co_return true;
  }
  co_return false;
}

// ---- renting ----

double held_usd_hour(const OctaState& o) {
  double sum = 0;
  for (const OctaSession& s : o.sessions) sum += s.usd_hour;
  return sum;
}

std::optional<std::string> gate_text(Pass& p, const OctaNodeOffer* offer) {
  OctaState& o = p.o;
  const int64_t now = p.now;
  if (o.run_pause)
    return fmt::format("paused for this run: {} - check {}", *o.run_pause, kOctaConsoleHost);
  if (o.memory_hold) return venue_memory_hold_status(*o.memory_hold, "OctaSpace");
  if (!o.autorent) return "auto-rent off (set ZORV_OCTA_AUTORENT=1)";
  if (o.sessions.size() >= o.max_rentals)
    return fmt::format("all {} machine slots in use", o.max_rentals);
  if (o.creates.size() >= o.max_rentals_day)
    return fmt::format("daily limit reached ({} new rentals in 24 h)", o.creates.size());
  const int64_t last_create = o.creates.empty() ? 0 : o.creates.back();
  if (now < o.next_rental_at || (!o.creates.empty() && now - last_create < 60))
    return "next rental in a moment";
  if (!o.pending.empty()) {
    o.sessions_tried_at = 0;
    return "confirming the last rental shows in your OctaSpace sessions";
  }
  // A rental OctaSpace may have made holds a slot and spends, listed or not.
  if (!o.unclear.empty()) {
    const OctaUnclear& u = o.unclear.front();
    return fmt::format(
        "waiting for OctaSpace to list the rental of machine {} (unclear answer {} min ago) "
        "before renting more, for a day at most",
        u.node, std::max<int64_t>(now - u.at, 0) / 60);
  }
  if (!sessions_fresh(o, now) || o.sessions_read_at <= last_create) {
    o.sessions_tried_at = 0;
    return "confirming your OctaSpace sessions before renting";
  }
  if (!o.balance_usd || now - o.balance_at > 120)
    return "can't read your OctaSpace balance, so no new rentals";
  if (*o.balance_usd < o.min_credit_usd)
    return fmt::format(
        "balance ${:.2f} is under your ${:.2f} floor - add credit on OctaSpace to "
        "rent",
        *o.balance_usd, o.min_credit_usd);
  const double spend = octa_today_spend(o, now);
  if (spend >= o.max_usd_day)
    return fmt::format("today's charges ${:.2f} reached your ${:.2f} daily cap", spend,
                       o.max_usd_day);
  if (!offer) return fmt::format("no machine clears {:+}% right now", o.min_margin * 100);
  if (spend + held_usd_hour(o) + offer->usd_hour > o.max_usd_day)
    return fmt::format(
        "best machine ({}, ${:.3f}/h) would pass your ${:.2f} daily cap within the "
        "hour",
        gpu_summary_text(offer->gpus, offer->models, offer->model), offer->usd_hour, o.max_usd_day);
  if (*o.balance_usd - offer->usd_hour < o.min_credit_usd)
    return fmt::format("balance too low for the best machine's first hour above your ${:.2f} floor",
                       o.min_credit_usd);
  return std::nullopt;
}

Task<void> rent(Pass& p, const OctaNodeOffer offer, const std::string& beginning) {
  OctaState& o = p.o;
  const int64_t now = p.now;
  const std::string worker = octa_worker_name(offer.node);
  const bool one_miner =
      std::all_of(offer.models.begin(), offer.models.end(),
                  [](const GpuModelGroup& g) { return card_takes_onezerominer(g.model); });
  auto script = container_start_script(one_miner ? offer.model : "mixed", *p.account, worker,
                                       digests_in_use());
  if (!script) {
    o.status = beginning + "not rented: " + script.error();
    co_return;
  }
  const std::string gpus = gpu_summary_text(offer.gpus, offer.models, offer.model);
  Json body = octa_rental_body(offer.node, worker, script->label, script->script);
  // Counted, and held as possibly made, before it is sent: a crash before the answer leaves it
  // waiting to be listed.
  o.creates.push_back(now);
  o.unclear.push_back(OctaUnclear{offer.node, now});
  if (auto saved = save_octa_state(o); !saved) {
    o.creates.pop_back();
    o.unclear.pop_back();
    o.status = beginning + "not rented: ZORV can't save " + o.file + " (" + saved.error() +
               "), so it sends nothing";
    co_return;
  }
  if (auto intent = append_order_intent("octa", "rent", offer.node,
                                        Json{{"worker", worker},
                                             {"gpus", offer.gpus},
                                             {"usd_hour", offer.usd_hour},
                                             {"max_usd_day", o.max_usd_day}});
      !intent) {
    o.creates.pop_back();
    o.unclear.pop_back();
    (void)save_octa_state(o);
    o.status = beginning + "not rented: ZORV's audit log can't be written (" + intent.error() +
               "), so it sends nothing";
    co_return;
  }
  const OctaCall call = p.call();
  const std::string url = octa_api_base() + "/services/compute";
  const std::string post = "POST";
  OctaAnswer answer = co_await octa_request(call, post, url, std::move(body));
  o.sessions_read_at = 0;
  o.sessions_tried_at = 0;
  const OctaRentalOutcome outcome = answer ? octa_rental_outcome(answer->status, answer->body, o)
                                           : octa_rental_outcome(std::nullopt, Json(), o);
  if (outcome != OctaRentalOutcome::kUnclear) o.unclear.pop_back();
  if (outcome == OctaRentalOutcome::kAccepted) {
    const std::string id = *octa_rental_id(answer->body);
    o.pending.push_back(OctaPending{id, now, terms_of(offer)});
    (void)save_octa_state(o);
    // The session's id in the chain: a memory rebuilt from it still knows the session pending.
    (void)append_audit_record("ORDER_CREATE",
                              Json{{"venue", "octa"}, {"node", offer.node}, {"session", id}}, true);
    octa_note_event(
        o, now,
        fmt::format("ZORV RENTED on OctaSpace: machine {} · {} · ${:.3f}/h (expected {:+.1f}%) · "
                    "mining {} to Kryptex as '{}' with {}{} · session {}",
                    offer.node, gpus, offer.usd_hour, offer.margin.value_or(0) * 100,
                    p.w.state.rent.coin, worker, script->label,
                    rental_cpu_xmr_enabled() ? " (CPU: Monero)" : "", id),
        true);
    o.status = beginning + fmt::format("rented machine {} · {}", offer.node, gpus);
    co_return;
  }
  if (outcome == OctaRentalOutcome::kUnclear) {
    o.next_rental_at = now + kOctaConfirmSecs;
    o.blocked.insert_or_assign(offer.node, now);
    (void)save_octa_state(o);
    const std::string error =
        answer ? fmt::format("HTTP {} {}", answer->status, octa_error_text(answer->body))
               : answer.error();
    octa_note_event(o, now,
                    fmt::format("OctaSpace rental of machine {} ({}): unclear answer ({}). ZORV "
                                "never sends it again and rents nothing more until OctaSpace "
                                "lists it (a day at most); if it started, ZORV guards it as "
                                "usual.",
                                offer.node, gpus, error),
                    true);
    o.status = beginning + "checking an unclear rental answer";
    co_return;
  }
  const std::string message = octa_error_text(answer->body);
  if (ascii_lower(message).find("balance") == std::string::npos)
    o.blocked.insert_or_assign(offer.node, now);
  (void)save_octa_state(o);
  octa_note_event(o, now,
                  fmt::format("OctaSpace rental of machine {} ({}) refused: HTTP {} {}", offer.node,
                              gpus, answer->status, message),
                  false);
  o.status = beginning + "last attempt refused: " + message;
}

Task<void> renting(Pass& p) {
  OctaState& o = p.o;
  const std::string beginning = octa_status_beginning(o, p.now);
  if (auto gate = gpu_rent_gate(kOctaPassWords, p.w, p.account, p.live, p.w.state.rent.coin,
                                octa_pause_text(o), p.now)) {
    o.status = beginning + *gate;
    co_return;
  }
  mirror_octa_market(p.w.octa, p.w.market);
  const OctaNodeOffer* chosen = best_octa_node(o.offers, p.w.state, p.w.market, p.now);
  if (auto gate = gate_text(p, chosen)) {
    o.status = beginning + *gate;
    co_return;
  }
  co_await rent(p, *chosen, beginning);
}

// ---- the pass ----

// The opening both passes share; false without a key.
bool pass_opening(Pass& p) {
  OctaState& o = p.o;
  const int64_t now = p.now;
  if (!o.loaded) load_octa_settings(p.w);
  recheck_octa_memory(o, now);
  if (!o.api_key) {
    o.status = std::string(kOctaNoKeyStatus);
    return false;
  }
  std::erase_if(o.blocked, [&](const auto& e) { return now - e.second >= kBlockSecs; });
  std::erase_if(o.creates, [&](int64_t t) { return now - t > 86'399; });
  return true;
}

// The session list when due; false when it could not be read.
Task<bool> sessions_when_due(Pass& p) {
  if (p.now - p.o.sessions_tried_at < kOctaReadGapSecs) co_return true;
  co_return co_await read_account(p);
}

Task<void> octa_pass(Pass& p) {
  OctaState& o = p.o;
  OctaLinks& w = p.w;
  const int64_t now = p.now;
  if (!pass_opening(p)) co_return;
  p.account = co_await gpu_pass_start(w, now);
  if (!co_await sessions_when_due(p)) co_return;
  if (o.account_due) co_await read_market(p);
  co_await pay_checks(p);
  update_octa_auto(w.state, w.octa, w.market, now);
  w.refresh_hold();
  if (co_await stops(p)) co_return;
  if (co_await guard(p)) co_return;
  co_await renting(p);
}

}  // namespace

// ---- pure steps ----

std::string octa_worker_name(std::string_view node) {
  std::string out = "o";
  for (char c : node) {
    if (out.size() > 30) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool octa_paused_setting() { return env_flag_one("ZORV_OCTA_PAUSED"); }

std::optional<std::string> octa_pause_text(const OctaState& o) {
  return gpu_pause_text(kOctaPassWords, octa_paused_setting(), o.auto_status);
}

double octa_today_spend(const OctaState& o, int64_t now) {
  const int64_t today = utc_day_of(now);
  const double booked = o.books.day == today ? o.books.cost_usd : 0.0;
  const double drop = o.balance_day == today && o.balance_latest
                          ? std::max(0.0, o.balance_day_total - *o.balance_latest)
                          : 0.0;
  return std::max(std::isfinite(booked) ? booked : 0.0, std::isfinite(drop) ? drop : 0.0);
}

double octa_loss_cap_day(const OctaState& o, double btc_usd, int64_t now) {
  const int64_t today = utc_day_of(now);
  const double credit = o.books.day == today ? o.books.credit_usd : 0.0;
  return usd_day_figure(UsdDayBook{today, credit - octa_today_spend(o, now)}, today, btc_usd);
}

std::string octa_status_beginning(const OctaState& o, int64_t now) {
  if (o.sessions.empty()) return {};
  const size_t mining =
      static_cast<size_t>(std::count_if(o.sessions.begin(), o.sessions.end(), ready));
  return fmt::format(
      "{} machine(s): {} mining, {} starting · ${:.3f}/h · today ${:.2f} of ${:.2f} · ",
      o.sessions.size(), mining, o.sessions.size() - mining, held_usd_hour(o),
      octa_today_spend(o, now), o.max_usd_day);
}

void accrue_octa_books(const GpuCommon& gpu, OctaState& o, int64_t now) {
  VenueDayBooks& b = o.books;
  const int64_t today = utc_day_of(now);
  if (b.day != today) {
    roll_venue_books(b, now);
    o.charges.clear();
  }
  const int64_t day_start = today * kDay;
  for (const OctaSession& s : o.sessions) {
    const auto mark = o.charges.find(s.id);
    const double rise = mark != o.charges.end()     ? std::max(0.0, s.charged_usd - mark->second)
                        : s.started_at >= day_start ? s.charged_usd
                                                    : 0.0;
    b.cost_usd += rise;
    o.charges.insert_or_assign(s.id, s.charged_usd);
  }
  if (o.charges.size() > 2000)
    std::erase_if(o.charges, [&](const auto& e) {
      return std::none_of(o.sessions.begin(), o.sessions.end(),
                          [&](const OctaSession& s) { return s.id == e.first; });
    });
  const int64_t elapsed = gpu_books_span(b, now);
  const double share = static_cast<double>(elapsed) / kDay;
  const bool xmr_known = o.xmr_usd_per_hash_day && o.xmr_at > 0 && now - o.xmr_at <= kXmrFreshSecs;
  for (OctaSession& s : o.sessions) {
    if (!ready(s)) continue;
    if (s.gpu_hashrate && *s.gpu_hashrate > 0)
      if (const std::optional<double> value = card_usd_per_hash_day(gpu, s.model)) {
        const double earned = *s.gpu_hashrate * *value * share;
        if (std::isfinite(earned)) {
          b.credit_usd += earned;
          s.credited_usd += earned;
        }
      }
    if (s.xmr_usd_day && *s.xmr_usd_day > 0 && xmr_known) {
      const double earned = *s.xmr_usd_day * share;
      if (std::isfinite(earned)) {
        b.credit_usd += earned;
        s.credited_usd += earned;
      }
    }
  }
  (void)save_octa_state(o);
}

void update_octa_auto(const GpuCommon& gpu, OctaState& o, OctaMarket& market, int64_t now) {
  mirror_octa_market(o, market);
  std::optional<double> best;
  for (const OctaNodeOffer& offer : o.offers)
    if (octa_node_allowed(gpu, market, offer, now) && offer.margin &&
        (!best || *offer.margin > *best))
      best = offer.margin;
  const bool fresh = o.offers_at > 0 && now - o.offers_at <= 120 && gpu_btc_fresh(gpu, now);
  if (auto_offer_reason(o.auto_status, "OctaSpace", best.has_value(), best.value_or(0), o.offers_at,
                        fresh, o.min_margin, 2)) {
    const AutoStatus& a = o.auto_status;
    const std::string_view word = a.armed ? (o.had_sessions ? "acting" : "armed") : "waiting";
    const std::string line =
        fmt::format("AUTO: {} - {}", word,
                    a.reason.empty() ? std::string("waiting for the first reading") : a.reason);
    if (a.armed)
      octa_note_event(o, now, "OctaSpace LOCKED ON · " + line, true);
    else
      octa_note_event(o, now, "OctaSpace " + line, false);
  }
  o.had_sessions = !o.sessions.empty();
  o.auto_status.acting = o.had_sessions;
}

void mirror_octa_market(const OctaState& o, OctaMarket& m) {
  m.offers = o.offers;
  m.sessions = o.sessions;
  m.blocked = o.blocked;
  m.max_gpus = o.max_gpus;
  m.min_margin = o.min_margin;
}

void mirror_octa_venue(GpuVenue& venue, const OctaState& o) {
  venue.has_key = o.api_key.has_value();
  venue.loaded = o.loaded;
  venue.listed_at = o.listed_at;
  venue.status = o.status;
  venue.events = o.events.recent;
  venue.rentals.clear();
  for (const OctaSession& s : o.sessions)
    venue.rentals.push_back(GpuRental{s.id, s.model, static_cast<int64_t>(s.gpus)});
  // A rental asked for and not listed yet is guarded too, even with OctaSpace switched off.
  for (const OctaPending& e : o.pending) venue.rentals.push_back(GpuRental{e.id, "", 0});
}

Json octa_rental_body(std::string_view node, std::string_view worker, std::string_view miner,
                      std::string_view script) {
  Json envs = Json::object();
  envs["ZORV_MINER"] = std::string(miner);
  envs["ZORV_RENTAL"] = std::string(kOctaRentalTagPrefix) + std::string(worker);
  Json body = Json::object();
  body["disk_size"] = 20;
  body["entrypoint"] = "sleep infinity";
  body["envs"] = std::move(envs);
  body["image"] = std::string(kOctaImage);
  body["node_number"] = std::string(node);
  body["startup_script"] = std::string(script);
  return body;
}

OctaRentalOutcome octa_rental_outcome(std::optional<uint16_t> status, const Json& answer,
                                      const OctaState& o) {
  const std::optional<std::string> id = octa_rental_id(answer);
  // An id the account already had names no new rental.
  const bool known = id && (std::any_of(o.sessions.begin(), o.sessions.end(),
                                        [&](const OctaSession& s) { return s.id == *id; }) ||
                            std::any_of(o.pending.begin(), o.pending.end(),
                                        [&](const OctaPending& e) { return e.id == *id; }));
  const bool refusal_said = status && !success(*status) && !octa_error_text(answer).empty();
  switch (answer_class(status, id && !known, refusal_said)) {
    case AnswerClass::kAnswer:
      return OctaRentalOutcome::kAccepted;
    case AnswerClass::kRefusal:
      return OctaRentalOutcome::kRefused;
    case AnswerClass::kUnclear:
      break;
  }
  return OctaRentalOutcome::kUnclear;
}

void set_octa_miner_digests_for_tests(const MinerDigests* digests) { g_digests = digests; }

void load_octa_settings(OctaLinks& w) {
  load_octa_settings(w.octa, now_unix());
  w.block.has_key = w.octa.api_key.has_value();
  w.block.loaded = true;
}

Task<void> octa_pass(OctaLinks w, int64_t now, bool live) {
  Pass p{w, w.octa, now, live, std::nullopt};
  co_await octa_pass(p);
  SessionStops parts(p);
  gpu_stops_waiting_status(kOctaPassWords, parts, w.octa.stops, w.octa.status);
  mirror_octa_market(w.octa, w.market);
  mirror_octa_venue(w.block, w.octa);
}

Task<void> octa_stops_first(OctaLinks w, int64_t now) {
  Pass p{w, w.octa, now, false, std::nullopt};
  if (pass_opening(p) && co_await sessions_when_due(p)) {
    w.refresh_hold();
    (void)co_await stops(p);
  }
  mirror_octa_market(w.octa, w.market);
  mirror_octa_venue(w.block, w.octa);
}

}  // namespace zorv
