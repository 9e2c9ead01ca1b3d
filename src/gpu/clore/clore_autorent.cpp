#include "gpu/clore/clore_autorent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/hosts.hpp"
#include "gpu/clore/clore_guard.hpp"
#include "gpu/clore/clore_pass.hpp"
#include "gpu/clore/clore_records.hpp"
#include "gpu/clore/clore_window.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/gpu_pass.hpp"
#include "market/pool.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr int64_t kSkipSecs = 21'600;
constexpr int64_t kDaySecs = 86'400;
constexpr double kSats = 100'000'000.0;

bool guarded_server(const CloreVenue& v, int64_t server) {
  return std::ranges::any_of(v.orders, [&](const CloreOrder& o) { return o.server == server; });
}

bool skipped(const CloreVenue& v, int64_t server, int64_t now) {
  const auto it = v.skip.find(server);
  return it != v.skip.end() && now - it->second < kSkipSecs;
}

}  // namespace

RivalWar rival_war_blocks(const CloreVenue& v, const CloreOffer& o, double min_margin,
                          int64_t now) {
  const double p = o.btc_day;
  RivalWar war{false, o.margin};
  if (!(p > 0)) return war;
  const double rate = static_cast<double>(o.gpus) * o.usd_day_gpu / p;
  const auto it = v.rivals.find(o.server);
  if (it == v.rivals.end()) return war;
  const RivalSighting& r = it->second;
  if (!(rate > 0) || now - r.last_ts > 604'800 || !(r.max_usd > 0)) return war;
  const double beat = r.max_usd / rate * 1.01;
  war.margin = (o.margin + 1) * p / std::max(beat, p) - 1;
  war.blocked = min_margin > war.margin;
  return war;
}

std::optional<CloreOffer> first_rentable_clore_offer(const GpuCommon& state,
                                                     const CloreVenue& clore, int64_t now) {
  const CloreVenue& v = clore;
  for (const CloreOffer& o : v.offers)
    if (o.ok && o.margin > 0 && !guarded_server(v, o.server) && !v.pending.contains(o.server) &&
        !rival_war_blocks(v, o, state.rent.min_margin, now).blocked)
      return o;
  return std::nullopt;
}

std::optional<std::string> clore_rent_block_text(std::string_view coin, bool kryptex_pool,
                                                 bool has_template) {
  if (coin == "AUTO")
    return "paused: ZORV_CLORE_COIN=AUTO - ZORV rents only for one fixed coin it can check at "
           "Kryptex (PRL is the default)";
  if (!kryptex_pool)
    return "paused: your pool is not Kryptex, so ZORV can't check that a Clore rental sends "
           "shares - no new rentals";
  if (!has_template)
    return "waiting: add ZORV_HIVE_RIG_ID, ZORV_HIVE_RIG_PASSWORD and ZORV_HIVE_FARM_HASH to "
           "zorv.env (ZORV encrypts them)";
  return std::nullopt;
}

std::optional<std::string> clore_rent_block_reason(const GpuCommon& state,
                                                   const CloreVenue& clore) {
  return clore_rent_block_text(state.rent.coin, kryptex_account().has_value(), clore.has_template);
}

bool clore_server_skipped(const GpuCommon& state, const CloreVenue& clore, int64_t server,
                          int64_t now) {
  return skipped(clore, server, now);
}

double committed_sats_day(const CloreVenue& v) {
  double btc = 0;
  for (const CloreOrder& o : v.orders) btc += o.bid_btc_day;
  for (const auto& [server, p] : v.pending) btc += p.price;
  return btc * kSats;
}

void forget_rental_request(CloreAgent& a, int64_t server, int64_t at, int64_t now,
                           bool keep_attempt) {
  CloreMemory& m = a.memory;
  if (const auto it = std::find(m.creates.rbegin(), m.creates.rend(), at);
      it != m.creates.rend() && !keep_attempt)
    m.creates.erase(std::next(it).base());
  m.pending.erase(server);
  std::erase(m.claims, CreateClaim{server, at});
  save_clore_state(m, now);
}

namespace {

// Names the servers a slot is held for, so the operator can look them up.
std::string pending_servers_text(const CloreMemory& m) {
  std::string servers;
  for (const auto& [server, p] : m.pending)
    servers += fmt::format("{}#{}", servers.empty() ? "" : ", ", server);
  return fmt::format(" ({} waiting for Clore to list it: server {})", m.pending.size(), servers);
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> oldest_pending_rental(const CloreMemory& m) {
  std::optional<std::pair<int64_t, int64_t>> oldest;
  for (const auto& [server, p] : m.pending)
    if (!oldest || p.at < oldest->second) oldest = std::pair{server, p.at};
  return oldest;
}

namespace {

// The request that holds every new rental until Clore lists it, named.
std::optional<std::string> pending_wait_text(const CloreMemory& m, int64_t now) {
  const auto oldest = oldest_pending_rental(m);
  if (!oldest) return std::nullopt;
  return fmt::format(
      "armed · waiting for Clore to list it: server #{} requested {} min ago - no new rental "
      "until it shows up (or {} min pass)",
      oldest->first, std::max<int64_t>(now - oldest->second, 0) / 60,
      m.pending.at(oldest->first).life() / 60);
}

}  // namespace

void lend_clore_rent_marks(CloreVenue& v, const CloreAgent& a) {
  v.pending = a.memory.pending;
  v.skip = a.memory.skip;
  v.rivals = a.memory.rivals;
  v.rented_prices = a.market.rented_prices;
  v.own_gpus = a.market.own_gpus;
  v.balance_btc = a.rent.clore_balance;
  v.hashrate_30m = a.rent.clore_worker_rate;
  // A template learned from an order counts as much as one from the settings.
  v.has_template = a.hive_template.has_value();
}

namespace {

constexpr std::string_view kCantWrite =
    "paused: ZORV can't write its Clore memory file - no new rentals";

struct Pass {
  CloreLinks& w;
  int64_t now;
  CloreAgent& a = w.clore;
  CloreMemory& m = a.memory;
  CloreVenue& v = w.venue;

  void say(std::string text) {
    v.rent_status = std::move(text);
    v.auto_text = v.rent_status;
  }
  void event(std::string text, bool alert) { push_venue_event(v, now, std::move(text), alert); }

  // The hold and the live switch, read again after a pause.
  bool held() {
    w.refresh_hold();
    if (w.state.hold_reason) {
      say(gpu_hold_text(*w.state.hold_reason));
      return true;
    }
    if (!w.clore_live) {
      say(std::string(kCloreWatchPaused));
      return true;
    }
    return false;
  }

  // The request is on disk exactly as the memory holds it.
  bool on_disk() const {
    return !m.write_hold && m.state_path && m.last_written_text == write_json(clore_state_json(m));
  }

  std::optional<std::string> gate_text();
  Task<void> balance();
  Task<void> send(CloreOffer offer, double price, double committed, Json body);
  void log_create(int64_t server, double price, const Json& summary,
                  const ClorePostResult& result) const;
};

std::optional<std::string> Pass::gate_text() {
  const CloreVenue& cv = v;
  const size_t slots = m.pending.size() + cv.orders.size();
  if (slots >= a.max_rentals)
    return fmt::format("armed · {} of {} rental slot(s) in use{}", slots, a.max_rentals,
                       m.pending.empty() ? std::string() : pending_servers_text(m));
  if (m.creates.size() >= a.max_creates_day)
    return fmt::format("armed · daily limit reached ({} new rentals in 24 h)", m.creates.size());
  if (!m.creates.empty() && now - m.creates.back() <= 599)
    return fmt::format("armed · cooling down {} min after the last rental",
                       (m.creates.back() + 600 - now) / 60 + 1);
  if (auto waiting = pending_wait_text(m, now)) return waiting;
  if (now - cv.read_at > 120) return std::string("armed · waiting for fresh marketplace data");
  return std::nullopt;
}

}  // namespace

std::string clore_passed_on_text(const GpuCommon& state, const CloreVenue& clore,
                                 const CloreAgent& a, double committed, int64_t now) {
  const CloreVenue& v = clore;
  const auto it = std::ranges::find_if(
      v.offers, [&](const CloreOffer& o) { return o.ok && o.margin >= a.min_margin; });
  if (it == v.offers.end()) return "armed · no server clears your rules and limits right now";
  const CloreOffer& o = *it;
  const double sats = o.btc_day * kSats;
  std::string why;
  if (auto fork = clore_fork_ready_verdict(state, o.model, now))
    why = fmt::format("{} - no new rentals", *fork);
  else if (!o.checked)
    why = "its live bid list is not confirmed yet";
  else if (o.gpus > static_cast<int64_t>(a.max_gpus))
    why = fmt::format("{} GPUs is over your {}-GPU cap", o.gpus, a.max_gpus);
  else if (sats > a.max_sats_day)
    why = fmt::format("{:.0f} sats/day is over your per-rental cap", sats);
  else if (sats + committed > a.budget_sats_day)
    why = "it would exceed your daily budget";
  else if (skipped(v, o.server, now))
    why = "it is on a 6 h cool-off after a lost war";
  else if (guarded_server(v, o.server))
    why = "you already hold it";
  else if (rival_war_blocks(v, o, state.rent.min_margin, now).blocked)
    why =
        "a rival has paid more there before, so winning it would cost more than it earns (ZORV "
        "refuses losing wars)";
  else
    why = "a limit blocked it";
  return fmt::format("armed · passed on #{} ({:+.0f}% net): {}", o.server, o.margin * 100, why);
}

namespace {

Task<void> Pass::balance() {
  a.rent.clore_balance_read_at = now;
  a.rent.clore_balance.reset();
  const CloreCall call{*w.http, a.api_key};
  std::string path = "/v1/wallets";
  const auto answer = co_await clore_get(call, std::move(path));
  if (answer && answer->status >= 200 && answer->status <= 299)
    if (const std::optional<Json> body = parse_json(answer->body))
      a.rent.clore_balance = clore_bitcoin_balance(*body);
  v.balance_btc = a.rent.clore_balance;
}

void Pass::log_create(int64_t server, double price, const Json& summary,
                      const ClorePostResult& r) const {
  bool returned = false;
  if (r.body && r.body->is_object())
    returned = r.body->contains("order_id") || r.body->contains(Json::json_pointer("/order/id"));
  const Json line{{"answer", r.body ? *r.body : Json()},
                  {"order_id_returned", returned},
                  {"price", price},
                  {"sent", summary},
                  {"server", server},
                  {"ts", now}};
  (void)append_to_file(std::string(kCloreCreateLogFile), write_json(line) + "\n", true);
}

Task<void> Pass::send(CloreOffer o, double price, double committed, Json body) {
  const std::string model = clore_outside_text(o.model);
  const int64_t server = o.server;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::chrono::nanoseconds pause =
        attempt == 0 ? a.rent.write_pause : std::max(a.rent.write_pause, a.rent.create_gap);
    co_await sleep_real(pause);
    if (held()) co_return;
    body["spotprice"] = price;
    // Written ahead: a request that is not on disk is never sent.
    m.creates.push_back(now);
    m.pending[server] = PendingRental{.at = now,
                                      .price = price,
                                      .margin = o.margin,
                                      .gpus = static_cast<uint32_t>(std::max<int64_t>(o.gpus, 0)),
                                      .model = model,
                                      .unclear = true};
    m.claims.push_back(CreateClaim{server, now});
    save_clore_state(m, now);
    if (!on_disk()) {
      forget_rental_request(a, server, now, now);
      say(std::string(kCantWrite));
      co_return;
    }
    lend_clore_rent_marks(v, a);
    const CloreCall call{*w.http, a.api_key};
    std::string path = "/v1/create_order";
    CloreIntent intent = clore_create_intent(server, price);
    const auto sent = co_await clore_post_intended(call, std::move(path), body, std::move(intent));
    if (!sent) {
      forget_rental_request(a, server, now, now);
      lend_clore_rent_marks(v, a);
      say(fmt::format("paused: {} - no new rentals", sent.error().text));
      co_return;
    }
    const ClorePostResult& result = *sent;
    clore_create_record(server, price, result.answer);
    log_create(server, price, clore_create_summary(body), result);
    if (const auto* accepted = std::get_if<CloreAccepted>(&result.answer)) {
      m.pending[server].unclear = false;
      if (const std::optional<int64_t> id = clore_answer_order_id(accepted->answer);
          id && *id >= 1) {
        m.own.insert(*id);
        std::erase(m.claims, CreateClaim{server, now});
      }
      save_clore_state(m, now);
      a.guard.orders_read = 0;
      say(fmt::format("requested server #{} - waiting for Clore to list the order", server));
      event(fmt::format("Clore: ZORV requested server #{} ({}x {}) on spot at {:.8f} BTC/day "
                        "({:.0f} sats), expected +{:.0f}% net. Waiting for Clore to list the "
                        "order.",
                        server, o.gpus, model, price, price * kSats, o.margin * 100),
            false);
      co_return;
    }
    if (std::holds_alternative<CloreUnclear>(result.answer)) {
      a.guard.orders_read = 0;
      say(fmt::format(
          "unclear answer from Clore for server #{} - re-reading your orders before anything "
          "else",
          server));
      event(fmt::format("Clore: ZORV asked to rent server #{} at {:.8f} BTC/day ({:.0f} sats) "
                        "but got no clear answer. It may be rented: ZORV counts it as rented, "
                        "rents nothing else until your Clore orders show what happened, and "
                        "never asks twice. If in doubt, look at My Orders on {}.",
                        server, price, price * kSats, kCloreWebHost),
            true);
      co_return;
    }
    const CloreCreateMeaning meaning = clore_create_meaning(result.answer);
    if (meaning == CloreCreateMeaning::kBusy) {
      // Turned away unread: the request still counts for the day and the cool-down, so the
      // server is asked again at a later pass, never twice in one.
      forget_rental_request(a, server, now, now, true);
      lend_clore_rent_marks(v, a);
      say(fmt::format("armed · Clore is busy (code {}) - server #{} is asked again at a later pass",
                      kCloreBusyCode, server));
      co_return;
    }
    forget_rental_request(a, server, now, now);
    if (attempt == 0 && meaning == CloreCreateMeaning::kAtMinimum) {
      const double candidate = ceil_sats(*std::get<CloreRefused>(result.answer).min_price);
      const double ceiling = (o.margin + 1) * o.btc_day / (a.min_margin + 1);
      if (candidate <= ceiling && candidate * kSats <= a.max_sats_day &&
          candidate * kSats + committed <= a.budget_sats_day) {
        price = candidate;
        continue;
      }
    }
    m.skip[server] = now;
    lend_clore_rent_marks(v, a);
    const std::string text = clore_outside_text(clore_answer_text(result.answer));
    say(fmt::format("armed · Clore refused server #{} ({})", server, text));
    event(fmt::format("Clore: auto-rent of server #{} was refused ({}). ZORV skips that server "
                      "for 6 h.",
                      server, text),
          false);
    co_return;
  }
}

}  // namespace

Task<void> clore_autorent(CloreLinks& w, int64_t now) {
  Pass pass{w, now};
  CloreAgent& a = pass.a;
  CloreMemory& m = pass.m;
  CloreVenue& v = pass.v;
  GpuCommon& s = w.state;
  if (!a.api_key) co_return;
  lend_clore_rent_marks(v, a);
  if (!a.autorent) {
    pass.say("off (set ZORV_CLORE_AUTORENT=1 to let ZORV rent by itself)");
    co_return;
  }
  if (pass.held()) co_return;
  if (!a.guard.guard_active) {
    pass.say("armed · reading your orders first");
    co_return;
  }
  if (m.distrust_reason) {
    pass.say(fmt::format(
        "paused: ZORV's Clore memory ({}) is rebuilt from your Clore orders first - no new "
        "rentals",
        *m.distrust_reason));
    co_return;
  }
  if (m.write_hold) {
    save_clore_state(m, now);
    if (m.write_hold) {
      pass.say(std::string(kCantWrite));
      co_return;
    }
  }
  if (auto block = clore_rent_block_text(a.coin, kryptex_account().has_value(),
                                         a.hive_template.has_value())) {
    pass.say(std::move(*block));
    co_return;
  }
  // The AUTO state: two distinct fresh readings clearing the margin arm it.
  const std::optional<CloreOffer> best = first_rentable_clore_offer(s, v, now);
  // The guard's spot-book rate, or the explorer's price when that is newer (no order held).
  double btc_usd = a.guard.btc_usd_seen;
  int64_t btc_at = a.guard.btc_usd_seen_at;
  if (s.btc_usd > 0 && s.btc_at > btc_at) {
    btc_usd = s.btc_usd;
    btc_at = s.btc_at;
  }
  const bool fresh =
      v.read_at > 0 && now - v.read_at <= 120 && btc_usd > 0 && now - btc_at <= 1'800;
  const double needed = std::max(a.min_margin, 0.10);
  if (auto_offer_reason(v.auto_status, "Clore", best.has_value(),
                        best ? best->margin : std::numeric_limits<double>::quiet_NaN(), v.read_at,
                        fresh, needed, 2))
    pass.event("Clore " + auto_status_line(v.auto_status), false);
  v.auto_status.acting = !m.own.empty();
  if (std::optional<std::string> waiting = auto_waiting_line(v.auto_status)) {
    // A request Clore may have made names itself first: its server is no longer on offer, so
    // AUTO may wait for another.
    pass.say(pending_wait_text(m, now).value_or(std::move(*waiting)));
    co_return;
  }
  if (!a.hive_template) co_return;
  const Json hive = *a.hive_template;
  std::erase_if(m.creates, [&](int64_t at) { return now - at > kDaySecs - 1; });
  std::erase_if(m.skip, [&](const auto& entry) { return now - entry.second > kSkipSecs - 1; });
  lend_clore_rent_marks(v, a);
  if (std::optional<std::string> gate = pass.gate_text()) {
    pass.say(std::move(*gate));
    co_return;
  }

  const HttpClient& client = *w.http;
  co_await pearl_fork_height(s, now, client);
  const double committed = committed_sats_day(v);
  const auto chosen = std::ranges::find_if(v.offers, [&](const CloreOffer& o) {
    const double sats = o.btc_day * kSats;
    return o.ok && o.margin >= needed && o.checked && o.gpus <= int64_t{a.max_gpus} &&
           o.btc_day > 0 && sats <= a.max_sats_day && sats + committed <= a.budget_sats_day &&
           !skipped(v, o.server, now) && !v.pending.contains(o.server) &&
           !guarded_server(v, o.server) &&
           !rival_war_blocks(v, o, w.state.rent.min_margin, now).blocked &&
           !clore_fork_ready_verdict(s, o.model, now);
  });
  if (chosen == v.offers.end()) {
    pass.say(clore_passed_on_text(s, v, a, committed, now));
    co_return;
  }
  const CloreOffer offer = *chosen;
  if (!(a.rent.clore_balance && now - a.rent.clore_balance_read_at <= 60)) {
    co_await sleep_real(a.rent.write_pause);
    if (pass.held()) co_return;
    co_await pass.balance();
  }
  const double price = ceil_sats(offer.btc_day);
  if (!a.rent.clore_balance) {
    pass.say("armed · could not read your Clore balance");
    co_return;
  }
  const double balance = *a.rent.clore_balance;
  const double need = price * std::max(a.hold_hours, 1.0) / 24 * 1.05 + 0.0000003;
  if (balance < need) {
    pass.say(fmt::format(
        "armed · Clore balance {:.0f} sats is below the {:.0f} sats this rental needs - top up "
        "to rent",
        balance * kSats, need * kSats));
    if (now - a.rent.funds_note_at >= 3'600) {
      a.rent.funds_note_at = now;
      pass.event(
          fmt::format("FUNDS NEEDED · Clore: server #{} ({}x {}) clears your rules at {:.0f} "
                      "sats/day, expected +{:.0f}% net. It needs {:.0f} sats for its hold time; "
                      "your Clore balance is {:.0f} sats - top up at least {:.0f} sats and ZORV "
                      "rents automatically if it still qualifies.",
                      offer.server, offer.gpus, clore_outside_text(offer.model), price * kSats,
                      offer.margin * 100, need * kSats, balance * kSats,
                      ceil_sats(need - balance) * kSats),
          true);
    }
    co_return;
  }
  std::expected<Json, std::string> body = clore_create_body(offer.server, price, hive);
  if (!body) {
    pass.say(fmt::format(
        "paused: the rental template's {} is not what Clore takes (a text, or a map of texts) "
        "- fix the template; no new rentals",
        body.error()));
    co_return;
  }
  co_await pass.send(offer, price, committed, std::move(*body));
}

}  // namespace zorv
