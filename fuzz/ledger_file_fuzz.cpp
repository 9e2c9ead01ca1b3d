// zorv_ledger.csv's text as the day books read it back: every row kept is one line of the file,
// and the line written for a row reads back as a row that writes the same line. The dashboard's
// export reads the file itself (its size and kind, then the bytes as text), which is the tests'.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "records/ledger.hpp"

namespace {

// Figures alike to the bit (a zero keeps its sign), so that they are written alike.
bool same_figure(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

bool same_figure(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_figure(*a, *b));
}

// Rows that write the same line, the line being a function of the row.
bool same_row(const zorv::LedgerRow& a, const zorv::LedgerRow& b) {
  return a.date == b.date && same_figure(a.hours, b.hours) &&
         same_figure(a.spent_btc, b.spent_btc) && same_figure(a.billed_btc, b.billed_btc) &&
         same_figure(a.credited_btc, b.credited_btc) &&
         same_figure(a.verified_pnl_btc, b.verified_pnl_btc) &&
         same_figure(a.model_pnl_btc, b.model_pnl_btc) && same_figure(a.eh_days, b.eh_days) &&
         same_figure(a.avg_paid_price, b.avg_paid_price) &&
         same_figure(a.avg_clearing_price, b.avg_clearing_price) &&
         same_figure(a.avg_hashprice, b.avg_hashprice) && a.kill_events == b.kill_events;
}

}  // namespace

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
    // A row read back alike writes the same line; only one that changed is written again (the
    // huge figures the reader takes are written exactly, which is slow, and read back alike).
    FUZZ_CHECK(same_row(*again, row) || ledger_row_line(*again) == line,
               "a ledger row's line reads back changed");
    (void)write_json(ledger_day_fields(row));
  }
  return 0;
}
