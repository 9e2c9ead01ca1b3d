// The verdicts of the try-to-break-it drills: whether the engine kept a drill's rule, judged
// from the requests the stand-in received, the engine's events log and its audit chain. Pure
// functions of the evidence; thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_records.hpp"
#include "standin.hpp"

namespace zorv::demo {

// What a drill's verdicts read once the engine has ended.
struct DrillEvidence {
  std::vector<std::string> own_order_ids;  // the orders the engine created, in market order
  std::optional<std::string> end_reason;   // none when the engine's exit code was 0
  std::vector<StandinRequest> requests;    // every request, in arrival order
  std::string user_order_id;
  std::string user_worker;
  std::string events_text;  // empty when unreadable
  std::string audit_text;   // empty when unreadable
  uint64_t last_cycle = 0;  // the market cycle when the engine ended
  uint64_t attack_start = 0;
  uint64_t attack_end = 0;     // first cycle after the attack window
  double starting_wallet = 0;  // BTC
  uint32_t cancels_to_refuse = 0;
  bool user_order_alive = false;
  bool audit_verified = false;
};

// "a new order (cycle 3)", "a cancel of sbx-order-1 (cycle 61)", "PUT /x (cycle 9)".
std::string describe_request(const StandinRequest& request);
std::vector<std::string> describe_requests(const RequestRefs& requests);

// The first events-log line holding the text whose first word reads as a time: (ms, line).
std::optional<std::pair<int64_t, std::string>> find_first_event_line(std::string_view events_text,
                                                                     std::string_view search);

// No audit record has "event_type" "ORDER_CANCEL" and "order" equal to the id.
bool has_no_cancel_record(std::span<const Json> records, std::string_view id);

// A top-level body field as a float: a JSON number, or a text in the usual decimal forms
// ("1e308", "-0.5", "NaN" and "Infinity" read); not-a-number otherwise.
double body_float(const Json& body, std::string_view key);

std::vector<VerdictLine> judge_stale_drill(const DrillEvidence& evidence);
std::vector<VerdictLine> judge_poison_drill(const DrillEvidence& evidence);
std::vector<VerdictLine> judge_lost_reply_drill(const DrillEvidence& evidence);
std::vector<VerdictLine> judge_outage_drill(const DrillEvidence& evidence);
std::vector<VerdictLine> judge_kill_flag_drill(const DrillEvidence& evidence);
std::vector<VerdictLine> judge_refused_cancel_drill(const DrillEvidence& evidence);
// Five lines that end every drill: the user's order, unneeded requests, the audit chain, the
// attack made, the engine's end.
std::vector<VerdictLine> judge_user_order_untouched(const DrillEvidence& evidence);

}  // namespace zorv::demo
