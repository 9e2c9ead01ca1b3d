#include "fleet/fleet_answer_check.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "fleet/fleet_sites.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr double kMaxKeptNumber = 1e21;
constexpr double kTsLimit = 1e11;

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Brackets and braces outside strings, counted on the raw bytes before any parsing.
bool nested_too_deep(std::string_view bytes) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : bytes) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxAnswerDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool has_answer_control_char(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) return true;
    // U+0080-U+009F are C2 80-C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

PollFailure poll_failure(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kUnreachable = {
      "timeout", "could not connect", "network error", "site busy", "no answer yet"};
  SiteState state = SiteState::kError;
  if (text == "key rejected")
    state = SiteState::kKeyRejected;
  else if (std::ranges::find(kUnreachable, text) != kUnreachable.end())
    state = SiteState::kUnreachable;
  return PollFailure{std::string(text), state};
}

std::string clean_answer_text(std::string_view text) {
  return cut_chars(drop_control_chars(text, true), kMaxAnswerTextBytes);
}

void clean_answer_value(Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > kMaxKeptNumber) value = nullptr;
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxAnswerTextBytes || has_answer_control_char(text))
      value = clean_answer_text(text);
  } else if (value.is_array()) {
    if (value.size() > kMaxAnswerArray)
      value.erase(value.begin() + static_cast<std::ptrdiff_t>(kMaxAnswerArray), value.end());
    for (auto& element : value) clean_answer_value(element);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.items()) clean_answer_value(member);
  }
}

std::optional<int64_t> usable_status_ts(const Json& document) {
  const Json* ts = json_get(document, "ts");
  if (!ts || !ts->is_number()) return std::nullopt;
  const double t = ts->get<double>();
  if (!std::isfinite(t) || t <= 0 || t >= kTsLimit) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::expected<Json, PollFailure> check_status_answer(std::string_view bytes) {
  if (std::ranges::all_of(bytes, is_json_blank))
    return std::unexpected(poll_failure("empty answer"));
  if (bytes.size() > kMaxAnswerBytes) return std::unexpected(poll_failure("answer too large"));
  if (nested_too_deep(bytes)) return std::unexpected(poll_failure("answer nested too deep"));
  auto document = parse_json(bytes);
  if (!document) return std::unexpected(poll_failure("not JSON"));
  if (!document->is_object()) return std::unexpected(poll_failure("wrong shape"));
  clean_answer_value(*document);
  if (!usable_status_ts(*document)) return std::unexpected(poll_failure("wrong shape"));
  return std::move(*document);
}

PollResult check_site_clock(std::expected<Json, PollFailure> answer, int64_t now,
                            int64_t stale_secs) {
  PollResult result;
  if (!answer) {
    result.failure = std::move(answer.error());
    return result;
  }
  const auto t = usable_status_ts(*answer);
  if (!t) {
    result.failure = poll_failure("wrong shape");
    return result;
  }
  if (now - *t < -kMaxSiteClockLead) {
    result.failure = poll_failure("site clock is wrong");
    return result;
  }
  result.site_ts = *t;
  result.frozen = now - *t > std::max(stale_secs, kMinFrozenSecs);
  result.document = std::make_shared<const Json>(std::move(*answer));
  return result;
}

}  // namespace zorv
