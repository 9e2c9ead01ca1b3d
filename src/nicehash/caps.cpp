#include "nicehash/caps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/envfile.hpp"
#include "core/units.hpp"
#include "market/network.hpp"
#include "market/order_intent.hpp"
#include "nicehash/nh_economics.hpp"
#include "nicehash/nh_records.hpp"
#include "nicehash/reading.hpp"
#include "records/audit.hpp"
#include "records/gate.hpp"

namespace zorv {
namespace {

constexpr double kCapSlack = kNhFeeFactor * 1.1;

std::string pool_user_of(const OwnOrdersState& orders, std::string_view id) {
  for (const NhOwnOrder& o : orders.own)
    if (o.id == id) return o.pool_username;
  return {};
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool listed_in(const std::vector<NhOwnOrder>& orders, std::string_view id) {
  return std::any_of(orders.begin(), orders.end(), [&](const NhOwnOrder& o) { return o.id == id; });
}

}  // namespace

// ---- Caps ----

double daily_spend_cap_btc(const std::vector<NhOwnOrder>& own, const TradingLimits& limits) {
  double limits_sum = 0;
  for (const NhOwnOrder& o : own) limits_sum += o.limit;
  const double from_orders = limits_sum * limits.hard_ceiling * kCapSlack;
  const double from_settings = static_cast<double>(limits.max_orders) * limits.order_limit_ehs *
                               limits.hard_ceiling * kCapSlack;
  if (std::isnan(from_orders)) return from_settings;
  if (std::isnan(from_settings)) return from_orders;
  return std::max(from_orders, from_settings);
}

int64_t open_books_budget_sats(const NiceHashBooks& books) {
  int64_t total = 0;
  for (const BooksOrder& e : books.orders) {
    if (e.closed_at) continue;
    const int64_t amount = e.put_in ? *e.put_in : e.available;
    total = std::clamp<int64_t>(total + std::clamp<int64_t>(amount, -kMaxSats, kMaxSats),
                                -kMaxSats * 64, kMaxSats * 64);
  }
  return total;
}

double loss_cap_btc(double base_cap_btc, std::optional<double> loss_cap_pct,
                    const NiceHashBooks& books) {
  return loss_cap_in_force_btc(base_cap_btc, loss_cap_pct, open_books_budget_sats(books));
}

double loss_cap_btc(const TradingLimits& limits, const NiceHashBooks& books) {
  return loss_cap_btc(limits.max_daily_loss_btc, loss_cap_pct_setting(), books);
}

// ---- Pending kill-switch cancels ----

bool nh_credentials_set(const CoreSettings& settings) {
  return !trim_ws(settings.api_key).empty() && !trim_ws(settings.api_secret).empty() &&
         !trim_ws(settings.org_id).empty();
}

namespace {

// Listed by the latest good read (an order kept while missing from the reads is not).
bool listed_now(const OwnOrdersState& orders, std::string_view id) {
  return std::any_of(orders.own.begin(), orders.own.end(),
                     [&](const NhOwnOrder& o) { return o.id == id && !o.unconfirmed(); });
}

std::string pool_shown(std::string_view pool_user) {
  return pool_user.empty() ? std::string("pool not shown") : std::string(pool_user);
}

}  // namespace

std::optional<std::string> kill_cancel_status_text(const SafetyState& safety) {
  if (!safety.kill_reason || safety.kill_cancels_sent.empty()) return std::nullopt;
  std::string ids;
  for (const KillCancelSent& sent : safety.kill_cancels_sent)
    ids += (ids.empty() ? "" : ", ") + short_id(sent.id);
  return fmt::format("KILL SWITCH: {} - cancel sent for {}, NiceHash still lists {}",
                     safety.kill_reason->text, ids,
                     safety.kill_cancels_sent.size() == 1 ? "it" : "them");
}

Task<KillCancelPass> run_pending_kill_cancels(SafetyState& safety, const OwnOrdersState& orders,
                                              int64_t& own_orders_read_at,
                                              int64_t& last_dip_cancel_at, Notifier& notifier,
                                              const NhCall& nh, int64_t now) {
  const CoreSettings& settings = nh.settings;
  KillCancelPass pass;
  if (!safety.kill_cancel.is_due()) co_return pass;
  if (!nh_credentials_set(settings)) {
    // Done for this run only: the note stays so a later run with credentials finishes it.
    safety.kill_cancel = KillCancelState{KillCancelState::Stage::kDone, false, false};
    safety.kill_cancels_sent.clear();
    pass.outcome = KillCancelPass::Outcome::kNoCredentials;
    co_return pass;
  }
  if (orders.status || own_orders_read_at <= 0 || now - own_orders_read_at > kOwnOrdersFreshSecs) {
    pass.outcome = KillCancelPass::Outcome::kWaitingForOrders;
    co_return pass;
  }
  const bool fail_gate_open = now - safety.last_cancel_fail_notice >= kCancelFailNoticeGapSecs;
  bool fail_noticed = false;

  // Cancels answered before this list was read: gone from it, they are done; still listed,
  // NiceHash did not carry them out and they are sent again.
  for (auto it = safety.kill_cancels_sent.begin(); it != safety.kill_cancels_sent.end();) {
    if (it->answered_at >= own_orders_read_at) {
      ++it;
      continue;
    }
    if (!listed_now(orders, it->id)) {
      pass.confirmed.push_back(it->id);
      Notice notice{"cancel-" + it->id,
                    fmt::format("kill switch cancelled order {} ({})", short_id(it->id),
                                pool_shown(it->pool_user)),
                    now, NoticeLevel::Urgent};
      it = safety.kill_cancels_sent.erase(it);
      co_await notify_event(notifier, nh.client, std::move(notice));
      continue;
    }
    if (it->answered_at == 0) {
      ++it;  // known to be still listed; its resend is due
      continue;
    }
    it->answered_at = 0;
    std::erase(safety.kill_cancelled_ids, it->id);
    pass.still_listed.push_back(it->id);
    if (fail_gate_open) {
      fail_noticed = true;
      Notice notice{"cancel-still-" + it->id,
                    fmt::format("kill switch sent the cancel for order {} ({}) and NiceHash "
                                "answered OK, but NiceHash still lists the order as active - "
                                "ZORV sends the cancel again until NiceHash's list leaves it "
                                "out; cancel it by hand if you can",
                                short_id(it->id), pool_shown(it->pool_user)),
                    now, NoticeLevel::Urgent};
      co_await notify_event(notifier, nh.client, std::move(notice));
    }
    ++it;
  }
  if (!pass.still_listed.empty() && safety.kill_cancel_failing_since == 0)
    safety.kill_cancel_failing_since = now;
  if (fail_noticed) safety.last_cancel_fail_notice = now;

  const bool about_money = safety.kill_cancel.about_money;
  const bool live = safety.kill_cancel.nicehash_live;
  std::vector<std::string> ids;
  if (about_money || live) {
    for (const NhOwnOrder& o : orders.own) {
      if (listed(safety.kill_cancelled_ids, o.id) || listed(ids, o.id)) continue;
      // Never an order of the account that is not the program's, whatever the lists say.
      if (listed_in(orders.others, o.id) || !is_own_order(o, safety.placed.orders)) continue;
      ids.push_back(o.id);
    }
  }
  if (!ids.empty() &&
      kill_cancel_paced(safety.kill_cancel_failing_since, safety.kill_cancel_last_try, now)) {
    pass.outcome = KillCancelPass::Outcome::kPaced;
    co_return pass;
  }
  pass.outcome = KillCancelPass::Outcome::kRan;

  for (const std::string& id : ids) {
    std::string order_id = id;
    const auto own = std::find_if(orders.own.begin(), orders.own.end(),
                                  [&](const NhOwnOrder& o) { return o.id == id; });
    const std::string audit_note = audit_failing_note(cancel_intent_record(*own, kKillSwitchWhy));
    auto result = co_await nh_cancel_order(nh, order_id);
    last_dip_cancel_at = now;
    const std::string pool_user = pool_user_of(orders, id);
    order_cancel_event(id, pool_user, kKillSwitchWhy, live, result.has_value());
    if (result) {
      safety.kill_cancelled_ids.push_back(id);
      pass.cancelled.push_back(id);
      auto sent = std::find_if(safety.kill_cancels_sent.begin(), safety.kill_cancels_sent.end(),
                               [&](const KillCancelSent& s) { return s.id == id; });
      if (sent != safety.kill_cancels_sent.end()) {
        // Sent again: the still-listed notice has said so.
        sent->answered_at = now;
        continue;
      }
      safety.kill_cancels_sent.push_back(KillCancelSent{id, pool_user, now});
      Notice notice{"cancel-sent-" + id,
                    with_audit_note(fmt::format("kill switch sent the cancel for order {} ({}) "
                                                "and NiceHash answered OK; NiceHash still lists "
                                                "the order until its next order list leaves it "
                                                "out",
                                                short_id(id), pool_shown(pool_user)),
                                    audit_note),
                    now, NoticeLevel::Urgent};
      co_await notify_event(notifier, nh.client, std::move(notice));
    } else {
      pass.failed.push_back(id);
      if (fail_gate_open) {
        fail_noticed = true;
        Notice notice{
            "cancel-fail-" + id,
            with_audit_note(fmt::format("kill switch could NOT cancel {} ({}): {} - "
                                        "ZORV keeps trying every cycle; cancel it by "
                                        "hand if you can",
                                        short_id(id), pool_shown(pool_user), result.error()),
                            audit_note),
            now, NoticeLevel::Urgent};
        co_await notify_event(notifier, nh.client, std::move(notice));
      }
    }
  }
  if (!ids.empty()) safety.kill_cancel_last_try = now;
  if (fail_noticed) safety.last_cancel_fail_notice = now;

  if (!pass.failed.empty()) {
    if (safety.kill_cancel_failing_since == 0) safety.kill_cancel_failing_since = now;
    own_orders_read_at = 0;
    co_return pass;
  }
  if (!safety.kill_cancels_sent.empty()) {
    // Answered but not yet seen gone: a good read taken after the answers decides.
    if (!ids.empty()) own_orders_read_at = 0;
    co_return pass;
  }
  safety.kill_cancel_failing_since = 0;
  safety.kill_cancel_last_try = 0;
  clear_kill_cancel_due(safety);
  if (!ids.empty()) own_orders_read_at = 0;
  if (!orders.others.empty() && (about_money || live)) {
    std::string list;
    for (const NhOwnOrder& o : orders.others) {
      if (!list.empty()) list += ", ";
      list += describe_other_order(o, true);
    }
    Notice notice{"trip-left-running",
                  fmt::format("Kill switch: ZORV's own NiceHash orders are cancelled. Still "
                              "running, because they are not ZORV's (different worker name) - "
                              "check them yourself on {}: {}",
                              kNiceHashWebDomain, list),
                  now, NoticeLevel::Urgent};
    co_await notify_event(notifier, nh.client, std::move(notice));
  }
  co_return pass;
}

// ---- The kill-switch section of one cycle ----

Task<KillSwitchOutcome> kill_switch_step(CapsState& caps, SafetyState& safety,
                                         const OwnOrdersState& orders, int64_t& own_orders_read_at,
                                         const NiceHashBooks& books, ReasonSlot& hold_slot,
                                         ReasonSlot& kill_slot, Notifier& notifier,
                                         const NhCall& nh, const TradingLimits& limits,
                                         KillSwitchInputs in) {
  const HttpClient& client = nh.client;
  KillSwitchOutcome outcome;
  outcome.loss_cap_btc = loss_cap_btc(limits, books);
  if (!safety.kill_reason) {
    TripCheckInputs checks;
    checks.manual_reason = manual_kill_reason();
    checks.spent_btc = safety.today.spent;
    checks.pnl_btc = safety.today.pnl;
    checks.spend_cap_btc = daily_spend_cap_btc(orders.own, limits);
    checks.loss_cap_btc = outcome.loss_cap_btc;
    checks.failed_order_calls = safety.failed_order_calls;
    checks.results = market_day_results(safety.today, in.other_days);
    checks.btc_price = in.btc_price;
    checks.dollar_cap_usd = dollar_cap_usd_setting();
    checks.now = in.now;
    std::optional<TripReason> reason = first_trip_reason(checks);

    if (auto warning = loss_warning_text(checks.results, checks.loss_cap_btc, reason.has_value(),
                                         in.now, caps.last_warning_day)) {
      Notice notice{"loss-warning", std::move(*warning), in.now, NoticeLevel::Urgent};
      co_await notify_event(notifier, client, std::move(notice));
    }

    if (reason) {
      TripContext ctx;
      ctx.start_watch_only = in.start_watch_only;
      ctx.nicehash_live = !nh.settings.watch_only;
      ctx.kill_stops_rentals = kill_stops_rentals_setting();
      ctx.now = in.now;
      ctx.now_rfc3339 = in.now_rfc3339;
      ctx.gpu_rental_venues = in.gpu_rental_venues;
      ctx.mrr_rentals = in.mrr_rentals;
      TripEffects effects = trip_kill_switch(safety, *reason, hold_slot, kill_slot, ctx);
      // The trip is announced (events log, EVENT record) before the first cancel goes out.
      co_await notify_events(notifier, client, std::move(effects.notices));
      outcome.status_line = std::move(effects.status_line);
      outcome.tripped_now = std::move(reason);
    }
  }
  outcome.killed = safety.kill_reason.has_value();
  outcome.cancels = co_await run_pending_kill_cancels(
      safety, orders, own_orders_read_at, caps.last_dip_cancel_at, notifier, nh, in.now);
  // The screen says a cancel was sent and NiceHash still lists the order until a read shows it
  // gone.
  if (auto status = kill_cancel_status_text(safety))
    outcome.status_line = std::move(*status);
  else if (!outcome.cancels.confirmed.empty() && safety.kill_reason)
    outcome.status_line = fmt::format("KILL SWITCH: {}", safety.kill_reason->text);
  co_return outcome;
}

// ---- Chase freeze and price band ----

ChaseFreeze chase_freeze_step(SafetyState& safety, int64_t now) {
  ChaseFreeze out;
  const RollingSum sum = rolling_hour_sum(safety.raises, now);
  out.raises_last_hour = sum.count;
  out.raise_sum = sum.sum;
  while (!safety.raise_freeze_times.empty() && now - safety.raise_freeze_times.front() > 86400) {
    safety.raise_freeze_times.pop_front();
  }
  if (now >= safety.raise_freeze_until && (sum.count > 4 || sum.sum > 0.006000001)) {
    safety.raise_freeze_until = now + 1800;
    safety.raise_freeze_times.push_back(now);
    out.notice = Notice{"freeze",
                        fmt::format("CHASE DETECTED: {} raises (+{:.4f}) in the last hour - "
                                    "raises frozen for {} min",
                                    sum.count, sum.sum, 30),
                        now, NoticeLevel::Email};
  }
  out.raises_frozen = now < safety.raise_freeze_until;
  return out;
}

double price_band(double price_var) {
  const double v = std::max(price_var, 0.0);
  return std::min(std::max(0.5 * std::sqrt(v), 0.0001), 0.001);
}

// ---- Wallet ----

std::expected<WalletFigures, std::string> parse_wallet_answer(
    const std::expected<NhAnswer, std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(fmt::format("account2/BTC HTTP {}: {}", http_status_text(answer->status),
                                       kept_answer_text(answer->text)));
  }
  auto doc = parse_json(answer->text);
  if (!doc) return std::unexpected(std::string("account2/BTC: the answer is not JSON"));
  const Json* available = doc->is_object() ? json_get(*doc, "available") : nullptr;
  auto sats = json_btc_to_sats(available);
  if (!sats || *sats < 0) {
    return std::unexpected(std::string("account2/BTC: no readable 'available' balance"));
  }
  WalletFigures figures;
  figures.available_sats = *sats;
  const Json* details = json_get(*doc, "pendingDetails");
  const Json* deposit =
      details != nullptr && details->is_object() ? json_get(*details, "deposit") : nullptr;
  figures.pending_btc = deposit != nullptr ? std::max(json_number(deposit), 0.0) : 0.0;
  return figures;
}

std::vector<Notice> apply_wallet_reading(CapsState& caps, BrainState& brain, NiceHashBooks& books,
                                         const std::expected<WalletFigures, std::string>& reading,
                                         int64_t now) {
  std::vector<Notice> notices;
  if (!reading) {
    caps.wallet_error = reading.error();
    return notices;
  }
  caps.wallet_error.reset();
  const double available = static_cast<double>(reading->available_sats) / kSatsPerBtcF;
  const double pending = reading->pending_btc;
  caps.available_btc = available;

  if (pending >= 0.0005 && caps.previous_pending_btc < 0.0005) {
    notices.push_back(Notice{
        "deposit-pending",
        fmt::format("deposit seen, still confirming at NiceHash: {} "
                    "pending (spendable now {})",
                    sats_figure(pending * kSatsPerBtcF), sats_figure(available * kSatsPerBtcF)),
        now, NoticeLevel::Info});
  }
  caps.previous_pending_btc = pending;

  brain.reserved_btc = std::max(std::min(brain.reserved_btc, available), 0.0);
  note_wallet_balance(books, now, positive_sats_rounded(available));
  const double spendable = std::max(available - brain.reserved_btc, 0.0);
  caps.spendable_btc = spendable;

  if (spendable >= 0.0001 && spendable < 0.00101 && now - caps.last_idle_notice_at > 21599) {
    notices.push_back(Notice{
        "idle-funds",
        fmt::format("{} are idle in the NiceHash wallet (below the minimum) - send {} to unlock "
                    "a refill or dip order",
                    sats_figure(spendable * kSatsPerBtcF),
                    sats_figure((0.00101 - spendable + 0.00003) * kSatsPerBtcF)),
        now, NoticeLevel::Info});
    caps.last_idle_notice_at = now;
  }
  return notices;
}

Task<void> wallet_step(CapsState& caps, int64_t& wallet_read_at, BrainState& brain,
                       NiceHashBooks& books, Notifier& notifier, const NhCall& nh, int64_t now) {
  if (!nh_credentials_set(nh.settings)) co_return;
  if (now - wallet_read_at < kWalletGapSecs) co_return;
  std::string method = "GET";
  std::string path(kNhWalletPath);
  // Without it NiceHash leaves out the pending deposits.
  std::string query(kNhWalletQuery);
  std::optional<std::string> body;
  auto answer = co_await nh_signed_send(nh, std::move(method), std::move(path), std::move(query),
                                        std::move(body));
  const auto reading = parse_wallet_answer(answer);
  std::vector<Notice> notices = apply_wallet_reading(caps, brain, books, reading, now);
  wallet_read_at = now;
  co_await notify_events(notifier, nh.client, std::move(notices));
}

std::optional<Notice> deposit_report(CapsState& caps, BrainState& brain, NiceHashBooks& books,
                                     double funding_split_pct, int64_t now) {
  const double d = static_cast<double>(take_unattributed_rise(books)) / kSatsPerBtcF;
  if (!(d >= 0.0005) || !caps.spendable_btc) return std::nullopt;
  const double total = *caps.spendable_btc + brain.reserved_btc;
  brain.last_deposit_ts = now;
  const double hold = (1.0 - funding_split_pct / 100.0) * d;
  brain.reserved_btc = std::min(brain.reserved_btc + hold, total);
  caps.spendable_btc = std::max(total - brain.reserved_btc, 0.0);
  std::string text;
  if (hold > 0) {
    text = fmt::format(
        "deposit arrived: {} \u00b7 {:.0f}% ({}) for orders, {} reserved for hardware (reserve "
        "now {})",
        signed_sats_figure(d * kSatsPerBtcF), funding_split_pct,
        sats_figure((d - hold) * kSatsPerBtcF), sats_figure(hold * kSatsPerBtcF),
        sats_figure(brain.reserved_btc * kSatsPerBtcF));
  } else {
    text = fmt::format("deposit arrived: {} (wallet now {})", signed_sats_figure(d * kSatsPerBtcF),
                       sats_figure(total * kSatsPerBtcF));
  }
  return Notice{"deposit", std::move(text), now, NoticeLevel::Email};
}

// ---- Day change and profit window ----

void refill_day_change(CapsState& caps, int64_t now) {
  const int64_t day = utc_day(now);
  if (day != caps.refill_day) {
    caps.refill_day = day;
    caps.refills_today = 0;
  }
}

std::optional<Notice> profit_window_step(CapsState& caps, const ProfitWindowInputs& in,
                                         int64_t now) {
  const bool open = !in.guard_reason && in.bid.has_value();
  if (open == caps.window_open) return std::nullopt;
  caps.window_open = open;
  if (!open) {
    caps.window_closed_at = now;
    return Notice{"window-close", "profit window closed - parked again", now, NoticeLevel::Info};
  }
  caps.window_opened_at = now;
  const double bid = *in.bid;
  const double cost = nh_delivered_cost(bid, in.delivery_share);
  double margin = 0;
  if (cost > 0 && in.network_revenue) {
    margin =
        nh_margin_pct(income_net_of_fee(*in.network_revenue, in.pool_fee, in.credit_factor), cost);
  }
  return Notice{"window",
                fmt::format("PROFIT WINDOW OPEN: market at {}, margin {:+.1f}% - bidding",
                            nh_price_figure(bid), margin),
                now, NoticeLevel::Email};
}

}  // namespace zorv
