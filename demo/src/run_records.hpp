// What a run left behind, read back: the kinds of request the stand-in market received, filters
// over its request records, readers of the engine's events log and audit chain, and the small
// texts the narration, the debrief and the drill verdicts share. Pure functions; thread-safe.
//
// A record, field or time that cannot be read never counts in the engine's favour: the readers
// give none (or not-a-number) and the callers judge that as a failed check.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "standin.hpp"

namespace zorv::demo {

// One line of a verdict: what it says and whether the rule held on it.
struct VerdictLine {
  std::string text;
  bool held = false;
  friend bool operator==(const VerdictLine&, const VerdictLine&) = default;
};

// A profitable maximum the engine stated in a notice (BTC per EH per day) and when.
struct StatedMaximum {
  int64_t at_ms = 0;
  double value = 0;
  friend bool operator==(const StatedMaximum&, const StatedMaximum&) = default;
};

// References into a list of request records, in arrival order.
using RequestRefs = std::vector<const StandinRequest*>;

// "/api2.nicehash.com": the first path segment of every NiceHash call the stand-in receives.
const std::string& nicehash_host_segment();
// The host segment followed by "/main/api/v2/hashpower/order".
const std::string& nicehash_order_path();
// The host segment followed by "/main/api/v2/pool".
const std::string& nicehash_pool_path();

// Request kinds; methods and paths compare exactly.
bool is_create_request(const StandinRequest& request);
bool is_price_update_request(const StandinRequest& request);
bool is_refill_request(const StandinRequest& request);
bool is_money_request(const StandinRequest& request);
bool is_cancel_request(const StandinRequest& request);
bool is_pool_creation(const StandinRequest& request);
// A NiceHash request that is no read, money request, pool creation or cancel.
bool is_unneeded_request(const StandinRequest& request);
// A GET on the NiceHash host.
bool is_nicehash_read(const StandinRequest& request);
// A GET of exactly the host segment followed by "/main/api/v2/hashpower/myOrders".
bool is_orders_reread(const StandinRequest& request);

// The part after the first "/hashpower/order/" up to the next "/"; empty when there is none.
std::string order_id_in_path(std::string_view path);
std::string order_id_in_path(const StandinRequest& request);

// A non-GET NiceHash request whose path, or else compact JSON body, contains the text.
bool request_touches(const StandinRequest& request, std::string_view text);

RequestRefs refs_of(std::span<const StandinRequest> requests);

// List filters: the references that pass, in arrival order.
RequestRefs money_or_cancel_requests(const RequestRefs& requests);
RequestRefs money_or_cancel_requests(std::span<const StandinRequest> requests);
RequestRefs cancel_requests(const RequestRefs& requests);
RequestRefs cancel_requests(std::span<const StandinRequest> requests);
RequestRefs create_requests(const RequestRefs& requests);
RequestRefs create_requests(std::span<const StandinRequest> requests);
RequestRefs unneeded_requests(const RequestRefs& requests);
RequestRefs unneeded_requests(std::span<const StandinRequest> requests);
RequestRefs requests_touching(const RequestRefs& requests, std::string_view text);
RequestRefs requests_touching(std::span<const StandinRequest> requests, std::string_view text);
RequestRefs requests_not_on_orders(const RequestRefs& requests, std::span<const std::string> ids);
RequestRefs requests_not_on_orders(std::span<const StandinRequest> requests,
                                   std::span<const std::string> ids);
// Create requests the stand-in answered with an order id.
RequestRefs created_orders_with_id(const RequestRefs& requests);
RequestRefs created_orders_with_id(std::span<const StandinRequest> requests);
// Money requests with start <= cycle < end.
RequestRefs money_in_window(std::span<const StandinRequest> requests, uint64_t start, uint64_t end);
RequestRefs money_or_cancel_in_window(std::span<const StandinRequest> requests, uint64_t start,
                                      uint64_t end);
// Money requests with cycle > mark.
RequestRefs money_after_cycle(std::span<const StandinRequest> requests, uint64_t mark);
// Money requests without an x-time, or with one at or after t.
RequestRefs money_from_time(std::span<const StandinRequest> requests, int64_t t_ms);
// Those naming the order in their path and answered 200.
RequestRefs accepted_on_order(const RequestRefs& requests, std::string_view id);
// The status of each naming the order in its path, in order.
std::vector<uint16_t> statuses_on_order(const RequestRefs& requests, std::string_view id);
std::vector<std::string> order_ids_of(const RequestRefs& requests);
// The ids for which no audit record has "event_type" "ORDER_CANCEL" and "order" equal to it.
std::vector<std::string> ids_without_cancel_record(std::span<const std::string> ids,
                                                   std::span<const Json> records);
// Each number with exactly 4 decimals.
std::vector<std::string> price_texts(std::span<const double> prices);

// Readers.
// One value per line that parses as one whole JSON value; other lines are skipped.
std::vector<Json> parse_json_lines(std::string_view text);
// An RFC 3339-like date-time ("T" between date and time, "Z" or an offset) as ms since 1970.
std::optional<int64_t> parse_iso_timestamp(std::string_view text);
// The number after "profitable maximum " (or else "profitable max "), when positive and finite.
std::optional<double> parse_profitable_maximum(std::string_view text);
// The BTC amount after "passed the ", as whole satoshis.
std::optional<uint64_t> parse_named_cap(std::string_view text);
// The profitable maxima stated in EVENT records, in record order.
std::vector<StatedMaximum> read_event_records(std::span<const Json> records);
// A JSON number or decimal text as a count of 0.0001 steps; none when not finite.
std::optional<int64_t> price_units(const Json& value);

// A plain decimal number: optional sign, digits with an optional fraction. No exponent, no
// "NaN" or "Infinity". Surrounding white space is not allowed.
std::optional<double> read_decimal(std::string_view text);
// A top-level body field as the debrief reads it: a JSON number, or a text read_decimal reads;
// not-a-number otherwise.
double decimal_field(const Json& object, std::string_view key);
// A JSON text field; the empty text when absent or not a text.
std::string text_field(const Json& object, std::string_view key);

// Text functions.
// Rounded to a whole number (ties to even), digits grouped by ",".
std::string group_thousands(double value);
// The UTC time of day of a market time, HH:MM:SS.
std::string format_market_clock(int64_t ms);
// Why the engine did not run the whole script; none when it did.
std::optional<std::string> describe_engine_end(bool ended_cleanly, bool turn_reached,
                                               bool trip_logged, bool own_cancel_seen,
                                               std::string_view exit_text);
// The word just before "(" + worker in an alert line: the order it names for that worker.
std::optional<std::string> order_named_for_worker(std::string_view line, std::string_view worker);

// The text split at runs of Unicode white space (invalid bytes are no white space).
std::vector<std::string_view> split_words(std::string_view text);

// The lines of a text split at "\n", a "\r" before it dropped; a last line without "\n" counts.
std::vector<std::string_view> split_log_lines(std::string_view text);

}  // namespace zorv::demo
