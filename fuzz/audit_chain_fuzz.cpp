// An audit log's text through the chain check the verifier and start-up run. A verdict names
// the first failing line: the text up to that line verifies, and with that line it fails alike,
// however many records the check hashes together.
#include <charconv>
#include <string>

#include "fuzz_support.hpp"
#include "records/audit.hpp"

namespace {

// Where line number line (from 1) starts in text; the text's end when it has fewer lines.
size_t line_start(std::string_view text, uint64_t line) {
  size_t at = 0;
  for (uint64_t k = 1; k < line; ++k) {
    const size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) return text.size();
    at = lf + 1;
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  const auto verdict = verify_audit_text(text);
  if (verdict) return 0;
  const std::string_view failure = verdict.error();
  uint64_t line = 0;
  if (!failure.starts_with("line ")) return 0;
  const char* digits = failure.data() + 5;
  if (std::from_chars(digits, failure.data() + failure.size(), line).ec != std::errc{} || line == 0)
    return 0;
  const auto before = verify_audit_text(text.substr(0, line_start(text, line)));
  FUZZ_CHECK(before.has_value(), "the lines before the failing one do not verify");
  // Through the last line, that is the text itself, whose verdict is the one above.
  const std::string_view through = text.substr(0, line_start(text, line + 1));
  if (through.size() == text.size()) return 0;
  const auto with = verify_audit_text(through);
  FUZZ_CHECK(!with && with.error() == failure, "the failing line fails otherwise on its own");
  return 0;
}
