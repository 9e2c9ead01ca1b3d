// The pure readers and builders of Clore auto-rent and the watch task's stops: the create
// body made of the rental template as Clore takes it and what the create log keeps of it, the
// bitcoin balance of the wallets answer, the pool's worker list as the watchdog reads it, and
// the fork stop's test of one order. Thread-safe.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace zorv {

// The create_order body: bitcoin, spot, the server and price, and the template's "image",
// "env", "ports" and "command" as Clore takes them ("env" and "ports" maps of texts, "command"
// a text; numbers and lists of plain values become texts). The error names the field that
// cannot be made so; it never holds a value.
std::expected<Json, std::string> clore_create_body(int64_t server, double price_btc_day,
                                                   const Json& hive_template);
// What the create log keeps of a body: field names, image, env keys, ports, command length.
Json clore_create_summary(const Json& body);

// The "bitcoin" wallet's balance of a /v1/wallets answer (name in any ASCII case; a number or
// numeric text, finite, at least 0).
std::optional<double> clore_bitcoin_balance(const Json& answer);

// Whole satoshis at or above the BTC amount (a rounding crumb below a whole satoshi is not
// counted up).
double ceil_sats(double btc);

// The worker list's answer as the watchdog reads it.
struct WorkerReading {
  bool any_positive = false;  // some worker of the account shows hashrate
  bool listed = false;        // the Clore worker is in the list
  double rate = 0;            // its 30-minute average, H/s
  bool recent_share = false;  // its last share is under 10 minutes old
};
// None unless "results" is an array; the worker matched in any ASCII case.
std::optional<WorkerReading> read_clore_worker(const Json& answer, std::string_view worker,
                                               int64_t now);

// Whether the fork stops this order: its id is among the program's own (an empty set holds
// none) and its card stops mining Pearl at the fork.
bool clore_offer_lacks_fp8(const std::set<int64_t>& own, int64_t id, std::string_view card);

}  // namespace zorv
