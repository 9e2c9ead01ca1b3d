// The repeated pieces of the --report page: one SVG bar per day of verified profit or loss under
// the cumulative line, and one table row per day. Pure functions; thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// One UTC day of the report period; amounts in BTC.
struct ReportDayRow {
  std::string date;
  double hours = 0;
  double billed = 0;
  double credited = 0;
  double verified = 0;
  double model = 0;
  std::optional<double> paid_price;
  std::optional<double> clearing_price;
  uint32_t kills = 0;
};

// The chart's frame: width, height and margin in SVG units, the value range in sats, the
// number of days and of points on the cumulative line.
struct ChartGeometry {
  double width = 720;
  double height = 200;
  double margin = 28;
  double min = 0;
  double max = 1;
  size_t days = 0;
  size_t points = 0;
};

// The day bars, one rect element per row, centred under the line's point for that day.
std::string pnl_bar_rects(const std::vector<ReportDayRow>& rows, const ChartGeometry& chart);
// The day table's rows, one tr element per row.
std::string day_table_rows(const std::vector<ReportDayRow>& rows);

// "&", "<" and ">" as entities.
std::string html_escape(std::string_view text);
// A BTC amount as whole sats with thousands commas, "+" above zero and "−" (U+2212) below.
std::string sats_text(double btc);

}  // namespace zorv
