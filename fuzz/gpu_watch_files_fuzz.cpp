// The GPU watch's files: the pool-measured hashrates (a bounded number of series, each of a
// bounded length, which read back whole) and the mining PC's status file (read as its text
// parses).
#include <string>

#include "fuzz_support.hpp"
#include "gpu/own_rigs.hpp"
#include "gpu/pool_measured.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  (void)fuzz::work_folder();
  const std::string_view text = fuzz::bytes_of(data, size);
  const std::vector<MeasureRecord> records = parse_measure_records(text, fuzz::kNow);
  FUZZ_CHECK(records.size() <= 168, "more measured series than the file is read for");
  for (const MeasureRecord& r : records)
    FUZZ_CHECK(r.samples.size() <= 360, "a measured series longer than it is kept");
  fuzz::write_file(kMeasureFile, text);
  MeasureList measured;
  load_measure_file(measured, fuzz::kNow);
  const std::string measured_text = measure_file_text(measured);
  FUZZ_CHECK(parse_measure_records(measured_text, fuzz::kNow).size() == measured.records.size(),
             "the measured series do not read back whole");
  (void)measured_review_text(measured);
  fuzz::remove_file(kMeasureFile);

  fuzz::write_file(kTravoskaFile, text);
  const auto status = read_travoska_status();
  FUZZ_CHECK(status == (is_valid_utf8(text) ? parse_json(text) : std::nullopt),
             "the mining PC's status reads otherwise than its text");
  fuzz::remove_file(kTravoskaFile);
  return 0;
}
