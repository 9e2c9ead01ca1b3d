#include "gpu/clore/clore_records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "market/order_intent.hpp"
#include "records/audit.hpp"

namespace zorv {
namespace {
constexpr std::string_view kClore = "clore";
}  // namespace

int64_t clore_sats(double btc) {
  if (!std::isfinite(btc)) return 0;
  const double sats = std::round(btc * 100'000'000.0);
  // 2^63 is the first double past the range; the cast below it is exact.
  constexpr double kTop = 9223372036854775808.0;
  if (sats >= kTop) return std::numeric_limits<int64_t>::max();
  if (sats < -kTop) return std::numeric_limits<int64_t>::min();
  return int64_t(sats);
}

std::string clore_btc_text(double btc) { return sats_to_btc_text(clore_sats(btc)); }

CloreRecord clore_cancel_fields(int64_t order, std::string_view why, const CloreAnswer& answer) {
  return {clore_accepted(answer) ? "ORDER_CANCEL" : "ORDER_CANCEL_FAILED",
          Json{{"answer", clore_answer_text(answer)},
               {"order", order},
               {"venue", "clore"},
               {"why", std::string(why)}}};
}

CloreRecord clore_price_fields(int64_t order, double from_btc_day, double to_btc_day,
                               std::string_view why) {
  return {"ORDER_PRICE", Json{{"from_btc_day", clore_btc_text(from_btc_day)},
                              {"from_sats_day", clore_sats(from_btc_day)},
                              {"order", order},
                              {"to_btc_day", clore_btc_text(to_btc_day)},
                              {"to_sats_day", clore_sats(to_btc_day)},
                              {"venue", "clore"},
                              {"why", std::string(why)}}};
}

CloreRecord clore_price_unknown_fields(int64_t order, double from_btc_day, double to_btc_day,
                                       std::string_view why) {
  CloreRecord record = clore_price_fields(order, from_btc_day, to_btc_day, why);
  record.event_type = "ORDER_PRICE_UNKNOWN";
  record.fields.erase("from_btc_day");
  return record;
}

CloreRecord clore_create_fields(int64_t server, double price_btc_day, const CloreAnswer& answer) {
  Json order = nullptr;
  if (const auto* accepted = std::get_if<CloreAccepted>(&answer))
    if (const std::optional<int64_t> id = clore_answer_order_id(accepted->answer)) order = *id;
  const char* type = clore_accepted(answer)  ? "ORDER_CREATE"
                     : clore_refused(answer) ? "ORDER_REFUSED"
                                             : "ORDER_UNKNOWN";
  return {type, Json{{"answer", clore_answer_text(answer)},
                     {"order", order},
                     {"price_btc_day", clore_btc_text(price_btc_day)},
                     {"price_sats_day", clore_sats(price_btc_day)},
                     {"server", server},
                     {"venue", "clore"}}};
}

CloreIntent clore_create_intent(int64_t server, double price_btc_day) {
  return {"create", std::to_string(server),
          Json{{"price_btc_day", clore_btc_text(price_btc_day)},
               {"price_sats_day", clore_sats(price_btc_day)},
               {"server", server}}};
}

CloreIntent clore_cancel_intent(int64_t order, std::string_view why) {
  return {"cancel", std::to_string(order), Json{{"order", order}, {"why", std::string(why)}}};
}

CloreIntent clore_price_intent(int64_t order, double from_btc_day, double to_btc_day,
                               std::string_view why) {
  Json figures = clore_price_fields(order, from_btc_day, to_btc_day, why).fields;
  figures.erase("venue");
  return {"price", std::to_string(order), std::move(figures)};
}

Task<std::expected<ClorePostResult, CloreNotSent>> clore_post_intended(const CloreCall& call,
                                                                       std::string path,
                                                                       const Json& body,
                                                                       CloreIntent intent) {
  if (!call.api_key) co_return ClorePostResult{};
  if (auto written =
          append_order_intent(kClore, intent.action, intent.id, std::move(intent.figures));
      !written)
    co_return std::unexpected(CloreNotSent{fmt::format(
        "ZORV can't write its audit log ({}), so it sent nothing to Clore", written.error())});
  co_return co_await clore_post(call, std::move(path), body);
}

Task<CloreSentAnyway> clore_post_exposure_ending(const CloreCall& call, std::string path,
                                                 const Json& body, CloreIntent intent) {
  if (!call.api_key) co_return CloreSentAnyway{};
  const KeptAuditRecord kept =
      append_exposure_ending_intent(kClore, intent.action, intent.id, std::move(intent.figures));
  CloreSentAnyway out{.result = {}, .audit_note = audit_failing_note(kept)};
  out.result = co_await clore_post(call, std::move(path), body, SlowDown::kSendAgain);
  co_return out;
}

Task<CloreCancel> clore_cancel_order(const CloreCall& call, int64_t order, std::string why) {
  if (!call.api_key) co_return CloreCancel{};
  const Json body{{"id", order}};
  std::string path = "/v1/cancel_order";
  CloreIntent intent = clore_cancel_intent(order, why);
  CloreSentAnyway sent =
      co_await clore_post_exposure_ending(call, std::move(path), body, std::move(intent));
  clore_cancel_record(order, why, sent.result.answer);
  co_return CloreCancel{
      .sent = true, .answer = std::move(sent.result.answer), .audit_note = sent.audit_note};
}

namespace {
void append(CloreRecord record) {
  (void)append_audit_record(record.event_type, std::move(record.fields), true);
}
}  // namespace

void clore_cancel_record(int64_t order, std::string_view why, const CloreAnswer& answer) {
  append(clore_cancel_fields(order, why, answer));
}

void clore_price_record(int64_t order, double from_btc_day, double to_btc_day,
                        std::string_view why) {
  append(clore_price_fields(order, from_btc_day, to_btc_day, why));
}

void clore_price_answer_record(int64_t order, double from_btc_day, double to_btc_day,
                               std::string_view why, const CloreAnswer& answer) {
  if (clore_accepted(answer))
    clore_price_record(order, from_btc_day, to_btc_day, why);
  else if (!clore_refused(answer))
    append(clore_price_unknown_fields(order, from_btc_day, to_btc_day, why));
}

void clore_create_record(int64_t server, double price_btc_day, const CloreAnswer& answer) {
  append(clore_create_fields(server, price_btc_day, answer));
}

}  // namespace zorv
