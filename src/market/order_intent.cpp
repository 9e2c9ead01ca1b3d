#include "market/order_intent.hpp"

#include "records/audit.hpp"

namespace zorv {

Json order_intent_record_fields(std::string_view venue, std::string_view action,
                                std::string_view id, Json figures) {
  Json fields = figures.is_object() ? std::move(figures) : Json::object();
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

AnswerClass answer_class(std::optional<uint16_t> status, bool readable, bool refusal_said) {
  if (!status) return AnswerClass::kUnclear;
  const uint16_t s = *status;
  if (s >= 200 && s <= 299) {
    if (refusal_said) return AnswerClass::kRefusal;
    return readable ? AnswerClass::kAnswer : AnswerClass::kUnclear;
  }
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
