// The record every venue appends before it sends a money action (a create, rent, bid, price
// change, start, stop or cancel): what adds exposure waits for it, what ends or lowers exposure
// never does. And the one rule every venue reads an answer to such an action
// by. The append takes the audit writer's lock itself; no state of its own.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "records/audit.hpp"

namespace zorv {

inline constexpr std::string_view kOrderIntentType = "ORDER_INTENT";

// venue, action and id (the request's id or the machine it names) first, then the action's own
// figures (its price, amount or budget).
Json order_intent_record_fields(std::string_view venue, std::string_view action,
                                std::string_view id, Json figures);
// Appended and flushed to the chain; an error (the audit writer's text) means the action must
// not be sent. Not kept in the backlog: an action without its record is never sent.
std::expected<void, std::string> append_order_intent(std::string_view venue,
                                                     std::string_view action, std::string_view id,
                                                     Json figures);

// The ORDER_INTENT of what ends or lowers exposure (a stop, cancel, destroy, price or speed
// cut), through the audit writer's never-refused entry: the action is sent whatever this gives.
// While the log fails the intent waits in the pending backlog (or memory) and the answer record
// appended after the action follows it there. Every venue's stops and cuts go through this.
KeptAuditRecord append_exposure_ending_intent(std::string_view venue, std::string_view action,
                                              std::string_view id, Json figures);
// The sentence an action's notice adds while the audit log fails (kept.failure set): where its
// record waits. Empty while the log is writable.
std::string audit_failing_note(const KeptAuditRecord& kept);
// text, then a space and the note when there is one.
std::string with_audit_note(std::string text, std::string_view audit_note);

// What an answer to a money action means.
enum class AnswerClass {
  kAnswer,   // a 2xx whose body gives what the action needs
  kRefusal,  // a 2xx or 4xx whose body says what was refused: nothing happened
  kUnclear,  // anything else: the venue may have acted, so it is never sent again
};
// status none: no answer at all. readable: the body gives what the action needs; refusal_said:
// the body says what was refused. 408 and 429 say the venue did not get to it, or may yet.
AnswerClass answer_class(std::optional<uint16_t> status, bool readable, bool refusal_said);
std::string_view answer_class_name(AnswerClass c);

}  // namespace zorv
