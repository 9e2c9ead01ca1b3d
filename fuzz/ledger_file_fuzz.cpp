// zorv_ledger.csv's text as the day books read it back: every row kept is one line of the file,
// and the line written for a row reads back as a row that writes the same line. The dashboard's
// export reads the file itself (its size and kind, then the bytes as text), which is the tests'.
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "records/ledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  const std::vector<LedgerRow> rows = read_ledger_rows(text);
  FUZZ_CHECK(rows.size() <= static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
             "more ledger rows than lines");
  for (const LedgerRow& row : rows) {
    const std::string line = ledger_row_line(row);
    const auto again = parse_ledger_line(line);
    FUZZ_CHECK(again.has_value(), "a ledger row's own line does not read back");
    FUZZ_CHECK(ledger_row_line(*again) == line, "a ledger row's line reads back changed");
    (void)write_json(ledger_day_fields(row));
  }
  return 0;
}
