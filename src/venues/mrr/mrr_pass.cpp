#include "venues/mrr/mrr_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "market/order_intent.hpp"
#include "market/pool.hpp"
#include "platform/numbers.hpp"
#include "records/audit.hpp"
#include "venues/mrr/mrr_venue.hpp"

namespace zorv::mrr {

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kRentalsGapSecs = 60;
constexpr int64_t kWorkerGapSecs = 120;
constexpr int64_t kProfileGapSecs = 600;
constexpr int64_t kBalanceGapSecs = 300;
constexpr int64_t kCooldownSecs = 600;
constexpr int64_t kFundsNoticeGapSecs = 3600;
constexpr int64_t kListFreshSecs = 300;
constexpr double kDeliveryFloor = 0.8;
constexpr double kPriceSlack = 1.0001;

std::string armed(std::string_view text) { return fmt::format("armed · {}", text); }

// Names the rental MRR may have made and does not list yet, for the gate that holds.
std::string unlisted_note(const MrrAgentSettings& a, int64_t now) {
  if (a.unlisted.empty()) return {};
  const MrrUnlistedRental& u = a.unlisted.front();
  const std::string more =
      a.unlisted.size() > 1 ? fmt::format(" (and {} more)", a.unlisted.size() - 1) : std::string();
  return fmt::format(
      " · counting the rental of rig {} that got no clear answer {} min ago{}: waiting for MRR "
      "to list it, for {} h at most",
      u.rig, std::max<int64_t>(now - u.at, 0) / 60, more, u.hours);
}

int64_t elapsed_since(int64_t now, int64_t last) {
  if (last <= 0 || now - last < 0) return 0;
  return std::min<int64_t>(now - last, 600);
}

std::optional<double> btc_confirmed(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object()) return std::nullopt;
  const Json* data = json_get(*answer, "data");
  const Json* btc = data && data->is_object() ? json_get(*data, "BTC") : nullptr;
  if (btc == nullptr || !btc->is_object()) return std::nullopt;
  return json_finite_number(json_get(*btc, "confirmed"));
}

// Paths and queries are literals, so the views outlive the request.
Task<std::optional<Json>> signed_get(MrrCall call, std::string_view path, std::string_view query) {
  std::string method = "GET";
  std::string path_text(path);
  std::string query_text(query);
  co_return co_await mrr_signed_request(call, std::move(method), std::move(path_text),
                                        std::move(query_text), std::nullopt);
}

// Step 4: the account's rentals, the day's charges and the under-delivery reports.
Task<void> read_rentals(MrrAgentSettings& a, MrrCall call, int64_t now) {
  a.last_rentals_read = now;
  const std::optional<Json> answer =
      co_await signed_get(call, "/rental", "?type=renter&history=0&limit=50");
  const Json* data = answer && answer->is_object() ? json_get(*answer, "data") : nullptr;
  const Json* list = data && data->is_object() ? json_get(*data, "rentals") : nullptr;
  if (list == nullptr || !list->is_array()) {
    a.rentals_read_failed = true;
    co_return;
  }
  a.rentals_read_failed = false;
  a.rentals_ok_nonce = a.last_nonce;
  std::vector<MrrRental> rentals = collect_mrr_rentals(*list);
  a.unreadable_rentals = list->size() - rentals.size();
  // A rental listed twice is one rental: it runs, accrues and is charged once.
  std::set<int64_t> seen;
  std::erase_if(rentals, [&](const MrrRental& r) { return !seen.insert(r.id).second; });
  const int64_t today = floor_div(now, kDaySeconds);
  for (const MrrRental& r : rentals) {
    if (!a.booked.insert(r.id).second) continue;
    // A rental first listed on the rig of one that went unanswered is that rental.
    if (const auto u = std::find_if(a.unlisted.begin(), a.unlisted.end(),
                                    [&](const MrrUnlistedRental& e) { return e.rig == r.rig_id; });
        u != a.unlisted.end()) {
      push_mrr_notice(a,
                      fmt::format("MRR now lists rental #{} on rig {}: the rental that got no "
                                  "clear answer went through, and ZORV counts it as usual.",
                                  r.id, r.rig_id),
                      false);
      a.unlisted.erase(u);
    }
    if (floor_div(r.start, kDaySeconds) == today) {
      a.charged += r.paid;
      ++a.rentals_today;
    }
  }
  for (const MrrRental& r : rentals) {
    if (!r.average || !(r.advertised > 0) || now >= r.end) continue;
    const double share = *r.average / r.advertised;
    if (!(share < 0.5) || now - r.start < 2701 || a.flagged.contains(r.id)) continue;
    a.flagged.insert(r.id);
    push_mrr_notice(
        a,
        fmt::format("MRR rental #{} on rig {} is delivering only {:.0f}% of the {:.1f} PH/s you "
                    "paid for. MRR rentals can't be cancelled: open a refund request on MRR for "
                    "this rental ({}, My Rentals). ZORV won't rent that rig again for 6 h.",
                    r.id, r.rig_id, 100 * share, r.advertised / 1000, kMrrWebHost),
        true);
    a.skip[r.rig_id] = now;
  }
  const int64_t elapsed = elapsed_since(now, a.last_used_accrual);
  a.last_used_accrual = now;
  a.used += accrue_mrr_used(rentals, now, elapsed);
  a.rentals = std::move(rentals);
  (void)save_mrr_state(a);
}

// Step 5: the worker at the Kryptex pool, and what it earned since the last check.
Task<void> check_worker(MrrAgentSettings& a, const HttpClient& client, const MrrTickInputs& in) {
  const int64_t now = in.now;
  const int64_t elapsed = elapsed_since(now, a.last_worker_check);
  a.last_worker_check = now;
  std::string url = fmt::format("https://{}{}", kKryptexPoolApiHost,
                                kryptex_workers_path("btc", *in.kryptex_account));
  const std::optional<Json> answer = co_await mrr_plain_get_json(client, std::move(url));
  if (!answer) co_return;
  const auto reading = parse_kryptex_workers(*answer, a.worker, true);
  double hashrate = 0;
  if (reading) {
    if (reading->workers > 0) {
      hashrate = reading->avg_30m_eh * 1e18;
      if (!a.worker_seen) {
        a.worker_seen = true;
        (void)save_mrr_state(a);
      }
    }
    const int64_t today = floor_div(now, kDaySeconds);
    const bool rental_30_min = std::any_of(a.rentals.begin(), a.rentals.end(), [&](const auto& r) {
      return now < r.end && now - r.start >= 1800;
    });
    if (!a.worker_seen && rental_30_min && a.worker_notice_day != today) {
      a.worker_notice_day = today;
      push_mrr_notice(
          a,
          fmt::format(
              "ZORV can't find a worker named '{}' in your Kryptex account, 30 min into an "
              "MRR rental. Either the rental delivers nothing, or the name is wrong: your "
              "MRR pool profile must mine as {}.{} (or set ZORV_MRR_WORKER to the name it "
              "uses). Until that worker shows up, MRR isn't counted in your daily loss cap.",
              a.worker, *in.kryptex_account, a.worker),
          true);
    }
  }
  a.worker_hashrate = hashrate;
  if (in.revenue_known && hashrate > 0 && elapsed >= 1) {
    a.credited += hashrate / 1e18 * in.revenue_now * static_cast<double>(elapsed) / 86400;
    (void)save_mrr_state(a);
  }
}

void record_rental(const RankedMrrRig& chosen, std::optional<int64_t> rental, double paid,
                   bool confirmed) {
  Json fields{{"venue", "mrr"},
              {"rig", chosen.rig.id},
              {"rental", rental ? Json(*rental) : Json(nullptr)},
              {"paid_sats", round_half_away_i64(paid * 1e8)},
              {"hours", saturating_i64(chosen.verdict.hours)},  // whole hours
              {"confirmed", confirmed}};
  (void)append_audit_record("ORDER_CREATE", std::move(fields), true);
}

// Steps 15 to 18, with a chosen rig: the balance, the re-check and the rental.
Task<std::string> rent(MrrMarket& m, MrrCall call, const RankedMrrRig& chosen, int64_t now) {
  MrrAgentSettings& a = m.agent;
  const MrrRig& rig = chosen.rig;
  const MrrRigVerdict& v = chosen.verdict;
  const double cost = v.cost_btc;
  const std::optional<Json> balance_answer = co_await signed_get(call, "/account/balance", "");
  a.balance = btc_confirmed(balance_answer);
  if (!a.balance) co_return armed("could not read your MRR balance");
  if (*a.balance < cost * 1.01) {
    if (now - a.last_funds_notice >= kFundsNoticeGapSecs) {
      a.last_funds_notice = now;
      push_mrr_notice(
          a,
          fmt::format(
              "FUNDS NEEDED · MRR: rig {} ({:.1f} PH/s, delivers {:.0f}%) clears your rules: "
              "{:.0f} h for {:.0f} sats, expected +{:.0f}% net. Your MRR balance is {:.0f} sats - "
              "send at least {:.0f} sats to your MRR deposit address and ZORV rents automatically "
              "if it still qualifies once the deposit confirms (2 confirmations, ~20-40 min; good "
              "rigs can be taken meanwhile).",
              rig.id, rig.advertised / 1000, 100 * rig.delivery.value_or(0), v.hours, cost * 1e8,
              100 * v.margin, *a.balance * 1e8, std::ceil(1e8 * (cost * 1.01 - *a.balance))),
          true);
    }
    co_return armed(fmt::format(
        "MRR balance {:.0f} sats is below the {:.0f} sats the best rig costs - top up to rent",
        *a.balance * 1e8, cost * 1e8));
  }

  // The last look at the rig, signed like every call once a key is set.
  std::string method = "GET";
  std::string path = "/rig/" + percent_encode_segment(rig.id);
  std::string none;
  auto check =
      co_await mrr_send(call, std::move(method), std::move(path), std::move(none), std::nullopt);
  std::optional<MrrRig> now_rig;
  if (check)
    if (const auto body = parse_json(check->body); body && body->is_object())
      if (const Json* data = json_get(*body, "data")) {
        if (data->is_object())
          now_rig = parse_mrr_rig(*data);
        else if (data->is_array() && !data->empty())
          now_rig = parse_mrr_rig(data->front());
      }
  if (!now_rig || !now_rig->available || !(rig.price * kPriceSlack >= now_rig->price)) {
    a.skip[rig.id] = now;
    co_return armed(
        fmt::format("rig {} changed (taken or repriced) at the last check - skipped", rig.id));
  }

  // The attempt counts, durably, before the request goes out; only a clear refusal takes it
  // back. The audit chain names it before it is sent: a rental cut off by a crash is on record.
  // Until an answer names it, it also counts as a running rental that MRR has not listed.
  a.starts.push_back(now);
  a.unlisted.push_back(MrrUnlistedRental{
      .rig = rig.id, .rental = 0, .at = now, .hours = saturating_i64(v.hours), .cost = cost});
  (void)save_mrr_state(a);
  if (auto intent = append_order_intent("mrr", "rent", rig.id,
                                        Json{{"price", rig.price},
                                             {"hours", saturating_i64(v.hours)},
                                             {"amount_sats", round_half_away_i64(cost * 1e8)}});
      !intent) {
    a.starts.pop_back();
    a.unlisted.pop_back();
    (void)save_mrr_state(a);
    co_return armed(
        fmt::format("the audit log cannot be written ({}), so ZORV rents nothing", intent.error()));
  }
  std::string put = "PUT";
  std::string rental_path = "/rental";
  std::string no_query;
  std::optional<Json> body = mrr_rental_body(chosen, *a.profile);
  auto sent = co_await mrr_send(call, std::move(put), std::move(rental_path), std::move(no_query),
                                std::move(body));
  a.attempt_nonce = a.last_nonce;
  const MrrRentAnswer answer = mrr_rent_answer(sent);

  if (answer.kind != MrrRentAnswer::Kind::kUnclear) a.unlisted.pop_back();
  if (answer.kind == MrrRentAnswer::Kind::kRefused) {
    a.starts.pop_back();
    (void)save_mrr_state(a);
    a.skip[rig.id] = now;
    push_mrr_notice(a,
                    fmt::format("MRR refused the rental of rig {} ({}). Nothing was paid. ZORV "
                                "skips that rig for 6 h.",
                                rig.id, answer.reason),
                    false);
    co_return armed(fmt::format("MRR refused rig {} ({})", rig.id, answer.reason));
  }
  a.last_rentals_read = 0;
  if (answer.kind == MrrRentAnswer::Kind::kUnclear) {
    a.skip[rig.id] = now;
    record_rental(chosen, std::nullopt, cost, false);
    push_mrr_notice(
        a,
        fmt::format("MRR gave no clear answer to the rental of rig {}. It may have gone through: "
                    "ZORV re-reads your rentals and waits for MRR to list it, for the rental's {} "
                    "h at most, before renting again. Check My Rentals on {}.",
                    rig.id, saturating_i64(v.hours), kMrrWebHost),
        true);
    co_return armed(fmt::format(
        "no clear answer from MRR on rig {} - checking your rentals before renting again", rig.id));
  }
  const double paid = answer.paid_btc.value_or(cost);
  const int64_t rental_id = answer.rental_id;
  (void)save_mrr_state(a);
  record_rental(chosen, rental_id, paid, true);
  push_mrr_notice(
      a,
      fmt::format("ZORV RENTED MRR rig {} ({}): {:.1f} PH/s for {:.0f} h, paid {:.0f} sats up "
                  "front, expected +{:.0f}% net (measured delivery {:.0f}%). Rental #{}. Check "
                  "the '{}' worker on Kryptex within 15 min.",
                  rig.id, mrr_algo_label(rig.algo), rig.advertised / 1000, v.hours, paid * 1e8,
                  100 * v.margin, 100 * rig.delivery.value_or(0), rental_id, a.worker),
      true);
  co_return fmt::format("rented rig {} just now", rig.id);
}

// Steps 3 to 18; gives the status.
Task<std::string> tick_steps(MrrMarket& m, MrrCall call, const MrrTickInputs& in) {
  MrrAgentSettings& a = m.agent;
  const int64_t now = in.now;
  if (!a.credentials)
    co_return "add ZORV_MRR_KEY and ZORV_MRR_SECRET (an MRR API key with rental permission, no "
              "withdrawals) to zorv.env";
  if (now - a.last_rentals_read >= kRentalsGapSecs) co_await read_rentals(a, call, now);
  if (in.kryptex_account && now - a.last_worker_check >= kWorkerGapSecs)
    co_await check_worker(a, call.client, in);
  const auto running = static_cast<uint64_t>(std::count_if(
      a.rentals.begin(), a.rentals.end(), [&](const MrrRental& r) { return now < r.end; }));
  if (std::erase_if(a.unlisted, [&](const MrrUnlistedRental& u) { return now >= u.until(); }) > 0)
    (void)save_mrr_state(a);
  const std::string waiting = unlisted_note(a, now);

  if (in.block_reason) co_return fmt::format("paused: {} - no new rentals", *in.block_reason);
  if (a.memory_hold) co_return venue_memory_hold_status(*a.memory_hold, "MRR");
  if (!in.live) co_return "watching (switch the MRR venue to live to rent: zorv --market mrr live)";
  if (!a.autorent)
    co_return "live, auto-rent off (set ZORV_MRR_AUTORENT=1 to let ZORV rent by itself)";

  const std::string algo = mrr_profile_algo();
  const std::optional<double> best = best_mrr_margin(m.rigs, algo);
  if (auto_offer_reason(m.auto_status, "MRR", best.has_value(), best.value_or(0), m.rigs_time,
                        now - m.rigs_time < 301, kMrrAutoMarginFloor, 2))
    push_mrr_notice(a, fmt::format("MRR {}", auto_status_line(m.auto_status)), false);
  m.auto_status.acting = running > 0;
  if (auto waiting = auto_waiting_line(m.auto_status)) co_return std::move(*waiting);

  const std::string no_profile = armed(
      "create a SHA256 pool profile on MRR pointing at your Kryptex pool (or set "
      "ZORV_MRR_PROFILE)");
  if (!a.profile) {
    if (now - a.last_profile_lookup <= kProfileGapSecs) co_return no_profile;
    a.last_profile_lookup = now;
    const std::optional<Json> profiles =
        co_await signed_get(call, "/account/profile", "?algo=sha256ab");
    const Json* data = profiles && profiles->is_object() ? json_get(*profiles, "data") : nullptr;
    if (data && data->is_array() && !data->empty() && data->front().is_object())
      if (const auto id = json_finite_number(json_get(data->front(), "id")))
        a.profile = saturating_i64(*id);
    if (!a.profile) co_return no_profile;
  }

  std::erase_if(a.starts, [&](int64_t t) { return now - t >= kDaySeconds; });
  prune_blocked_entries(a.skip, now);
  if (a.unreadable_rentals > 0)
    co_return armed(
        fmt::format("{} of your MRR rentals could not be read - no new rentals until they can",
                    a.unreadable_rentals));
  if (a.rentals_read_failed)
    co_return armed("your MRR rentals could not be read - no new rentals until they can");
  const uint64_t counted = running + a.unlisted.size();
  if (counted >= a.max_rentals)
    co_return armed(fmt::format("{} of {} rental(s) running{}", counted, a.max_rentals, waiting));
  if (a.starts.size() >= a.max_rents_day)
    co_return armed(
        fmt::format("daily limit reached ({} rentals in 24 h){}", a.starts.size(), waiting));
  int64_t latest = a.starts.empty() ? 0 : a.starts.back();
  for (const MrrRental& r : a.rentals) latest = std::max(latest, r.end);
  for (const MrrUnlistedRental& u : a.unlisted) latest = std::max(latest, u.until());
  if (now - latest < kCooldownSecs || a.rentals_ok_nonce <= a.attempt_nonce)
    co_return armed("cooling down after the last rental" + waiting);
  if (now - m.rigs_time > kListFreshSecs) co_return armed("waiting for a fresh rig list");
  const MrrRentalSkipList skip = a.skip;
  double unlisted_btc = 0;
  for (const MrrUnlistedRental& u : a.unlisted) unlisted_btc += u.cost;
  const RankedMrrRig* picked = pick_mrr_rig(m.rigs, algo, a.max_sats_rental,
                                            (a.charged + unlisted_btc) * 1e8, a.max_sats_day, skip);

  if (now - a.last_balance_read >= kBalanceGapSecs) {
    a.last_balance_read = now;
    const std::optional<Json> answer = co_await signed_get(call, "/account/balance", "");
    if (const auto balance = btc_confirmed(answer)) a.balance = balance;
  }
  if (picked == nullptr) co_return armed("no proven rig clears your margin and caps right now");
  const RankedMrrRig chosen = *picked;
  co_return co_await rent(m, call, chosen, now);
}

}  // namespace

void prune_blocked_entries(std::map<std::string, int64_t, std::less<>>& entries, int64_t now) {
  std::erase_if(entries, [&](const auto& e) { return now - e.second > kMrrSkipSecs - 1; });
}

std::string mrr_profile_algo() { return read_env_text_or("ZORV_MRR_PROFILE_ALGO", "sha256ab"); }

std::optional<double> best_mrr_margin(const std::vector<RankedMrrRig>& rigs,
                                      std::string_view profile_algo) {
  std::optional<double> best;
  for (const RankedMrrRig& r : rigs) {
    if (r.rig.algo != profile_algo || !r.verdict.profitable || !r.rig.available ||
        !r.rig.delivery || !(*r.rig.delivery >= kDeliveryFloor))
      continue;
    if (!best || r.verdict.margin > *best) best = r.verdict.margin;
  }
  return best;
}

const RankedMrrRig* pick_mrr_rig(const std::vector<RankedMrrRig>& rigs,
                                 std::string_view profile_algo, double max_sats_rental,
                                 double charged_sats, double max_sats_day,
                                 const MrrRentalSkipList& skip) {
  for (const RankedMrrRig& r : rigs) {
    const MrrRigVerdict& v = r.verdict;
    if (r.rig.algo != profile_algo || !v.profitable || !r.rig.available || !r.rig.delivery ||
        !(*r.rig.delivery >= kDeliveryFloor) || !(v.cost_btc < v.revenue_btc) ||
        !(v.margin >= kMrrAutoMarginFloor) || !(v.cost_btc * 1e8 <= max_sats_rental) ||
        !(v.cost_btc * 1e8 + charged_sats <= max_sats_day) || skip.contains(r.rig.id))
      continue;
    return &r;
  }
  return nullptr;
}

double accrue_mrr_used(const std::vector<MrrRental>& rentals, int64_t now, int64_t elapsed) {
  double sum = -0.0;
  for (const MrrRental& r : rentals)
    if (r.start < r.end && now < r.end)
      sum += std::max(r.paid, 0.0) * static_cast<double>(elapsed) /
             static_cast<double>(r.end - r.start);
  return sum;
}

Json mrr_rental_body(const RankedMrrRig& chosen, int64_t profile) {
  return Json{{"currency", "BTC"},
              {"length", static_cast<double>(chosen.verdict.hours)},
              {"profile", profile},
              {"rate", Json{{"price", chosen.rig.price * kPriceSlack}, {"type", "th"}}},
              {"rig", mrr_signed_integer(chosen.rig.id).value_or(0)}};
}

Task<void> mrr_tick(MrrMarket& m, MrrCall call, MrrTickInputs in) {
  MrrAgentSettings& a = m.agent;
  if (!a.loaded) {
    a = load_mrr_agent_settings();
    a.loaded = true;
  }
  recheck_mrr_memory(a, in.now);
  close_mrr_books(a, in.now);
  const int64_t nonce_before = a.last_nonce;
  a.status = co_await tick_steps(m, call, in);
  // The last nonce is kept for the next run, so its clock cannot put it behind.
  if (a.last_nonce != nonce_before) (void)save_mrr_state(a);
}

}  // namespace zorv::mrr
