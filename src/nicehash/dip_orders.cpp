#include "nicehash/dip_orders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/money.hpp"
#include "core/units.hpp"
#include "market/order_intent.hpp"
#include "nicehash/decide.hpp"
#include "nicehash/nh_economics.hpp"
#include "nicehash/nh_records.hpp"
#include "nicehash/orders.hpp"
#include "nicehash/orders_manage.hpp"

namespace zorv {
namespace {

void add_notice(std::vector<Notice>& out, std::string kind, std::string text, int64_t at,
                NoticeLevel level) {
  out.push_back(Notice{std::move(kind), std::move(text), at, level});
}

}  // namespace

std::optional<DipDurations> dip_duration_stats(const MarketHistory& history, double dip_price,
                                               double elapsed_secs) {
  std::vector<double> episodes;
  double running = 0;
  const auto end_episode = [&] {
    if (running > 0) episodes.push_back(running);
    running = 0;
  };
  for (size_t i = 0; i + 1 < history.samples.size(); ++i) {
    const MarketSample& a = history.samples[i];
    const MarketSample& b = history.samples[i + 1];
    const double dt = std::clamp(static_cast<double>(b.at - a.at), 0.0, 300.0);
    if (a.price && dt > 0 && dip_price + 1e-9 >= *a.price) {
      running += dt;
    } else {
      end_episode();
    }
  }
  end_episode();
  if (episodes.size() <= 2) return std::nullopt;
  double sum = 0;
  size_t kept = 0;
  for (double length : episodes) {
    if (length > elapsed_secs) {
      sum += length - elapsed_secs;
      ++kept;
    }
  }
  return DipDurations{kept ? sum / static_cast<double>(kept) : 0.0, episodes.size()};
}

std::optional<double> dip_expected_margin(bool revenue_known, double revenue, double dip_price,
                                          double delivery_share,
                                          const std::optional<DipDurations>& durations,
                                          double smallest_speed) {
  if (!revenue_known) return std::nullopt;
  const double d = durations ? durations->mean_secs : kDipDefaultSecs;
  return d * std::max(delivery_share, 0.1) * (revenue - nh_with_fee(dip_price)) * smallest_speed *
             kSatsPerBtcF / 86'400.0 -
         static_cast<double>(kDipFeeSats);
}

std::optional<std::string> dip_cancel_reason(const NhOwnOrder& dip, const NhOwnOrder* main,
                                             std::optional<double> capped_max,
                                             std::optional<double> wallet_btc,
                                             int64_t max_order_sats) {
  if (capped_max && dip.price > *capped_max + 0.003) {
    return fmt::format("its price {:.4f} is now well above the profitable maximum {:.4f}",
                       dip.price, *capped_max);
  }
  if (!main) return std::nullopt;
  const std::optional<double> left = nh_hours_left(*main);
  const bool runs_dry = left && *left < 4.0;
  bool short_wallet = true;
  if (wallet_btc) {
    if (auto sats = sats_snapped_down(*wallet_btc)) {
      short_wallet = std::min(*sats, max_order_sats) <= kEnoughWalletSats;
    }
  }
  if (runs_dry && short_wallet) return std::string("the main order needs its sats for a refill");
  return std::nullopt;
}

double dip_hour_value(double revenue, double mean_price, double depth, double smallest_speed) {
  return std::max(0.0, (revenue - nh_with_fee(mean_price - depth)) * smallest_speed / 24.0);
}

Task<std::vector<Notice>> open_dip_order(DipState& state, DipLinks links, const DipInputs& in) {
  std::vector<Notice> out;
  const TradingLimits& lim = links.limits;
  const int64_t today = in.now / 86'400;
  if (today != state.dip_day) {
    state.dips_today = 0;
    state.dip_day = today;
  }
  // An unanswered dip create is settled by the first good own-orders read after it.
  if (state.unanswered_create && links.orders.read_afresh &&
      (!links.orders.status || links.orders.status->empty()))
    state.unanswered_create = false;
  if (state.unanswered_create || has_unconfirmed_order(links.orders) ||
      !links.orders.unclear_ids.empty())
    co_return out;
  // Whether a dip order runs is known only from a good read.
  if (!own_orders_read_good(links.orders)) co_return out;
  const NhOwnOrder* main = main_order(links.orders);
  const bool no_dip = !links.orders.dip_order_id;
  const bool allowed = links.nh.settings.auto_create && !in.killed && no_dip && in.window_open;
  if (allowed && in.hold) {
    links.dip_status_line = fmt::format("no new dip order: {}", *in.hold);
    co_return out;
  }
  if (!allowed || state.dips_today + 1 > kDipOrdersPerDay || !main || !in.target) co_return out;
  const double dip_price = *in.target;
  const double gap = main->price - dip_price;
  const double main_price = main->price;

  std::optional<double> revenue;
  if (in.numbers) {
    revenue = net_revenue_rate(*in.numbers, in.numbers->hours_to_retarget <= 24.0, lim.pool_fee,
                               in.credit_factor)
                  .first;
  }
  std::optional<DipDurations> durations;
  if (in.history) {
    const double elapsed = std::max<double>(static_cast<double>(in.now - in.window_opened_at), 0);
    durations = dip_duration_stats(*in.history, dip_price, elapsed);
  }
  const std::optional<double> expected =
      dip_expected_margin(revenue.has_value(), revenue.value_or(0), dip_price, in.delivery_share,
                          durations, lim.order_limit_ehs);

  if (in.reversion && in.reversion->noise && in.reversion->revert_minutes < 30.0 &&
      gap >= kDipMinGap) {
    links.dip_status_line = fmt::format(
        "dip at {:.4f} skipped: fast mean reversion says it is noise (no confirmed regime change) "
        "and reverts in ~{:.0f} min - not worth the {}-sat order fee",
        dip_price, in.reversion->revert_minutes, kDipFeeSats);
    co_return out;
  }
  std::optional<double> before_fee;
  if (expected) before_fee = *expected + static_cast<double>(kDipFeeSats);
  auto check = order_margin_check(before_fee, kDipFeeSats);
  if (gap < kDipMinGap) co_return out;
  if (!check) {
    links.dip_status_line = fmt::format("dip at {:.4f} skipped: {}", dip_price, check.error());
    co_return out;
  }

  const std::optional<double> wallet_btc = wallet_left(in.wallet_btc, links.orders, in.now);
  const std::optional<int64_t> wallet =
      wallet_btc ? sats_snapped_down(std::max(*wallet_btc, 0.0)) : std::nullopt;
  const int64_t amount = wallet ? std::min(*wallet - kDipFeeSats, lim.max_order_sats) : 0;
  if (!wallet || amount <= kEnoughWalletSats) {
    add_notice(out, "snipe-funds",
               fmt::format("dip at {} but no funds for a dip order (wallet {})",
                           nh_price_figure(dip_price), sats_figure(wallet.value_or(0))),
               in.now, NoticeLevel::Info);
    co_return out;
  }
  if (links.nh.settings.watch_only) {
    links.status_line =
        fmt::format("[dry-run] would open a DIP order at {} with {} (main order at {})",
                    nh_price_figure(dip_price), sats_figure(amount), nh_price_figure(main_price));
    co_return out;
  }
  if (!book_is_fresh(in.book_read_at, in.now)) {
    links.dip_status_line =
        fmt::format("dip at {:.4f} skipped: the order book is {}s old (limit {}s)", dip_price,
                    in.now - in.book_read_at, kBookLimitSecs);
    co_return out;
  }
  auto intent =
      order_intent_record(kActionDipOrder, std::nullopt, dip_price, amount, lim.order_limit_ehs);
  if (!intent) {
    links.dip_status_line =
        fmt::format("dip at {:.4f}: no dip order, the audit record can't be written ({})",
                    dip_price, intent.error());
    co_return out;
  }
  // Counted on disk before the create goes out, so a crash can't open more than three a day.
  links.safety.today.dips = state.dips_today;
  if (auto counted = count_attempt_durably(links.safety, links.safety.today.dips); !counted) {
    links.dip_status_line =
        fmt::format("dip at {:.4f}: no dip order, today's totals can't be saved ({})", dip_price,
                    counted.error());
    co_return out;
  }
  state.dips_today = links.safety.today.dips;

  const std::string worker = in.worker_name;
  auto pool = co_await nh_ensure_pool(links.nh, worker, lim);
  std::expected<std::string, std::string> made = std::unexpected(std::string());
  if (pool) {
    const std::string market = in.market;
    const std::string pool_id = *pool;
    const double price = dip_price;
    const double limit = lim.order_limit_ehs;
    const int64_t sats = amount;
    made = co_await nh_create_order(links.nh, market, pool_id, price, limit, sats);
  }
  if (pool && made && *made == "?")
    made = std::unexpected(std::string("the answer named no order id"));
  if (pool && made) {
    if (auto fault = create_answer_id_fault(*made, links.orders)) made = std::unexpected(*fault);
  }
  if (pool && !made && !create_was_refused(made.error())) {
    // The dip order may exist: never sent again until an own-orders read has shown the account.
    // It is still a failed call for the kill switch.
    state.unanswered_create = true;
    ++links.safety.failed_order_calls;
    note_sent_this_cycle(links.orders, in.now, {}, amount);
    note_unanswered_create(links.orders, UnansweredCreate{.sent_at = in.now,
                                                          .dip = true,
                                                          .market = in.market,
                                                          .price = dip_price,
                                                          .limit = lim.order_limit_ehs,
                                                          .amount_sats = amount,
                                                          .pool_username = worker});
    links.own_orders_read_at = 0;
    links.wallet_read_at = 0;
    links.status_line = fmt::format(
        "dip order UNCONFIRMED: {} - not sent again; the account's orders are read first",
        made.error());
    add_notice(out, "snipe-fail", links.status_line, in.now, NoticeLevel::Email);
    co_return out;
  }
  if (!pool) made = std::unexpected(pool.error());
  if (!made) {
    ++links.safety.failed_order_calls;
    links.status_line = fmt::format("dip order FAILED: {}", made.error());
    add_notice(out, "snipe-fail", links.status_line, in.now, NoticeLevel::Email);
    co_return out;
  }
  note_put_in(links.books, *made, amount, true);
  note_sent_this_cycle(links.orders, in.now, *made, amount);
  save_nh_placed(links.safety, *made);
  links.safety.failed_order_calls = 0;
  links.orders.dip_order_id = *made;
  links.brain.snipe_id = *made;
  links.own_orders_read_at = 0;
  links.wallet_read_at = 0;
  links.status_line = fmt::format("DIP ORDER {} opened at {} with {}", short_id(*made),
                                  nh_price_figure(dip_price), sats_figure(amount));
  add_notice(out, "snipe", links.status_line, in.now, NoticeLevel::Email);
  co_return out;
}

Task<std::vector<Notice>> cancel_dip_order(DipLinks links, const DipInputs& in) {
  std::vector<Notice> out;
  if (!links.orders.dip_order_id) co_return out;
  const std::string dip_id = *links.orders.dip_order_id;
  const NhOwnOrder* dip = nullptr;
  const NhOwnOrder* main = nullptr;
  for (const NhOwnOrder& order : links.orders.own) {
    if (order.id == dip_id) {
      if (!dip) dip = &order;
    } else if (!main) {
      main = &order;
    }
  }
  // Only an order the own-order rule accepts is ever cancelled.
  if (!dip ||
      !is_own_order(*dip, links.safety.placed.orders, worker_prefix(), links.limits.pool_host)) {
    co_return out;
  }
  const std::optional<std::string> reason =
      dip_cancel_reason(*dip, main, in.capped_max, in.wallet_btc, links.limits.max_order_sats);
  if (in.window_open || in.now - in.window_closed_at < kDipCancelAfterCloseSecs ||
      links.nh.settings.watch_only || !reason) {
    co_return out;
  }
  const std::string sid = short_id(dip_id);
  const std::string order_id = dip_id;
  const std::string audit_note = audit_failing_note(cancel_intent_record(*dip, *reason));
  auto sent = co_await nh_cancel_order(links.nh, order_id);
  if (!sent) {
    links.status_line = with_audit_note(
        fmt::format("could not cancel dip order {}: {}", sid, sent.error()), audit_note);
    add_notice(out, "snipe-cancel-fail", links.status_line, in.now, NoticeLevel::Urgent);
    co_return out;
  }
  links.last_dip_cancel_at = in.now;
  links.orders.cancelled_ids.push_back(dip_id);
  links.status_line = with_audit_note(
      fmt::format("dip order {} cancelled: {} - unspent sats back in the wallet", sid, *reason),
      audit_note);
  add_notice(out, "snipe-cancel", links.status_line, in.now, NoticeLevel::Email);
  links.orders.dip_order_id.reset();
  links.brain.snipe_id.clear();
  links.own_orders_read_at = 0;
  links.wallet_read_at = 0;
  co_return out;
}

Task<std::vector<Notice>> dip_order_sections(DipState& state, DipLinks links, DipInputs in) {
  std::vector<Notice> notices = co_await open_dip_order(state, links, in);
  std::vector<Notice> more = co_await cancel_dip_order(links, in);
  notices.insert(notices.end(), more.begin(), more.end());
  co_return notices;
}

}  // namespace zorv
