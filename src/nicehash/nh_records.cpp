#include "nicehash/nh_records.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "core/units.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/nh_economics.hpp"
#include "platform/files.hpp"
#include "platform/line_reader.hpp"
#include "platform/numbers.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"

namespace zorv {
namespace {

constexpr std::string_view kIntentType = "ORDER_INTENT";
constexpr std::string_view kLimitType = "ORDER_LIMIT";
constexpr std::string_view kPriceType = "ORDER_PRICE";
constexpr std::string_view kCompoundType = "COMPOUND";
constexpr std::string_view kCancelType = "ORDER_CANCEL";
constexpr std::string_view kCreateType = "ORDER_CREATE";

}  // namespace

std::string_view margin_limit_why(double current_limit_ehs, double new_limit_ehs) {
  return new_limit_ehs > current_limit_ehs ? kWhyMarginWide : kWhyMarginThin;
}

int64_t whole_ths(double limit_ehs) { return round_half_away_i64(limit_ehs * 1'000'000.0); }

std::string price_text(double price) {
  const double scaled = price * 10000.0;
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.0e18) return fmt::format("{:.4f}", price);
  // Printed from the rounded integer, so the fourth decimal is exactly the rounded one.
  const int64_t key = round_half_away_i64(scaled);
  const uint64_t magnitude =
      key < 0 ? uint64_t{0} - static_cast<uint64_t>(key) : static_cast<uint64_t>(key);
  return fmt::format("{}{}.{:04}", key < 0 ? "-" : "", magnitude / 10000, magnitude % 10000);
}

Json order_intent_fields(std::string_view action, const std::optional<std::string>& order_id,
                         double price, std::optional<int64_t> amount_sats, double limit_ehs) {
  Json fields = Json::object();
  fields["venue"] = kVenueNiceHash;
  fields["action"] = action;
  fields["order"] = order_id ? Json(*order_id) : Json(nullptr);
  fields["price"] = price_text(price);
  fields["amount_sats"] = amount_sats ? Json(*amount_sats) : Json(nullptr);
  fields["amount_btc"] = amount_sats ? Json(sats_to_btc_text(*amount_sats)) : Json(nullptr);
  fields["limit_ths"] = whole_ths(limit_ehs);
  return fields;
}

Json order_limit_fields(const NhOwnOrder& order, double price, double new_limit_ehs,
                        std::string_view why) {
  const int64_t from = whole_ths(order.limit);
  const int64_t to = whole_ths(new_limit_ehs);
  Json fields = Json::object();
  fields["venue"] = kVenueNiceHash;
  fields["order"] = order.id;
  fields["from_ths"] = from;
  fields["to_ths"] = to;
  fields["price"] = price_text(price);
  fields["why"] = why;
  fields["message"] =
      fmt::format("NiceHash order {} speed {} \u2192 {} ({})", short_id(order.id),
                  nh_speed_figure(order.limit), nh_speed_figure(new_limit_ehs), why);
  return fields;
}

Json order_price_fields(const NhOwnOrder& order, double new_price) {
  const std::string from = price_text(order.price);
  const std::string to = price_text(new_price);
  Json fields = Json::object();
  fields["venue"] = kVenueNiceHash;
  fields["order"] = order.id;
  fields["from"] = from;
  fields["to"] = to;
  fields["limit_ths"] = whole_ths(order.limit);
  fields["message"] = fmt::format("NiceHash order {} price {} \u2192 {}", short_id(order.id),
                                  nh_price_figure(order.price), nh_price_figure(new_price));
  return fields;
}

std::string compound_message(int64_t amount_sats, std::string_view order_id) {
  return fmt::format("compounded {} of profit into order {}", sats_figure(amount_sats),
                     short_id(order_id));
}

Json compound_fields(std::string_view order_id, int64_t amount_sats, int64_t target_budget_sats) {
  Json fields = Json::object();
  fields["venue"] = kVenueNiceHash;
  fields["order"] = order_id;
  fields["amount_sats"] = amount_sats;
  fields["target_budget_sats"] = target_budget_sats;
  fields["message"] = compound_message(amount_sats, order_id);
  return fields;
}

Json order_cancel_fields(std::string_view order_id, std::string_view pool_user,
                         std::string_view why, bool nicehash_live, bool ok) {
  Json fields = Json::object();
  fields["venue"] = kVenueNiceHash;
  fields["order"] = order_id;
  fields["pool_user"] = pool_user;
  fields["why"] = why;
  fields["nicehash_mode"] = nicehash_live ? "live" : "watch";
  fields["ok"] = ok;
  return fields;
}

std::expected<void, std::string> order_intent_record(std::string_view action,
                                                     const std::optional<std::string>& order_id,
                                                     double price,
                                                     std::optional<int64_t> amount_sats,
                                                     double limit_ehs) {
  return append_audit_record(
      kIntentType, order_intent_fields(action, order_id, price, amount_sats, limit_ehs), false);
}

Json order_create_late_fields(const NhOwnOrder& order, bool dip, int64_t amount_sats) {
  Json fields = Json::object();
  fields["venue"] = kVenueNiceHash;
  fields["action"] = dip ? kActionDipOrder : kActionCreate;
  fields["order"] = order.id;
  fields["price"] = price_text(order.price);
  fields["amount_sats"] = amount_sats;
  fields["limit_ths"] = whole_ths(order.limit);
  fields["confirmed_late"] = true;
  fields["message"] = fmt::format(
      "NiceHash order {} found in the account's list after its create got no usable answer",
      short_id(order.id));
  return fields;
}

void order_create_late_event(const NhOwnOrder& order, bool dip, int64_t amount_sats) {
  (void)append_audit_record(kCreateType, order_create_late_fields(order, dip, amount_sats), true);
}

void order_limit_event(const NhOwnOrder& order, double price, double new_limit_ehs,
                       std::string_view why) {
  (void)append_audit_record(kLimitType, order_limit_fields(order, price, new_limit_ehs, why), true);
}

void order_price_event(const NhOwnOrder& order, double new_price) {
  (void)append_audit_record(kPriceType, order_price_fields(order, new_price), true);
}

void compound_event(std::string_view order_id, int64_t amount_sats, int64_t target_budget_sats) {
  record_audit_quietly(kCompoundType, compound_fields(order_id, amount_sats, target_budget_sats));
}

void order_cancel_event(std::string_view order_id, std::string_view pool_user, std::string_view why,
                        bool nicehash_live, bool ok) {
  (void)append_audit_record(kCancelType,
                            order_cancel_fields(order_id, pool_user, why, nicehash_live, ok), true);
}

KeptAuditRecord cancel_intent_record(const NhOwnOrder& order, std::string_view why) {
  Json fields =
      order_intent_fields(kActionCancel, order.id, order.price, std::nullopt, order.limit);
  fields["why"] = why;
  return append_audit_record_never_refused(kIntentType, std::move(fields));
}

KeptAuditRecord cut_intent_record(std::string_view action, const NhOwnOrder& order, double price,
                                  double limit_ehs) {
  return append_audit_record_never_refused(
      kIntentType, order_intent_fields(action, order.id, price, std::nullopt, limit_ehs));
}

std::expected<TodayAttempts, std::string> today_attempts_from_audit(int64_t day) {
  const std::string path(kAuditFile);
  // Looked at before anything is read: a link is not followed, a FIFO or folder not opened.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(fmt::format("{} does not exist", kAuditFile));
    return std::unexpected(
        fmt::format("{} could not be read ({})", kAuditFile, os_error_text(errno)));
  }
  if (auto problem = audit_chain_file_problem(path, st.st_mode))
    return std::unexpected(std::move(*problem));
  // Line by line, within the verifier's bounds: memory follows the longest line, not the chain.
  auto reader = LineReader::open_bounded(path, kAuditReadMaxBytes, kAuditLineMaxBytes);
  if (!reader) return std::unexpected(std::move(reader.error()));
  TodayAttempts out;
  const std::string mark = fmt::format("\"{}\"", kIntentType);
  for (size_t number = 1;; ++number) {
    auto next = reader->next();
    if (!next)
      return std::unexpected(fmt::format("{} could not be read ({})", kAuditFile, next.error()));
    if (!*next || !(*next)->had_lf) break;  // a torn last line is left out
    const std::string_view line = (*next)->text;
    if (line.find(mark) == std::string_view::npos) continue;
    const std::optional<Json> record = parse_json(line);
    const std::optional<std::string> type =
        record && record->is_object() ? json_text(*record, "event_type") : std::nullopt;
    const std::optional<std::string> ts = type ? json_text(*record, "ts") : std::nullopt;
    const std::optional<int64_t> when = ts ? parse_rfc3339_seconds(*ts) : std::nullopt;
    if (!when)
      return std::unexpected(
          fmt::format("{} line {} is not a record ZORV can read", kAuditFile, number));
    if (*type != kIntentType || utc_day(*when) != day ||
        json_text(*record, "venue") != std::string(kVenueNiceHash))
      continue;
    const std::optional<std::string> action = json_text(*record, "action");
    if (action == std::string(kActionCreate)) {
      ++out.creates;
      out.last_create_at = std::max(out.last_create_at, *when);
    } else if (action == std::string(kActionDipOrder)) {
      ++out.dips;
    }
  }
  return out;
}

std::string recover_today(SafetyState& safety, std::string_view problem,
                          const LedgerDaySpend& ledger, int64_t now) {
  const int64_t day = utc_day(now);
  auto counted = today_attempts_from_audit(day);
  if (!counted) {
    safety.today_hold = fmt::format(
        "today's totals can't be read ({}; {}) - no new order, top-up, refill or raise until "
        "00:00 UTC or until {} is replaced",
        problem, counted.error(), kTodayFile);
    safety.today_hold_day = day;
    return fmt::format(
        "{}, and the audit chain gives no count of today's orders either ({}) - ZORV starts no "
        "new NiceHash order, top-up, refill or raise until 00:00 UTC or until you replace {}",
        problem, counted.error(), kTodayFile);
  }
  TodayState& today = safety.today;
  today.creates = std::max(today.creates, counted->creates);
  today.dips = std::max(today.dips, counted->dips);
  today.last_create_at = std::max(today.last_create_at, counted->last_create_at);
  if (std::isfinite(ledger.spent_btc)) today.spent = std::max(ledger.spent_btc, 0.0);
  if (std::isfinite(ledger.pnl_btc)) today.pnl = ledger.pnl_btc;
  (void)save_today(safety);
  return fmt::format(
      "{} - today's totals were rebuilt from the audit chain and the daily ledger ({} creates, "
      "{} dip orders, {} sats spent) and the file written again",
      problem, today.creates, today.dips, round_half_away_i64(today.spent * 100'000'000.0));
}

std::optional<double> speed_for_budget(double budget_btc, double price, double fill_share,
                                       double days, const TradingLimits& limits) {
  if (!(budget_btc > 0)) return std::nullopt;
  const double life = std::isnan(days) ? 0.1 : std::max(days, 0.1);
  const double cost = nh_with_fee(life * price * fill_share);
  if (!(cost > 0)) return std::nullopt;
  double speed = std::ceil(budget_btc / cost * 10000.0) / 10000.0;
  if (!std::isnan(limits.order_limit_ehs)) speed = std::max(speed, limits.order_limit_ehs);
  if (!std::isnan(limits.max_limit_ehs)) speed = std::min(speed, limits.max_limit_ehs);
  return speed;
}

std::optional<double> speed_for_budget(double budget_btc, double price, double fill_share,
                                       double days) {
  return speed_for_budget(budget_btc, price, fill_share, days, trading_limits());
}

std::expected<double, std::string> order_margin_check(std::optional<double> expected_margin_sats,
                                                      int64_t order_fee_sats) {
  const double floor = 3.0 * static_cast<double>(order_fee_sats);
  if (!expected_margin_sats) {
    return std::unexpected(fmt::format(
        "ZORV needs {:.0f} hours of recorded market history to see how often an order would fill "
        "before it pays a {}-sat order fee",
        24.0, order_fee_sats));
  }
  const double margin = *expected_margin_sats;
  if (std::isfinite(margin) && margin >= floor) return margin;
  const std::string margin_text = std::isfinite(margin) ? fmt::format("{:.0f}", margin) : "unknown";
  return std::unexpected(fmt::format(
      "the expected margin over the order's life is {} sats, under {:.0f}x the {}-sat order fee "
      "({:.0f} sats): not worth the fee",
      margin_text, 3.0, order_fee_sats, floor));
}

}  // namespace zorv
