// The go-live check's files as their readers take the same bytes: the kill switch's flag, whose
// reason is shown cut to 300 characters; the audit log's text, whose earliest dry-run start is
// read when it is text; the audit anchor and the audit writer's pending line. Reading the files
// themselves is the tests'.
#include <string>

#include "fuzz_support.hpp"
#include "pelkat/golive.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  const std::string reason = parse_kill_reason(text);
  FUZZ_CHECK(count_chars(reason) <= 300 && !reason.empty(), "a kill reason outside 1..300 chars");
  if (is_valid_utf8(text)) (void)earliest_dry_run_start(text);
  // Both read one JSON text: bytes that are none give neither.
  const auto line = parse_json(text);
  if (!line) return 0;
  (void)read_pending_audit_line(*line);
  if (const auto anchor = parse_audit_anchor(text))
    FUZZ_CHECK(anchor->seq > 0 && anchor->hash.size() == 64, "an anchor that names no record");
  return 0;
}
