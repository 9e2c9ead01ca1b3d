/*
 * Builds the audit record of a money action, appends it, words the notice for a failing log and
 * sorts the venue's answer. Both append functions share one record layout and differ in what a
 * failed write means: append_order_intent returns an error that must stop the action, while
 * append_exposure_ending_intent returns where the record was kept. That result feeds
 * audit_failing_note, whose text with_audit_note adds to a notice.
 */
#include "market/order_intent.hpp"

#include <fmt/format.h>

#include "records/audit.hpp"

namespace zorv {

Json order_intent_record_fields(std::string_view venue, std::string_view action,
                                std::string_view id, Json figures) {
  Json fields = figures.is_object() ? std::move(figures) : Json::object();
  // Set after the figures, so a figure under one of these three names is overwritten.
  fields["venue"] = venue;
  fields["action"] = action;
  fields["id"] = id;
  return fields;
}

std::expected<void, std::string> append_order_intent(std::string_view venue,
                                                     std::string_view action, std::string_view id,
                                                     Json figures) {
  return append_audit_record(
      kOrderIntentType, order_intent_record_fields(venue, action, id, std::move(figures)), false);
}

KeptAuditRecord append_exposure_ending_intent(std::string_view venue, std::string_view action,
                                              std::string_view id, Json figures) {
  return append_audit_record_never_refused(
      kOrderIntentType, order_intent_record_fields(venue, action, id, std::move(figures)));
}

std::string audit_failing_note(const KeptAuditRecord& kept) {
  if (!kept.failure) return {};
  return fmt::format(
      "ZORV's audit log is failing ({}): the record of this action waits {} and goes into the "
      "log once it can be written; no new rental starts until then.",
      *kept.failure,
      kept.in_pending_file
          ? fmt::format("in {}", kAuditPendingFile)
          : fmt::format("in ZORV's memory ({} can't be written either)", kAuditPendingFile));
}

std::string with_audit_note(std::string text, std::string_view audit_note) {
  if (!audit_note.empty()) {
    text.push_back(' ');
    text.append(audit_note);
  }
  return text;
}

AnswerClass answer_class(std::optional<uint16_t> status, bool readable, bool refusal_said) {
  if (!status) return AnswerClass::kUnclear;
  const uint16_t s = *status;
  if (s >= 200 && s <= 299) {
    // Tested before readable: a 2xx body that both refuses and reads well is a refusal.
    if (refusal_said) return AnswerClass::kRefusal;
    return readable ? AnswerClass::kAnswer : AnswerClass::kUnclear;
  }
  // A 4xx without a stated refusal stays unclear, as does a 5xx even with one.
  if (s >= 400 && s <= 499 && s != 408 && s != 429 && refusal_said) return AnswerClass::kRefusal;
  return AnswerClass::kUnclear;
}

std::string_view answer_class_name(AnswerClass c) {
  switch (c) {
    case AnswerClass::kAnswer:
      return "answer";
    case AnswerClass::kRefusal:
      return "refusal";
    case AnswerClass::kUnclear:
      return "unclear";
  }
  return "unclear";
}

}  // namespace zorv
