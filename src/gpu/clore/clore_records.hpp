// The audit records of the Clore agent's money actions: an ORDER_INTENT before each write
// (a rental or raise is not sent without it on disk; a cancel or price cut is sent anyway, its
// intent kept in the pending backlog), and after Clore has answered what was asked and what
// Clore said, kept for later when the log cannot be written. Called in the GPU-venue task.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "gpu/clore/clore_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

// BTC × 100,000,000 rounded half away from zero, held at the ends of the signed 64-bit range;
// 0 for a value that is not finite.
int64_t clore_sats(double btc);
// The same as a BTC text: "-" when negative, whole coins, ".", eight digits.
std::string clore_btc_text(double btc);

// The event type and fields of each record (pure, for the builders and their tests).
struct CloreRecord {
  std::string event_type;
  Json fields;
};
CloreRecord clore_cancel_fields(int64_t order, std::string_view why, const CloreAnswer& answer);
CloreRecord clore_price_fields(int64_t order, double from_btc_day, double to_btc_day,
                               std::string_view why);
// ORDER_PRICE_UNKNOWN: the change Clore gave no clear answer to.
CloreRecord clore_price_unknown_fields(int64_t order, double from_btc_day, double to_btc_day,
                                       std::string_view why);
CloreRecord clore_create_fields(int64_t server, double price_btc_day, const CloreAnswer& answer);

// What the ORDER_INTENT of a rental request (by server), a cancel and a price change (by order)
// names besides the venue.
struct CloreIntent {
  std::string action;
  std::string id;
  Json figures;
};
CloreIntent clore_create_intent(int64_t server, double price_btc_day);
CloreIntent clore_cancel_intent(int64_t order, std::string_view why);
CloreIntent clore_price_intent(int64_t order, double from_btc_day, double to_btc_day,
                               std::string_view why);

// The error of a write whose ORDER_INTENT could not be written, so nothing was sent.
struct CloreNotSent {
  std::string text;  // "ZORV can't write its audit log ({}), so it sent nothing to Clore"
};
// Sends one write that adds exposure (a rental request, a raise) once its ORDER_INTENT is on
// disk. Without a key nothing is written or sent (Unclear, as clore_post gives).
Task<std::expected<ClorePostResult, CloreNotSent>> clore_post_intended(const CloreCall& call,
                                                                       std::string path,
                                                                       const Json& body,
                                                                       CloreIntent intent);
// Sends one write that lowers or ends exposure (a cancel, a price cut) whatever the audit log's
// state: its ORDER_INTENT waits in the pending backlog while the log fails. The note is
// audit_failing_note of that intent (empty while the log is writable). Without a key nothing is
// written or sent (Unclear).
struct CloreSentAnyway {
  ClorePostResult result;
  std::string audit_note;
};
Task<CloreSentAnyway> clore_post_exposure_ending(const CloreCall& call, std::string path,
                                                 const Json& body, CloreIntent intent);
// One cancel: its intent, POST /v1/cancel_order and its ORDER_CANCEL(_FAILED) record. Sent
// whatever the audit log's state; sent is false only without a key.
struct CloreCancel {
  bool sent = false;
  CloreAnswer answer = CloreUnclear{};
  std::string audit_note;
};
Task<CloreCancel> clore_cancel_order(const CloreCall& call, int64_t order, std::string why);

// ORDER_CANCEL for an accepted cancel, else ORDER_CANCEL_FAILED.
void clore_cancel_record(int64_t order, std::string_view why, const CloreAnswer& answer);
// ORDER_PRICE, for an accepted change only.
void clore_price_record(int64_t order, double from_btc_day, double to_btc_day,
                        std::string_view why);
// ORDER_PRICE for an accepted change, ORDER_PRICE_UNKNOWN for an unclear answer, nothing for a
// refusal.
void clore_price_answer_record(int64_t order, double from_btc_day, double to_btc_day,
                               std::string_view why, const CloreAnswer& answer);
// ORDER_CREATE, ORDER_REFUSED or ORDER_UNKNOWN by the answer.
void clore_create_record(int64_t server, double price_btc_day, const CloreAnswer& answer);

}  // namespace zorv
