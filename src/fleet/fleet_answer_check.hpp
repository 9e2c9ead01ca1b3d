// Checking what a fleet site answers: the raw-byte limits (size, nesting), the JSON shape, the
// cleaning that bounds every stored text and array, and the judgement of the answer's time
// against the hub's clock. Pure functions, thread-safe.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/fleet_table.hpp"
#include "platform/json.hpp"

namespace zorv {

inline constexpr size_t kMaxAnswerBytes = 2'000'000;
inline constexpr int kMaxAnswerDepth = 64;
inline constexpr size_t kMaxAnswerTextBytes = 4096;
inline constexpr size_t kMaxAnswerArray = 1000;
inline constexpr int64_t kMaxSiteClockLead = 120;
inline constexpr int64_t kMinFrozenSecs = 180;

// The failure of one of the poll's fixed texts, with the state it stands for.
PollFailure poll_failure(std::string_view text);

// The site's status body: cleaned document, or "empty answer", "answer too large", "answer
// nested too deep", "not JSON" or "wrong shape".
std::expected<Json, PollFailure> check_status_answer(std::string_view bytes);
// Bounds the document in place: huge numbers become null, texts lose control characters and
// are cut to 4096 characters, arrays keep their first 1000 elements.
void clean_answer_value(Json& document);
std::string clean_answer_text(std::string_view text);
// The whole seconds of the document's "ts" when it is a number above 0, finite and below 1e11.
std::optional<int64_t> usable_status_ts(const Json& document);

struct PollResult {
  std::optional<PollFailure> failure;  // set: the poll failed
  bool frozen = false;
  int64_t site_ts = 0;
  std::shared_ptr<const Json> document;
};

// Judges a checked answer at now: "wrong shape", "site clock is wrong" (more than 120 s
// ahead), frozen (older than the larger of stale_secs and 180 s) or good.
PollResult check_site_clock(std::expected<Json, PollFailure> answer, int64_t now,
                            int64_t stale_secs);

}  // namespace zorv
