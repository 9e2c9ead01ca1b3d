// The audit verifier's quick path against the exact canonical writer: a line the scanner
// accepts is canonical_json of what the JSON reader makes of it, and the cut leaves the
// canonical text of the record without its hash.
#include <string>

#include "fuzz_support.hpp"
#include "platform/canonical_scan.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view line = fuzz::bytes_of(data, size);
  // A scanner that kept the members of the line before the first line feed answers for the line
  // after it as the one-shot scan.
  if (const size_t lf = line.find('\n'); lf != std::string_view::npos) {
    CanonicalRecordScanner scanner;
    (void)scanner.scan(line.substr(0, lf));
    const std::string_view next = line.substr(lf + 1);
    const auto kept = scanner.scan(next);
    const auto once = scan_canonical_record(next);
    FUZZ_CHECK(kept.has_value() == once.has_value(), "the kept members changed the verdict");
    if (once)
      FUZZ_CHECK(kept->hash.data() == once->hash.data() && kept->hash.size() == once->hash.size() &&
                     kept->prev_hash.data() == once->prev_hash.data() &&
                     kept->prev_hash.size() == once->prev_hash.size() && kept->seq == once->seq &&
                     kept->cut_begin == once->cut_begin && kept->cut_end == once->cut_end,
                 "the kept members changed what was read");
  }
  const auto scan = scan_canonical_record(line);
  if (!scan) return 0;
  auto parsed = parse_json(line);
  FUZZ_CHECK(parsed && parsed->is_object(), "the scanner took a line that is not a JSON object");
  FUZZ_CHECK(canonical_json_text(*parsed) == line, "the scanner took a line that is not canonical");
  FUZZ_CHECK(json_text(*parsed, "hash") == std::optional<std::string>(scan->hash),
             "the scanner read another hash");
  FUZZ_CHECK(json_text(*parsed, "prev_hash") == std::optional<std::string>(scan->prev_hash),
             "the scanner read another prev_hash");
  const Json* seq = json_get(*parsed, "seq");
  const bool seq_whole = seq != nullptr && seq->is_number_unsigned();
  FUZZ_CHECK(scan->seq.has_value() == seq_whole, "the scanner read seq differently");
  if (seq_whole) FUZZ_CHECK(*scan->seq == seq->get<uint64_t>(), "the scanner read another seq");
  FUZZ_CHECK(scan->cut_begin <= scan->cut_end && scan->cut_end <= line.size(),
             "the cut lies outside the line");
  std::string body(line.substr(0, scan->cut_begin));
  body.append(line.substr(scan->cut_end));
  parsed->erase("hash");
  FUZZ_CHECK(canonical_json_text(*parsed) == body,
             "the cut does not leave the canonical record without its hash");
  return 0;
}
