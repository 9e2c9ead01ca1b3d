// The GPU watch's files as their readers take the same bytes: the pool-measured hashrates (a
// bounded number of series, each of a bounded length, which read back whole once written) and
// the mining PC's status file (read when it is text). A text that is UTF-8 is parsed once, by the
// status file's reader, and the document handed to the hashrates' reader. Reading the files is
// the tests'.
#include <string>

#include "fuzz_support.hpp"
#include "gpu/own_rigs.hpp"
#include "gpu/pool_measured.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  // Both read one JSON text: text that is none gives neither.
  const auto status = parse_travoska_status(text);
  if (!status && is_valid_utf8(text)) return 0;
  MeasureList measured;
  measured.records =
      status ? measure_records_from(*status, fuzz::kNow) : parse_measure_records(text, fuzz::kNow);
  FUZZ_CHECK(measured.records.size() <= 168, "more measured series than the file is read for");
  for (const MeasureRecord& r : measured.records)
    FUZZ_CHECK(r.samples.size() <= 360, "a measured series longer than it is kept");
  if (!measured.records.empty()) {
    const std::string measured_text = measure_file_text(measured);
    FUZZ_CHECK(parse_measure_records(measured_text, fuzz::kNow).size() == measured.records.size(),
               "the measured series do not read back whole");
    (void)measured_review_text(measured);
  }
  return 0;
}
