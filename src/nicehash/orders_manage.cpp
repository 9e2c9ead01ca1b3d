/*
 * Runs one cycle of changes to NiceHash orders that are already placed: adding money, moving
 * prices, setting speed limits and reinvesting profit. manage_running_orders calls the sections in
 * a fixed order, and they share the order list, the wallet figures and the day's refill count
 * through ManageLinks. ManageState keeps the times that pace the sections from one cycle to the
 * next. Money and raises need an audit intent on record before the call goes out, while a price or
 * speed cut goes ahead even if its intent can't be written. margin_and_wanted_speeds must run
 * before change_one_speed, which reads the speeds it leaves in the state.
 */
#include "nicehash/orders_manage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/money.hpp"
#include "core/units.hpp"
#include "market/order_intent.hpp"
#include "market/park.hpp"
#include "nicehash/decide.hpp"
#include "nicehash/nh_economics.hpp"
#include "nicehash/nh_records.hpp"
#include "nicehash/park_plan.hpp"
#include "platform/numbers.hpp"
#include "platform/time.hpp"

namespace zorv {
namespace {

// Half of the fourth decimal, so two prices or speeds that agree to four decimals count as equal.
constexpr double kLevelTolerance = 0.00005;
// Just under 0.0002, so a difference of two steps in the fourth decimal is acted on even when
// floating-point error makes it slightly smaller.
constexpr double kSpeedTolerance = 0.000199999;
constexpr double kOrderHeadroomFraction = 0.03;
constexpr int64_t kMinCompoundSats = 10'000;
constexpr int64_t kCompoundRetrySecs = 86'400;

double round4(double price) { return std::round(price * 10000.0) / 10000.0; }
// The 1e-9 keeps a value that already has four decimals from losing a step when its product with
// 10000 lands a hair below the whole number.
double floor4(double value) { return std::floor(value * 10000.0 + 1e-9) / 10000.0; }

// Price tests against the stated maximum: a raise or speed increase may reach it, never pass it.
bool within_max(double price, const std::optional<double>& capped_max) {
  return capped_max && std::isfinite(*capped_max) && price <= *capped_max + 1e-9;
}

// An order's price may take more money only at or under the maximum (with the level tolerance);
// a maximum that is not a number counts as unknown.
bool price_fits_max(double price, const std::optional<double>& capped_max) {
  return capped_max && std::isfinite(*capped_max) && price <= *capped_max + kLevelTolerance;
}

// Only orders the own-order rule accepts are ever changed.
// An unconfirmed order (missing from the latest reads) is not changed until it shows again.
bool order_is_program_own(const NhOwnOrder& order, const ManageLinks& links) {
  return !order.unconfirmed() &&
         is_own_order(order, links.safety.placed.orders, worker_prefix(), links.limits.pool_host);
}

// At most one order can match, since the dip order is known by a single stored id. It is kept out
// of the ladder's sizing and out of compounding.
bool is_dip(const NhOwnOrder& order, const ManageLinks& links) {
  return links.orders.dip_order_id && *links.orders.dip_order_id == order.id;
}

// Notices are collected in the result in the order they arise; nothing is sent from here.
void add_notice(ManageResult& out, std::string kind, std::string text, int64_t at,
                NoticeLevel level) {
  out.notices.push_back(Notice{std::move(kind), std::move(text), at, level});
}

// Below 24 hours of history the share is reported as unknown, and the 0.0 returned then must not
// be read as "never fills". Callers have to look at known first.
double fill_share_for(const ManageInputs& in, double price, bool& known) {
  known = in.history && covered_hours(*in.history) >= 24.0;
  return known ? fill_share_at_price(*in.history, price) : 0.0;
}

}  // namespace

// ---- Helpers ----

double budget_speed_limit(double budget_btc, double price, bool in_profit,
                          std::optional<double> speed_cap, const TradingLimits& limits) {
  // Without profit or a usable price the order gets the smallest speed. The same happens without a
  // speed cap, because s is only worked out from the budget when a cap is given.
  if (!in_profit || !(price > 0)) return limits.order_limit_ehs;
  double s = limits.order_limit_ehs;
  if (speed_cap) s = std::min(nh_speed_lasting(budget_btc, price, 4.5), *speed_cap);
  // A speed that is not finite falls back to the minimum before the clamp. Rounding is downward,
  // so the speed never asks for more than the budget carries, except where the minimum itself
  // does.
  s = std::isfinite(s) ? floor4(s) : limits.order_limit_ehs;
  return std::min(std::max(s, limits.order_limit_ehs), limits.max_limit_ehs);
}

// Wanted 0.0102 against a limit of 0.0100 is due; 0.0101 against 0.0100 is not.
bool speed_change_due(double wanted, double limit) {
  return !(std::fabs(wanted - limit) < kSpeedTolerance);
}

// The speed at which the order's whole money is spent in the given days if it fills only
// fill_share of the time. With 0.01 BTC added to 0.01 BTC available, 10 days, a share of 0.5 and a
// price of 0.4, one EH/s costs 2 BTC before the fee, so the speed is about 0.02 / 2 = 0.01 EH/s.
// None means there is no basis for a figure, and the caller then relies on its other speeds.
std::optional<double> fill_aware_speed(bool share_known, double fill_share, double price,
                                       double available_btc, int64_t amount_sats, double days,
                                       const TradingLimits& limits) {
  if (!share_known) return std::nullopt;
  const double e = static_cast<double>(amount_sats) / kSatsPerBtcF + available_btc;
  if (!(e > 0)) return std::nullopt;
  const double h = nh_with_fee(std::max(days, 0.1) * fill_share * price);
  if (!(h > 0)) return std::nullopt;
  // Rounded up so the money does get spent in time; the 1e-9 stops an exact four-decimal result
  // from being pushed one step higher.
  const double s = std::ceil(e / h * 10000.0 - 1e-9) / 10000.0;
  return std::min(std::max(s, limits.order_limit_ehs), limits.max_limit_ehs);
}

// Tells a "too early to lower the price" answer from other errors and gives the seconds to wait.
// None means some other error. A text ending in "till available: 245" gives 245, one with 3600
// gives 600, and a matching text without a readable number also gives 600.
std::optional<int64_t> decrease_wait_seconds(std::string_view text) {
  if (text.find("5061") == std::string_view::npos &&
      text.find("decreased not allowed") == std::string_view::npos) {
    return std::nullopt;
  }
  constexpr int64_t kLongest = 600;
  const size_t at = text.find("till available");
  if (at == std::string_view::npos) return kLongest;
  std::string_view rest = text.substr(at + std::string_view("till available").size());
  size_t i = 0;
  while (i < rest.size() && !std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
  if (i == rest.size()) return kLongest;
  int64_t n = 0;
  for (; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
    // Capping at each digit keeps a very long number from overflowing.
    n = std::min<int64_t>(n * 10 + (rest[i] - '0'), 1'000'000);
  }
  return std::min(n, kLongest);
}

// ---- Putting more money into a running order ----

namespace {

// The wording that lets top-ups and refills share put_in_more while keeping their own status lines
// and notice kinds.
struct PutInWords {
  const char* verb;         // "top up"
  const char* noun;         // "top-up"
  const char* failed_kind;  // notice kind of a failed call
};

std::string gerund(std::string_view verb) {
  // "top up" -> "topping up", "refill" -> "refilling"
  if (verb == "top up") return "topping up";
  return std::string(verb) + "ing";
}

// The intent, the refill call and its books; true when NiceHash took the money.
Task<bool> put_in_more(ManageLinks& links, std::string_view action, const NhOwnOrder& order,
                       int64_t amount, double new_speed, PutInWords words, int64_t now,
                       ManageResult& out) {
  const std::string sid = short_id(order.id);
  // The intent is written before any money moves and already carries the new speed, so a later
  // raise needs no second record. If it can't be written, nothing is sent and the day's count
  // stays as it was.
  auto intent = order_intent_record(action, order.id, order.price, amount, new_speed);
  if (!intent) {
    links.status_line = fmt::format("not {} order {}: the audit record can't be written ({})",
                                    gerund(words.verb), sid, intent.error());
    co_return false;
  }
  // Counted before the call, so a failed or unanswered refill also uses up one of the day's
  // refills.
  ++links.refills_today;
  const std::string order_id = order.id;
  const int64_t sats = amount;
  auto sent = co_await nh_refill_order(links.nh, order_id, sats);
  if (!sent) {
    // Without NiceHash's refusal the money may have gone in: counted against this cycle.
    if (!sent.error().starts_with("refill HTTP 4"))
      note_sent_this_cycle(links.orders, now, order.id, amount);
    ++links.safety.failed_order_calls;
    links.status_line = fmt::format("{} FAILED for {}: {}", words.noun, sid, sent.error());
    add_notice(out, words.failed_kind, links.status_line, now, NoticeLevel::Email);
    co_return false;
  }
  note_put_in(links.books, order.id, amount, false);
  note_sent_this_cycle(links.orders, now, order.id, amount);
  // One accepted refill ends the run of failed calls.
  links.safety.failed_order_calls = 0;
  co_return true;
}

struct SpeedWords {
  const char* failed;  // "speed change failed"
  const char* done;    // "raised its speed to"
};

// The speed raise the money just paid for (its intent was written with the money's).
Task<void> raise_speed_after_put_in(ManageLinks& links, const NhOwnOrder& order, double new_speed,
                                    std::string_view why, std::string& status, SpeedWords words) {
  // The price is sent unchanged together with the new limit. A failure here is only added to the
  // status text: the money is already in the order, so the top-up or refill still counts as done,
  // and the failed-call count is left alone.
  const std::string order_id = order.id;
  const double price = order.price;
  const double limit = new_speed;
  auto raised = co_await nh_update_price_limit(links.nh, order_id, price, limit);
  if (!raised) {
    status = fmt::format("{} ({}: {})", status, words.failed, raised.error());
    co_return;
  }
  order_limit_event(order, order.price, new_speed, why);
  status = fmt::format("{} and {} {}", status, words.done, nh_speed_figure(new_speed));
}

}  // namespace

// ---- Top-up ----

Task<void> topup_main_order(ManageState& state, ManageLinks links, const ManageInputs& in,
                            ManageResult& out) {
  const TradingLimits& lim = links.limits;
  // The ladder sizes the main order while it holds a level, also in a cycle whose ladder step
  // gave no limit.
  const bool laddered = in.ladder_limit || links.brain.ladder.phs;
  if (laddered || !links.nh.settings.auto_create || in.killed || in.audit_hold) co_return;
  // The compound refill stamps the same time, so a top-up and a compounding can't follow each
  // other within the gap.
  if (in.now - state.last_topup_at < kTopUpGapSecs) co_return;
  // One daily allowance covers top-ups, refills and compounding. With max_orders at 3, the seventh
  // refill of the day is not sent.
  if (links.refills_today >= 2 * lim.max_orders) co_return;
  const NhOwnOrder* found = main_order(links.orders);
  if (!found || !order_is_program_own(*found, links)) co_return;
  // A copy, because the pointer leads into the shared order list and must not be relied on across
  // the awaits below.
  const NhOwnOrder order = *found;
  if (funded_this_cycle(links.orders, in.now, order.id)) co_return;

  const std::optional<double> wallet_btc = wallet_left(in.wallet_btc, links.orders, in.now);
  // Keeps 0.00101 BTC in the wallet: with 0.00601 BTC left, at most 0.005 BTC is offered. An
  // unknown wallet counts as nothing to spend.
  const double from_wallet = wallet_btc ? *wallet_btc - 0.00101 : 0.0;
  // What still fits in the order before it reaches the largest allowed size. Once the order holds
  // that much, the amount falls below order_sats and no top-up is made.
  const double room =
      static_cast<double>(lim.max_order_sats) / kSatsPerBtcF - order.available_amount;
  const int64_t amount = sats_snapped_down(std::min(from_wallet, room)).value_or(0);
  if (!price_fits_max(order.price, in.capped_max)) co_return;
  if (amount < lim.order_sats) co_return;
  if (nh_ends_within_day(order, in.now)) co_return;

  // Stamped before the dry-run branch and the call, so a dry run or a failed attempt also waits
  // out the full gap instead of repeating each cycle.
  state.last_topup_at = in.now;
  // The remaining life in days, at least 0.1 so the division behind the fill-aware speed stays
  // sane. An order without an end time is taken to have 10 days.
  const double days = order.end_time != 0
                          ? std::max(static_cast<double>(order.end_time - in.now) / 86'400.0, 0.1)
                          : 10.0;
  bool share_known = false;
  const double share = fill_share_for(in, order.price, share_known);
  const double budget_btc = static_cast<double>(amount) / kSatsPerBtcF + order.available_amount;
  // The highest of three speeds: what the budget carries, what the fill share calls for, and the
  // present limit. Including the present limit means that adding money never slows the order.
  const double new_speed = std::max(
      {budget_speed_limit(budget_btc, order.price, in.in_profit, in.speed_cap, lim),
       fill_aware_speed(share_known, share, order.price, order.available_amount, amount, days, lim)
           .value_or(0.0),
       order.limit});
  const std::string sid = short_id(order.id);

  if (links.nh.settings.watch_only) {
    links.status_line =
        fmt::format("[dry-run] would top up order {} with {} (speed {} \u2192 {})", sid,
                    sats_figure(amount), nh_speed_figure(order.limit), nh_speed_figure(new_speed));
    co_return;
  }
  auto sent = co_await put_in_more(links, kActionTopUp, order, amount, new_speed,
                                   {"top up", "top-up", "topup-fail"}, in.now, out);
  if (!sent) co_return;
  std::string status = fmt::format("topped up order {} with {}", sid, sats_figure(amount));
  // The raise has stricter gates than the money: a fresh book, no hold, and a price strictly
  // within the maximum. If one fails, the top-up stands and the speed stays as it is.
  if (new_speed > order.limit + kLevelTolerance && book_is_fresh(in.book_read_at, in.now) &&
      !in.hold && within_max(order.price, in.capped_max)) {
    co_await raise_speed_after_put_in(links, order, new_speed, kWhyAfterTopUp, status,
                                      {"speed change failed", "raised its speed to"});
  }
  links.status_line = status;
  add_notice(out, "topup", status, in.now, NoticeLevel::Email);
  // Both times are zeroed because the refill has just made the order list and the wallet figure
  // out of date.
  links.own_orders_read_at = 0;
  links.wallet_read_at = 0;
}

// ---- Refills ----

Task<void> refill_running_orders(ManageState& state, ManageLinks links, const ManageInputs& in,
                                 ManageResult& out) {
  (void)state;
  const TradingLimits& lim = links.limits;
  // Reset each pass, then raised to the largest need of any single order; needs are not added up.
  out.wallet_topup_needed_sats = 0;
  // The loop awaits network calls, so it walks a copy of the list rather than the shared one.
  const std::vector<NhOwnOrder> orders = links.orders.own;
  for (const NhOwnOrder& order : orders) {
    if (!order_is_program_own(order, links)) continue;
    if (funded_this_cycle(links.orders, in.now, order.id)) continue;
    if (nh_ends_within_day(order, in.now)) continue;
    const std::optional<double> left = nh_hours_left(order);
    if (!left) continue;
    const double hours_left = *left;
    if (!(hours_left < kRefillHoursLeft)) continue;
    if (!price_fits_max(order.price, in.capped_max)) continue;

    // What earlier sections (and earlier orders of this loop) sent is no longer in the wallet.
    const std::optional<double> wallet_btc = wallet_left(in.wallet_btc, links.orders, in.now);
    const std::optional<int64_t> wallet_sats =
        wallet_btc ? sats_snapped_down(std::max(*wallet_btc, 0.0)) : std::nullopt;
    // One order is never given more than max_order_sats, and an unknown wallet counts as 0, which
    // leads to the funds notice below.
    const int64_t wallet = std::min(wallet_sats.value_or(0), lim.max_order_sats);
    const bool enough = wallet_sats && wallet > kEnoughWalletSats;
    const bool dip = is_dip(order, links);
    const bool laddered = in.ladder_limit && !dip;
    int64_t amount = wallet;
    // The ladder's limit is in EH/s and the sizing function takes PH/s, hence the factor 1000:
    // 0.0025 becomes 2.5. Without the sizing function the ladder's ready-made refill amount is
    // used; without either, the capped wallet goes in.
    if (enough && laddered && in.ladder_amount) {
      amount = std::min(wallet, in.ladder_amount(*in.ladder_limit * 1000.0, order.price,
                                                 kOrderHeadroomFraction, in.ladder_served_share));
    } else if (enough && laddered && in.ladder_refill_sats) {
      amount = std::min(wallet, *in.ladder_refill_sats);
    }
    const std::string sid = short_id(order.id);

    // Handled before the kill switch and the audit hold are checked, so the request for funds
    // still goes out while either is on.
    if (!enough) {
      // The cost of 4.5 days at the full limit, less what the wallet has, with a floor of 0.001
      // BTC and 0.00003 BTC on top. For 0.01 EH/s at 0.5 this is 0.0225 BTC before the fee; a
      // wallet of 0.002 leaves 0.0205, so about 0.02053 BTC is asked for.
      double need_btc = std::max(nh_with_fee(order.limit * order.price) * 4.5, 0.001);
      if (wallet_btc) need_btc -= *wallet_btc;
      need_btc = std::max(need_btc, 0.001) + 0.00003;
      const int64_t need = sats_snapped_down(need_btc).value_or(0);
      out.wallet_topup_needed_sats = std::max(out.wallet_topup_needed_sats, need);
      add_notice(
          out, fmt::format("funds-{}", order.id),
          fmt::format("FUNDS NEEDED: order {} runs out in about {:.1f}h - send {} from "
                      "Kryptex to NiceHash now (wallet has {})",
                      sid, hours_left, sats_figure(need), sats_figure(wallet_sats.value_or(0))),
          in.now, NoticeLevel::Urgent);
      continue;
    }
    // A tripped kill switch spends nothing more, refills included.
    if (in.killed || in.audit_hold || links.refills_today >= 2 * lim.max_orders) continue;

    double new_speed = std::max(
        budget_speed_limit(static_cast<double>(amount) / kSatsPerBtcF + order.available_amount,
                           order.price, in.in_profit, in.speed_cap, lim),
        order.limit);
    // On the ladder, speed is set through the wanted speeds, so a refill there leaves the limit
    // alone.
    if (laddered) new_speed = order.limit;
    const bool grows = new_speed > order.limit + kLevelTolerance;

    if (links.nh.settings.watch_only) {
      links.status_line = fmt::format(
          "[dry-run] would refill order {} with {} ({:.1f}h left){}", sid, sats_figure(amount),
          hours_left,
          grows ? fmt::format(" and grow it to {}", nh_speed_figure(new_speed)) : std::string());
      continue;
    }
    auto sent = co_await put_in_more(links, kActionRefill, order, amount, new_speed,
                                     {"refill", "refill", "refill-fail"}, in.now, out);
    // A failed refill doesn't end the loop; the next order is judged against a wallet that already
    // leaves out money whose fate is unknown.
    if (!sent) continue;
    std::string status = fmt::format("refilled order {} with {}", sid, sats_figure(amount));
    if (grows && book_is_fresh(in.book_read_at, in.now) && !in.hold &&
        within_max(order.price, in.capped_max)) {
      co_await raise_speed_after_put_in(links, order, new_speed, kWhyAfterRefill, status,
                                        {"speed increase failed", "grew it to"});
    }
    links.status_line = status;
    add_notice(out, fmt::format("refill-{}", order.id), status, in.now, NoticeLevel::Email);
    links.own_orders_read_at = 0;
    links.wallet_read_at = 0;
  }
}

// ---- Price moves ----

namespace {

// The step toward the target from a price; none when no move is worth making. The raise stops
// at the stated maximum.
std::optional<double> step_toward(double from, double target, const ManageInputs& in,
                                  double down_step, bool& is_raise) {
  const double gap = target - from;
  // A gap exactly as wide as the band counts as worth moving; the 1e-9 covers rounding error.
  if (in.price_band - 1e-9 > std::fabs(gap)) return std::nullopt;
  is_raise = gap > 0;
  double next = 0;
  if (is_raise) {
    if (in.raises_frozen) return std::nullopt;
    // Raises are limited per pass. A cut is limited only once a down step is set: from 0.5000
    // toward 0.4900 a step of 0.0040 gives 0.4960, while a step of 0 goes straight to 0.4900.
    next = from + std::min(gap, kMaxRaiseStep);
  } else {
    next = down_step > 0 ? from - std::min(-gap, down_step) : target;
  }
  next = round4(next);
  if (is_raise) {
    // Without a known maximum there is no raise. The maximum is rounded down to four decimals, so
    // 0.49958 stops a raise at 0.4995.
    if (!in.capped_max || !std::isfinite(*in.capped_max)) return std::nullopt;
    next = std::min(next, floor4(*in.capped_max));
  }
  if (std::fabs(next - from) < kLevelTolerance) return std::nullopt;
  // When the maximum lies below the current price, the clamp would turn the raise into a cut; no
  // move is made instead.
  if (is_raise && next < from) return std::nullopt;
  return next;
}

}  // namespace

Task<void> move_order_prices(ManageState& state, ManageLinks links, const ManageInputs& in,
                             ManageResult& out) {
  const bool has_orders = !links.orders.own.empty();
  // Set before any return, so the result carries it even when the pass stops early.
  out.cut_allowed = in.now - state.last_cut_pass_at >= kCutPassGapSecs;
  if (!book_is_fresh(in.book_read_at, in.now)) {
    if (has_orders) {
      links.status_line = fmt::format(
          "holding: the order book is {}s old (limit {}s), so no price or speed changes this cycle",
          in.now - in.book_read_at, kBookLimitSecs);
    }
    co_return;
  }
  if (!in.target || in.killed) co_return;
  const double target = *in.target;
  // The main order's price is the reference. With no main order, the stored bid is moved as a
  // simulated one, and the first target simply becomes that bid.
  const NhOwnOrder* main = main_order(links.orders);
  std::optional<double> reference;
  if (main)
    reference = main->price;
  else
    reference = links.orders.current_bid;
  if (!reference) {
    links.orders.current_bid = target;
    co_return;
  }
  bool raise = false;
  const std::optional<double> wanted = step_toward(*reference, target, in, links.down_step, raise);
  if (!wanted) co_return;
  // The wanted price is reported even when the pacing checks below keep it from being sent.
  out.move_to = *wanted;
  if (in.now - state.last_order_change_at < kPricePassGapSecs) co_return;
  // While the main order may not be cut yet, the whole pass waits, other orders included.
  if (!raise && main && !out.cut_allowed) co_return;
  const bool cut_wanted = !raise && main;
  const std::string main_id = main ? main->id : std::string();

  int moved = 0;
  int failed = 0;
  std::string last_failure;
  std::optional<int64_t> wait;
  std::optional<std::string> raise_held;
  bool cut_tried = false;
  bool cut_refused = false;
  bool main_raise_held = false;
  std::string cut_audit_note;  // where a cut's intent waits while the audit log fails

  const std::vector<NhOwnOrder> orders = links.orders.own;
  for (const NhOwnOrder& order : orders) {
    if (!order_is_program_own(order, links)) continue;
    bool up = false;
    // Each order steps from its own price, so one may go up in the same pass in which another goes
    // down.
    const std::optional<double> next = step_toward(order.price, target, in, links.down_step, up);
    if (!next) continue;
    if (up) {
      if (is_dip(order, links) && !in.window_open) continue;
      // An order already receiving at least 80% of its limit needs no higher price: at a limit of
      // 0.01 EH/s that is from 0.008 up.
      if (order.limit > 0 && order.accepted_speed >= 0.8 * order.limit) continue;
      // A raise is dropped when a hold is on or its intent can't be written. In a dry run no
      // intent is written.
      std::optional<std::string> held = in.hold;
      if (!held && !links.nh.settings.watch_only) {
        auto intent = order_intent_record(kActionRaise, order.id, *next, std::nullopt, order.limit);
        if (!intent) held = intent.error();
      }
      if (held) {
        raise_held = *held;
        if (order.id == main_id) main_raise_held = true;
        continue;
      }
    } else {
      if (!out.cut_allowed) continue;
      cut_tried = true;
      if (!links.nh.settings.watch_only) {
        // Lowering a price reduces spending, so a failing audit log doesn't stop it; the note is
        // added to the status line at the end.
        const std::string note =
            audit_failing_note(cut_intent_record(kActionPriceCut, order, *next, order.limit));
        if (!note.empty()) cut_audit_note = note;
      }
    }
    const std::string order_id = order.id;
    const double price = *next;
    const double limit = order.limit;
    auto sent = co_await nh_update_price_limit(links.nh, order_id, price, limit);
    if (sent) {
      ++moved;
      if (!links.nh.settings.watch_only) order_price_event(order, price);
      continue;
    }
    if (!up) {
      // Being told to wait is a matter of timing, so it counts neither as a failure nor as a
      // reason to shrink the step.
      if (auto w = decrease_wait_seconds(sent.error())) {
        wait = *w;
        continue;
      }
    }
    ++failed;
    last_failure = sent.error();
    if (!up) {
      cut_refused = true;
      // After a refused cut the next one tries half the distance: 0.5000 to 0.4900 refused teaches
      // a step of 0.0050. The step only ever shrinks here, never goes below 0.0001, and is also
      // stored in the brain.
      const double step = floor4((order.price - price) * 0.5);
      if (step >= 0.0001 && (links.down_step <= 0 || links.down_step > step)) {
        links.down_step = step;
        links.brain.learned_down_step = step;
        links.down_step_source = std::string(kLearnedFromRejections);
      }
    }
  }

  if (cut_wanted || cut_tried) state.last_cut_pass_at = in.now;
  // Back-dates the stamp so that the gap test first passes two seconds after the wait ends: a wait
  // of 245 seconds allows the next cut 247 seconds from now.
  if (wait) state.last_cut_pass_at = in.now + *wait - (kCutPassGapSecs - 2);
  if (failed > 0) {
    // A refused cut is not counted while the step is still above 0.0001, since a smaller one may
    // go through. Otherwise the pass adds one failure, however many updates failed.
    if (!(cut_refused && links.down_step > 0.0001)) ++links.safety.failed_order_calls;
    links.status_line = fmt::format("{} update(s) FAILED: {}", failed, last_failure);
    add_notice(out, "update-fail", links.status_line, in.now,
               cut_refused ? NoticeLevel::Info : NoticeLevel::Email);
  } else if (wait && moved == 0) {
    links.status_line =
        fmt::format("price cut scheduled: NiceHash allows the next decrease in {}s", *wait);
  } else if (moved == 0 && raise_held) {
    links.status_line = fmt::format("raise to {:.4f} held: {}", *wanted, *raise_held);
  } else {
    // Only a call NiceHash accepted ends a run of failures: a pass that moved nothing (the
    // simulated bid) must not keep the failed-calls trip from ever firing.
    if (moved > 0) links.safety.failed_order_calls = 0;
    // The rise of the reference price goes into the rolling raise record that the safety state
    // keeps, unless the main order's raise was held and so never happened.
    if (*wanted > *reference && !main_raise_held) {
      push_rolling_sample(links.safety.raises, in.now, *wanted - *reference);
    }
    if (!main_raise_held) links.orders.current_bid = *wanted;
    std::string status =
        fmt::format("{} {} {:.4f} \u2192 {:.4f}{}",
                    links.nh.settings.watch_only ? "[dry-run] would move" : "moved",
                    has_orders ? fmt::format("{} order(s)", moved) : std::string("simulated bid"),
                    *reference, *wanted,
                    std::fabs(*wanted - target) > kLevelTolerance
                        ? fmt::format(" (stepping toward {:.4f})", target)
                        : std::string());
    if (raise_held) status = fmt::format("{} \u00b7 a raise is held: {}", status, *raise_held);
    links.status_line = status;
  }
  if (!cut_audit_note.empty())
    links.status_line = with_audit_note(links.status_line, cut_audit_note);
  // Stamped after failed and held passes too, so those are paced like successful ones.
  state.last_order_change_at = in.now;
  links.own_orders_read_at = 0;
}

// ---- Margin, sigma and wanted speeds ----

void margin_and_wanted_speeds(ManageState& state, const ManageLinks& links, const ManageInputs& in,
                              ManageResult& out) {
  const TradingLimits& lim = links.limits;
  const std::optional<double> reference =
      links.orders.current_bid ? links.orders.current_bid : in.bid;
  // The part of the income that remains after the pool fee and the credit factor: a 2% fee and a
  // factor of 0.98 keep 0.9604.
  const double fee_keep = (1.0 - lim.pool_fee) * in.credit_factor;
  out.margin_pct.reset();
  if (reference && in.numbers) {
    const double x = nh_delivered_cost(*reference, in.delivery_share);
    if (x > 0) out.margin_pct = nh_margin_pct(in.numbers->income_btc_per_eh_day * fee_keep, x);
  }
  // A base variance that shrinks as the credit is better established. With no retarget near, sigma
  // is 0.01 for credit from the series, 0.02 once at least 20,000 sats have been verified as paid,
  // and 0.03 before that.
  const double b = in.credit_from_series                                ? 0.0001
                   : links.brain.verified.paid * kSatsPerBtcF >= 20'000 ? 0.0004
                                                                        : 0.0009;
  std::optional<double> forecast_drop;
  if (!in.numbers) {
    out.sigma = 0.03;
  } else {
    // The retarget's uncertainty matters only in the last 24 hours before it. An uncertainty of 2%
    // adds 0.0004 to the variance.
    const double u = in.numbers->hours_to_retarget <= 24.0
                         ? std::pow(in.numbers->retarget_uncertainty_pct / 100.0, 2)
                         : 0.0;
    // From 12 samples on, the measured relative spread of the price replaces the base variance: a
    // mean of 0.5 with a deviation of 0.01 gives 0.02. The floor of 0.2 on the mean avoids
    // dividing by almost nothing, and the clamp keeps sigma between 0.006 and 0.08.
    if (in.quant && in.quant->samples > 11) {
      const double mean = std::max(in.quant->price_mean, 0.2);
      const double sd = std::sqrt(std::max(in.quant->price_var, 0.0));
      out.sigma = std::clamp(std::sqrt(std::pow(sd / mean, 2) + u), 0.006, 0.08);
    } else {
      out.sigma = std::sqrt(b + u);
    }
  }
  if (in.quant && in.quant->conformal_q) {
    forecast_drop = *in.quant->conformal_q / std::max(in.quant->price_mean, 0.2);
  }

  // Cleared before the early return, so without network numbers change_one_speed finds no wanted
  // speed and changes nothing.
  state.wanted_speed.clear();
  if (!in.numbers) return;
  const NetworkNumbers& n = *in.numbers;
  double rev = n.income_btc_per_eh_day;
  if (n.hours_to_retarget <= 24.0) {
    // Within a day of the retarget, income is judged at the expected new difficulty. A change of
    // +5% with 2.1% uncertainty gives 1.0004 / 1.05, about 0.953 of today's income. The small
    // squared term is there because the average of 1/x lies above 1 over the average.
    const double m = std::max(1.0 + n.retarget_change_pct / 100.0, 0.5);
    rev = (1.0 + std::pow(std::min(n.retarget_uncertainty_pct / 100.0 / m, 0.3), 2)) *
          n.income_btc_per_eh_day / m;
  }
  const double net = rev * fee_keep;
  for (const NhOwnOrder& order : links.orders.own) {
    double by_margin = 0;
    const double edge = nh_floored_share(in.delivery_share) * net / nh_with_fee(order.price);
    // If the forecast drop would push the margin under the minimum, the margin argues only for the
    // smallest speed. An edge of 1.08 with a drop of 0.05 leaves 1.026, or 2.6%, which fails a
    // minimum of 3%.
    if (forecast_drop && edge * (1.0 - *forecast_drop) - 1.0 < lim.min_margin_pct / 100.0) {
      by_margin = lim.order_limit_ehs;
    } else {
      by_margin = margin_speed(net, order.price, in.delivery_share, out.sigma, in.speed_cap);
    }
    // Capped at the present limit, or the minimum if that is higher: the budget can keep an
    // order's speed but can't raise it. Off the ladder, a higher speed has to come from the
    // margin.
    const double by_budget = std::min(
        budget_speed_limit(order.available_amount, order.price, in.in_profit, in.speed_cap, lim),
        std::max(order.limit, lim.order_limit_ehs));
    double wanted = std::min(std::max(by_margin, by_budget), lim.max_limit_ehs);
    // A ladder level replaces both figures, except for the dip order.
    if (in.ladder_limit && !is_dip(order, links)) {
      wanted = std::min(*in.ladder_limit, lim.max_limit_ehs);
    }
    state.wanted_speed[order.id] = wanted;
  }
}

// Sends at most one speed change per call: the loop ends after the first update that goes out,
// whether accepted or refused.
Task<void> change_one_speed(ManageState& state, ManageLinks links, const ManageInputs& in,
                            ManageResult& out) {
  (void)out;
  if (in.killed || links.nh.settings.watch_only) co_return;
  // A price pass earlier in the cycle has just set this time, so no speed change follows it. That
  // matters because the update sends order.price along with the limit, and the list was read
  // before the move.
  if (in.now - state.last_order_change_at < kPricePassGapSecs) co_return;
  if (in.now < state.next_speed_try_at) co_return;
  if (!book_is_fresh(in.book_read_at, in.now)) co_return;
  const std::vector<NhOwnOrder> orders = links.orders.own;
  for (const NhOwnOrder& order : orders) {
    if (!order_is_program_own(order, links)) continue;
    auto it = state.wanted_speed.find(order.id);
    if (it == state.wanted_speed.end()) continue;
    const double wanted = it->second;
    if (!speed_change_due(wanted, order.limit)) continue;
    auto last = state.speed_changed_at.find(order.id);
    if (last != state.speed_changed_at.end() && in.now - last->second < kSpeedChangeGapSecs) {
      continue;
    }
    const bool raise = wanted > order.limit;
    // Going faster spends more, so it needs no hold, a price within the maximum and a written
    // intent. A frozen raise blocks it only on the ladder. Slowing down skips these checks.
    if (raise) {
      if (in.hold || (in.raises_frozen && in.ladder_limit)) continue;
      if (!within_max(order.price, in.capped_max)) continue;
      auto intent =
          order_intent_record(kActionSpeedRaise, order.id, order.price, std::nullopt, wanted);
      if (!intent) continue;
    }
    const std::string cut_note =
        raise ? std::string()
              : audit_failing_note(cut_intent_record(kActionSpeedCut, order, order.price, wanted));
    // Stamped before the call, so a refused change also waits out the order's own gap.
    state.speed_changed_at[order.id] = in.now;
    const std::string order_id = order.id;
    const double price = order.price;
    const double limit = wanted;
    auto sent = co_await nh_update_price_limit(links.nh, order_id, price, limit);
    const std::string sid = short_id(order.id);
    if (!sent) {
      links.status_line = with_audit_note(
          fmt::format("speed change for {} refused: {} (retrying in 30 min)", sid, sent.error()),
          cut_note);
      // Holds back speed changes for all orders, not just the refused one.
      state.next_speed_try_at = in.now + kSpeedRetrySecs;
      co_return;
    }
    order_limit_event(order, order.price, wanted, raise ? kWhyMarginWide : kWhyMarginThin);
    links.status_line =
        with_audit_note(fmt::format("speed of {} {} {} \u2192 {} (margin at {} {})", sid,
                                    raise ? "raised" : "lowered", nh_speed_figure(order.limit),
                                    nh_speed_figure(wanted), nh_price_figure(order.price),
                                    raise ? "is wide: spending into the dip" : "is thin"),
                        cut_note);
    state.last_order_change_at = in.now;
    links.own_orders_read_at = 0;
    co_return;
  }
}

// ---- Compound refill ----

Task<void> compound_into_order(ManageState& state, ManageLinks links, const ManageInputs& in,
                               ManageResult& out) {
  const TradingLimits& lim = links.limits;
  // Rejects an unknown or non-finite balance, and one above the 21 million bitcoin that can ever
  // exist, before it enters the arithmetic.
  if (!in.wallet_btc || !std::isfinite(*in.wallet_btc) || *in.wallet_btc > 21'000'000.0) co_return;
  if (!in.ladder_limit || links.orders.own.empty()) co_return;
  const NhOwnOrder* target = nullptr;
  for (const NhOwnOrder& o : links.orders.own) {
    if (is_dip(o, links)) continue;
    if (nh_ends_within_day(o, in.now)) continue;
    target = &o;
    break;
  }
  // Only the first order that is neither the dip order nor about to end is considered. If it fails
  // the own-order rule, the step gives up instead of looking further.
  if (!target || !order_is_program_own(*target, links)) co_return;
  const NhOwnOrder order = *target;
  if (funded_this_cycle(links.orders, in.now, order.id)) co_return;

  const double speed_phs = *in.ladder_limit * 1000.0;
  int64_t budget = 100'000;
  if (in.ladder_amount)
    budget =
        in.ladder_amount(speed_phs, order.price, kOrderHeadroomFraction, in.ladder_served_share);
  else if (in.ladder_refill_sats)
    budget = *in.ladder_refill_sats;
  LadderState& ladder = links.brain.ladder;
  // Saturating, because converting a double outside the int64 range is undefined behaviour in C++.
  const int64_t profit = saturating_i64(std::floor(reinvestable_sats(ladder)));
  const double room_sats = static_cast<double>(std::min(budget, lim.max_order_sats)) -
                           order.available_amount * kSatsPerBtcF;
  const int64_t room = std::max<int64_t>(saturating_i64(room_sats), 0);
  const double wallet_btc = wallet_left(in.wallet_btc, links.orders, in.now).value_or(0.0);
  const int64_t wallet =
      std::max<int64_t>(sats_snapped_down(std::max(wallet_btc, 0.0)).value_or(0), 0);
  // The smallest of three limits: the room left in the order, the money left in the wallet and the
  // profit open for reinvesting. A budget of 100,000 sats with 60,000 available leaves room for
  // 40,000; with 25,300 of profit and a full wallet, 25,300 goes in.
  const int64_t amount = std::min({room, wallet, profit});

  if (amount <= kMinCompoundSats - 1) co_return;
  if (!price_fits_max(order.price, in.capped_max)) co_return;
  if (links.nh.settings.watch_only || in.killed || in.audit_hold) co_return;
  if (links.refills_today >= 2 * lim.max_orders) co_return;
  if (in.now < ladder.fly.next_compound_try) co_return;
  if (in.now - state.last_topup_at < kTopUpGapSecs) co_return;

  auto intent = order_intent_record(kActionCompound, order.id, order.price, amount, order.limit);
  if (!intent) co_return;
  ++links.refills_today;
  state.last_topup_at = in.now;
  const std::string order_id = order.id;
  const int64_t sats = amount;
  auto sent = co_await nh_refill_order(links.nh, order_id, sats);
  const std::string sid = short_id(order.id);
  if (!sent) {
    if (!sent.error().starts_with("refill HTTP 4"))
      note_sent_this_cycle(links.orders, in.now, order.id, amount);
    // After a failure of any kind, compounding rests for a day. The failed-call count is not
    // touched.
    ladder.fly.next_compound_try = in.now + kCompoundRetrySecs;
    links.status_line =
        fmt::format("compounding refill refused for {}: {} (next try in a day)", sid, sent.error());
    co_return;
  }
  note_put_in(links.books, order.id, amount, false);
  note_sent_this_cycle(links.orders, in.now, order.id, amount);
  const double added = static_cast<double>(amount);
  ladder.fly.reinvested += added;
  const int64_t today = utc_day(in.now);
  // Adds to today's figure, or starts a new one when the stored day is not the current UTC day.
  if (ladder.fly.compounded.day == today)
    ladder.fly.compounded.sats += added;
  else
    ladder.fly.compounded = DaySats{today, added};
  compound_event(order.id, amount, budget);
  links.status_line = compound_message(amount, order.id);
  add_notice(out, fmt::format("compound-{}", order.id), links.status_line, in.now,
             NoticeLevel::Email);
  links.own_orders_read_at = 0;
  links.wallet_read_at = 0;
}

// The inputs and the result live in this coroutine's frame, and each section is awaited before the
// next starts, so they can be passed by reference. Top-up comes first, and refills and compounding
// each see the wallet less what was sent before them. Speeds are worked out after the price pass
// so that the margin uses the updated bid.
Task<ManageResult> manage_running_orders(ManageState& state, ManageLinks links, ManageInputs in) {
  ManageResult out;
  if (!own_orders_read_good(links.orders)) {
    // The list is the last good one: its amounts, prices and speeds may be stale, so no order
    // is changed on it (a refill sent on it could be sent again every cycle).
    // A tripped kill switch keeps its own line.
    if (!links.orders.own.empty() && !in.killed)
      links.status_line = std::string(kOrdersUnreadHoldText);
    out.cut_allowed = in.now - state.last_cut_pass_at >= kCutPassGapSecs;
    // Margin, sigma and wanted speeds are still refreshed, as this step sends nothing.
    margin_and_wanted_speeds(state, links, in, out);
    co_return out;
  }
  co_await topup_main_order(state, links, in, out);
  co_await refill_running_orders(state, links, in, out);
  co_await move_order_prices(state, links, in, out);
  margin_and_wanted_speeds(state, links, in, out);
  co_await change_one_speed(state, links, in, out);
  co_await compound_into_order(state, links, in, out);
  co_return out;
}

}  // namespace zorv
