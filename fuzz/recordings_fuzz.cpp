// A book recording as the replay tools read it, line by line.
#include "fuzz_support.hpp"
#include "nicehash/book_recordings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string name = "zorv_book_2026-01-02.jsonl";
  fuzz::write_file(name, fuzz::bytes_of(data, size));
  size_t lines = 0;
  (void)read_recording_lines(name, 0.0, 0, [&](const RecordingLine&) { ++lines; });
  return 0;
}
