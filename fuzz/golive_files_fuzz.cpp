// The go-live check's files: the kill switch's flag, whose reason is shown cut to 300
// characters, and the audit log, whose earliest dry-run start is the same read from the file
// as from its text; the same bytes as the audit anchor and as the audit writer's pending line.
#include <string>

#include "fuzz_support.hpp"
#include "pelkat/golive.hpp"
#include "platform/json.hpp"
#include "platform/line_reader.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"
#include "records/safety.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  fuzz::write_file(kKillFlagFile, text);
  const auto reason = read_kill_reason();
  FUZZ_CHECK(reason.has_value(), "a kill flag that stands gives no reason");
  FUZZ_CHECK(count_chars(*reason) <= 300 && !reason->empty(), "a kill reason outside 1..300 chars");
  fuzz::remove_file(kKillFlagFile);
  FUZZ_CHECK(!read_kill_reason(), "a kill reason without a flag");

  fuzz::write_file(kAuditFile, text);
  const auto from_file = read_watch_start();
  if (is_valid_utf8(text))
    FUZZ_CHECK(from_file == earliest_dry_run_start(text), "the watch start differs from its text");
  else
    FUZZ_CHECK(!from_file, "a watch start from a file that is not text");
  if (const auto tail = read_file_tail(std::string(kAuditFile), 64))
    FUZZ_CHECK(tail->size == size && tail->text.size() <= 64 &&
                   tail->offset + tail->text.size() == size &&
                   text.substr(tail->offset) == tail->text,
               "a file's tail that is not its last bytes");
  fuzz::remove_file(kAuditFile);

  fuzz::write_file(kAuditAnchorFile, text);
  (void)read_audit_anchor();
  fuzz::remove_file(kAuditAnchorFile);
  if (const auto line = parse_json(text)) (void)read_pending_audit_line(*line);
  return 0;
}
