// The new-order section of the NiceHash order step. Every value it acts on comes in through
// NewOrderInputs; its calls are awaited one after another, so at most one request is in flight.
#include "nicehash/orders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "core/money.hpp"
#include "core/units.hpp"
#include "market/park.hpp"
#include "nicehash/nh_records.hpp"

namespace zorv {

namespace {

Notice make_notice(std::string kind, std::string text, int64_t at, NoticeLevel level) {
  return Notice{.kind = std::move(kind), .text = std::move(text), .at = at, .level = level};
}

}  // namespace

bool create_was_refused(std::string_view error_text) { return error_text.starts_with("HTTP 4"); }

namespace {

std::optional<double> cached_fill_share(NewOrderMemory& memory, const MarketHistory& history,
                                        double price, const ParkContext& ctx) {
  NewOrderMemory::FillShare key;
  key.samples = history.samples.size();
  if (!history.samples.empty()) {
    key.first_at = history.samples.front().at;
    key.last_at = history.samples.back().at;
  }
  key.band = history.band;
  key.exact_fill = history.exact_fill;
  key.price = price;
  key.ctx = ctx;
  const auto& kept = memory.fill_share;
  if (kept && kept->samples == key.samples && kept->first_at == key.first_at &&
      kept->last_at == key.last_at && kept->band == key.band &&
      kept->exact_fill == key.exact_fill && kept->price == key.price && kept->ctx == key.ctx)
    return kept->share;
  if (covered_hours(history) >= kParkMinCoveredHours)
    key.share = fill_share_at_price(history, price, ctx);
  memory.fill_share = key;
  return key.share;
}

}  // namespace

uint64_t next_worker_number(const std::vector<NhOwnOrder>& own,
                            const std::vector<NhOwnOrder>& others, const WorkerNaming& naming) {
  std::vector<NhOwnOrder> all = own;
  all.insert(all.end(), others.begin(), others.end());
  const std::vector<uint64_t> numbers = worker_numbers_in_use(all, naming);
  const std::set<uint64_t> used(numbers.begin(), numbers.end());
  uint64_t unnumbered = 0;
  for (const NhOwnOrder& order : all) {
    if (!worker_number(order.pool_username, naming)) ++unnumbered;
  }
  // Each order without a number is taken to hold one of the lowest free numbers.
  uint64_t free_seen = 0;
  for (uint64_t n = 1;; ++n) {
    if (used.contains(n)) continue;
    if (free_seen == unnumbered) return n;
    ++free_seen;
  }
}

std::string order_worker_name(const WorkerNaming& naming, uint64_t number) {
  return fmt::format("{}.{}{}", naming.account, naming.prefix, number);
}

std::optional<int64_t> new_order_budget_sats(std::optional<int64_t> wallet_sats,
                                             const TradingLimits& limits) {
  if (!wallet_sats) return std::nullopt;
  const int64_t w = *wallet_sats;
  if (w - kWalletReserveSats < limits.order_sats) return std::nullopt;
  return std::clamp(w - kBudgetHeadroomSats, limits.order_sats,
                    std::max(limits.order_sats, limits.max_order_sats));
}

std::string waiting_for_funds_text(std::optional<double> wallet_btc, const TradingLimits& limits) {
  const double wallet = wallet_btc && std::isfinite(*wallet_btc) ? *wallet_btc : 0.0;
  const double need = static_cast<double>(limits.order_sats) / kSatsPerBtcF + 0.00001;
  const double send = std::max(need - wallet, 0.0) + 0.00003;
  return fmt::format(
      "waiting for funds to start an order: wallet {}, need {} (send {} incl. Kryptex fee)",
      sats_figure(wallet * kSatsPerBtcF), sats_figure(need * kSatsPerBtcF),
      sats_figure(send * kSatsPerBtcF));
}

std::optional<std::string> order_market(const CoreSettings& core,
                                        const std::vector<std::string>& book_market_names) {
  if (core.market && !core.market->empty()) return core.market;
  for (const std::string& name : book_market_names) {
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

Task<NewOrderOutcome> new_order_pass(NewOrderInputs in, NewOrderState state) {
  NewOrderOutcome out;
  const DecideOutcome& decide = in.decide;
  const TradingLimits& limits = in.limits;
  NewOrderMemory& memory = state.memory;
  OwnOrdersState& orders = state.orders;
  const int64_t now = in.now;

  // An unanswered create is settled by the first good own-orders read after it.
  if (memory.unanswered_create && orders.read_afresh && (!orders.status || orders.status->empty()))
    memory.unanswered_create = false;

  // Gates, in order; each closes the section quietly.
  if (!in.nh.settings.auto_create || decide.killed) co_return out;
  if (hold_reason_with_audit(in.holds, in.audit)) co_return out;
  if (orders.status && !orders.status->empty()) co_return out;
  if (memory.unanswered_create) co_return out;
  if (!orders.unclear_ids.empty()) {
    out.status = std::string(kUnclearCreateText);
    co_return out;
  }
  if (has_unconfirmed_order(orders)) {
    out.status = std::string(kUnconfirmedOrderText);
    co_return out;
  }
  if (orders.own.size() >= limits.max_orders) co_return out;
  if (now - memory.last_create_attempt_at < kCreateGapSecs) co_return out;
  if (state.safety.today.creates >= limits.max_orders + 1) co_return out;
  if (!book_is_fresh(in.book_read_at, now)) co_return out;
  if (!decide.effective_price) co_return out;
  const double price = *decide.effective_price;
  if (!std::isfinite(price) || !(price > 0)) co_return out;

  // Funds.
  const std::optional<double> wallet_btc = wallet_left(in.wallet_btc, orders, now);
  std::optional<int64_t> wallet_sats;
  if (wallet_btc) wallet_sats = sats_snapped_down(std::max(*wallet_btc, 0.0));
  const std::optional<int64_t> budget = new_order_budget_sats(wallet_sats, limits);
  if (!budget) {
    out.result = NewOrderResult::kWaitingForFunds;
    out.status = waiting_for_funds_text(wallet_sats ? wallet_btc : std::nullopt, limits);
    if (wallet_sats && now - memory.last_funds_notice_at >= kFundsNoticeGapSecs) {
      memory.last_funds_notice_at = now;
      out.notices.push_back(make_notice("funds-create", *out.status, now, NoticeLevel::Email));
    }
    co_return out;
  }
  if (!in.order_amount) co_return out;

  // Sizing.
  const ParkContext ctx = park_context(limits, in.shift_time);
  const std::optional<double> fill_share = cached_fill_share(memory, in.history, price, ctx);
  const std::optional<double> share = in.ladder_served_share ? in.ladder_served_share : fill_share;
  const double speed_phs = in.ladder_speed_phs.value_or(kDefaultLadderPhs);
  const int64_t sized = in.order_amount(speed_phs, price, kOrderHeadroom, share);
  const int64_t amount = std::min(sized, *budget);
  if (amount <= 0) co_return out;
  const double amount_btc = static_cast<double>(amount) / kSatsPerBtcF;

  std::optional<double> revenue;
  if (in.numbers) {
    const bool adjust = in.numbers->hours_to_retarget <= 24.0;
    revenue = net_revenue_rate(*in.numbers, adjust, limits.pool_fee, in.credit_factor).first;
  }

  std::optional<double> speed_cap;
  if (decide.depth_ready) speed_cap = decide.depth_half;
  double limit = budget_speed_limit(amount_btc, price, decide.in_profit, speed_cap, limits);
  if (fill_share) {
    const std::optional<double> by_life =
        speed_for_budget(amount_btc, price, *fill_share, kMaxOrderLifeDays, limits);
    if (by_life && !std::isnan(*by_life)) limit = std::max(limit, *by_life);
  } else {
    limit = std::max(limit, 0.0);
  }

  std::optional<double> margin;
  if (fill_share && revenue) {
    const double product = *fill_share * price * (1.0 + kOrderHeadroom) * limit;
    double days = kMaxOrderLifeDays;
    if (product > 0) days = std::clamp(amount_btc / product, 0.0, kMaxOrderLifeDays);
    margin = limit * *fill_share * (*revenue * in.delivery_share - (1.0 + kOrderHeadroom) * price) *
             days * kSatsPerBtcF;
  }
  const std::expected<double, std::string> worth = order_margin_check(margin, kOrderFeeSats);
  if (!worth) {
    out.result = NewOrderResult::kNotWorth;
    out.status = fmt::format("not starting a new order: {}", worth.error());
    co_return out;
  }

  const std::optional<std::string> market = order_market(in.nh.settings, in.book_market_names);
  if (!market) co_return out;
  out.plan = NewOrderPlan{*market, price, limit, amount, margin};

  // Placing.
  if (in.nh.settings.watch_only) {
    out.result = NewOrderResult::kDryRun;
    out.status =
        fmt::format("[dry-run] would create STANDARD order on {}: price {}, limit {}, {}", *market,
                    nh_price_figure(price), nh_speed_figure(limit), sats_figure(amount));
    if (!orders.current_bid) orders.current_bid = price;
    co_return out;
  }

  const std::expected<void, std::string> intent =
      order_intent_record(kActionCreate, std::nullopt, price, amount, limit);
  if (!intent) {
    out.result = NewOrderResult::kIntentFailed;
    out.status = fmt::format("not starting an order: the audit record can't be written ({})",
                             intent.error());
    co_return out;
  }
  // The attempt counts against today's cap on disk before it goes out: a crash between the
  // request and its answer must not leave it uncounted.
  state.safety.today.last_create_at = now;
  if (auto counted = count_attempt_durably(state.safety, state.safety.today.creates); !counted) {
    out.result = NewOrderResult::kIntentFailed;
    out.status =
        fmt::format("not starting an order: today's totals can't be saved ({})", counted.error());
    co_return out;
  }
  // A create that fails below may be tried again 60 s from now.
  memory.last_create_attempt_at = now - (kCreateGapSecs - kCreateRetrySecs);

  const WorkerNaming naming = worker_prefix_of(limits.pool_user);
  const uint64_t worker = next_worker_number(orders.own, orders.others, naming);
  std::string worker_name = order_worker_name(naming, worker);
  const NhCall& nh = in.nh;
  std::expected<std::string, std::string> pool = co_await nh_ensure_pool(nh, worker_name, limits);

  std::expected<std::string, std::string> created = std::unexpected(std::string());
  if (pool) {
    std::string market_name = *market;
    std::string pool_id = *pool;
    created = co_await nh_create_order(nh, market_name, pool_id, price, limit, amount);
  }

  // No id, an id that is not plain, or one the account already had, is no answer: nothing is
  // adopted from it.
  if (pool && created && *created == "?")
    created = std::unexpected(std::string("the answer named no order id"));
  if (pool && created) {
    if (auto fault = create_answer_id_fault(*created, orders)) created = std::unexpected(*fault);
  }
  if (pool && created) {
    const std::string& id = *created;
    note_sent_this_cycle(orders, now, id, amount);
    note_put_in(state.books, id, amount, true);
    save_nh_placed(state.safety, id);
    state.safety.failed_order_calls = 0;
    orders.current_bid = price;
    memory.last_create_attempt_at = now;
    state.own_orders_read_at = 0;
    orders.wallet_read_at = 0;
    out.result = NewOrderResult::kCreated;
    out.order_id = id;
    out.status = fmt::format("created order {} at {} · {} · {}", short_id(id),
                             nh_price_figure(price), nh_speed_figure(limit), sats_figure(amount));
    out.notices.push_back(make_notice("create", *out.status, now, NoticeLevel::Email));
    co_return out;
  }

  const std::string error = pool ? created.error() : pool.error();
  if (pool && !create_was_refused(error)) {
    // The order may exist: never sent again until an own-orders read has shown the account. It
    // is still a failed call for the kill switch.
    memory.unanswered_create = true;
    memory.last_create_attempt_at = now;
    state.safety.failed_order_calls += 1;
    note_sent_this_cycle(orders, now, {}, amount);
    note_unanswered_create(orders, UnansweredCreate{.sent_at = now,
                                                    .market = *market,
                                                    .price = price,
                                                    .limit = limit,
                                                    .amount_sats = amount,
                                                    .pool_username = worker_name});
    state.own_orders_read_at = 0;
    orders.wallet_read_at = 0;
    out.result = NewOrderResult::kUnanswered;
    out.status = fmt::format(
        "create order UNCONFIRMED: {} - not sent again; the account's orders are read first",
        error);
    out.notices.push_back(make_notice("create-fail", *out.status, now, NoticeLevel::Email));
    co_return out;
  }
  // Refused for certain, or never sent: the attempt is given back.
  give_back_attempt(state.safety, state.safety.today.creates);
  state.safety.failed_order_calls += 1;
  out.result = NewOrderResult::kFailed;
  out.status = fmt::format("create order FAILED: {}", error);
  out.notices.push_back(make_notice("create-fail", *out.status, now, NoticeLevel::Email));
  co_return out;
}

}  // namespace zorv
