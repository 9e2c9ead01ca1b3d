// The audit records of the Clore agent's money actions, written after Clore has answered: what
// was asked and what Clore said. Each goes through the audit writer, kept for later when the log
// cannot be written. Called in the GPU-venue task.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "gpu/clore/clore_api.hpp"
#include "platform/json.hpp"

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
