#include "records/report_charts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/units.hpp"
#include "platform/numbers.hpp"

namespace zorv {

namespace {

double point_x(const ChartGeometry& c, size_t i, size_t n) {
  const double fraction = n < 2 ? 0.5 : static_cast<double>(i) / static_cast<double>(n - 1);
  return c.margin + (c.width - 2 * c.margin) * fraction;
}

double value_y(const ChartGeometry& c, double v) {
  return (c.height - c.margin) - (v - c.min) * (c.height - 2 * c.margin) / (c.max - c.min);
}

std::string price_cell(const std::optional<double>& price) {
  if (!price) return "\u2014";
  return fmt::format("{:.4f}", *price);
}

std::string without_plus(std::string text) {
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  return text;
}

}  // namespace

std::string pnl_bar_rects(const std::vector<ReportDayRow>& rows, const ChartGeometry& c) {
  std::string out;
  const double n = static_cast<double>(std::max<size_t>(c.days, 1));
  const double scale = (c.height - 2 * c.margin) / (c.max - c.min);
  const double w = std::max((c.width - 2 * c.margin) / n * 0.6, 2.0);
  const double y0 = value_y(c, 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const double v = rows[i].verified * 100'000'000;
    const double x = point_x(c, i, c.points) - w / 2;
    const double y1 = y0 - v * scale;
    const double y = std::isnan(y1) ? y0 : std::min(y0, y1);
    double height = std::fabs(y1 - y0);
    if (!(height >= 0.5)) height = 0.5;
    const bool loss = !(v >= 0);
    fmt::format_to(std::back_inserter(out),
                   "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
                   "fill=\"{}\" opacity=\".35\"/>",
                   x, y, w, height, loss ? "#c8625a" : "#4fbf7a");
  }
  return out;
}

std::string day_table_rows(const std::vector<ReportDayRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    fmt::format_to(std::back_inserter(out),
                   "<tr><td>{}</td><td>{:.1f}</td><td>{}</td><td>{}</td><td class=\"{}\">{}</td>"
                   "<td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
                   html_escape(r.date), r.hours, without_plus(sats_text(r.billed)),
                   without_plus(sats_text(r.credited)), r.verified >= 0 ? "up" : "dn",
                   sats_text(r.verified), sats_text(r.model), price_cell(r.paid_price),
                   price_cell(r.clearing_price), r.kills);
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string sats_text(double btc) {
  const int64_t sats = round_half_away_i64(btc * 100'000'000);
  const uint64_t magnitude =
      sats < 0 ? uint64_t{0} - static_cast<uint64_t>(sats) : static_cast<uint64_t>(sats);
  return (sats > 0 ? "+" : sats < 0 ? "\u2212" : "") + thousands(magnitude);
}

}  // namespace zorv
