// The Clore agent's create log as its reader takes it back at start: the lines that read, a row
// at most for each line, or why a log with text is damaged.
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "gpu/clore/clore_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  if (const auto log = read_clore_create_log(text))
    FUZZ_CHECK(log->size() <= static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
               "more create log entries than lines");
  else
    FUZZ_CHECK(!text.empty(), "an empty create log refused");
  return 0;
}
